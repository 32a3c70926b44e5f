SELECT t2.`_time` AS `_time`, toFloat64(count()) AS `count`
FROM (
    SELECT * EXCEPT (`_time`), toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 1 DAY, 'UTC'), 3, 'UTC') AS `_time`, t1.`_time` AS `__bin_key1_0`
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
GROUP BY `_time`
ORDER BY `_time`
