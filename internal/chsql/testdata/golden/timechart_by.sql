SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 30 MINUTE, 'UTC'), 3, 'UTC') AS `_time`, if(t1.`host` IS NULL, 'NULL', t1.`host`) AS `host`, count() AS `count`, avg(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `avg(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
GROUP BY `_time`, `host`
ORDER BY `_time`, `host`
