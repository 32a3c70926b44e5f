SELECT `_time`, toFloat64(countMerge(`__s1`)) AS `count`
FROM cluster('two', view(
    SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`, countState() AS `__s1`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
    GROUP BY `_time`
)) AS t2
GROUP BY `_time`
ORDER BY `_time` WITH FILL FROM toDateTime64(toStartOfInterval(fromUnixTimestamp64Milli(1704067200000, 'UTC'), INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') TO fromUnixTimestamp64Milli(1704153600000, 'UTC') STEP INTERVAL 1 HOUR
