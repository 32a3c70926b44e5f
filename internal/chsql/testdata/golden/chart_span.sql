SELECT t2.`_time` AS `_time`, if(t2.`sourcetype` IS NULL, 'NULL', t2.`sourcetype`) AS `sourcetype`, toFloat64(count()) AS `count`
FROM (
    SELECT * EXCEPT (`_time`), toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
WHERE t2.`_time` IS NOT NULL
GROUP BY `_time`, `sourcetype`
ORDER BY `_time`, `sourcetype`
