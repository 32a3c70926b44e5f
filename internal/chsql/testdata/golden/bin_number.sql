SELECT t2.`b` AS `b`, count() AS `count`
FROM (
    SELECT *, floor(toFloat64OrNull(toString(t1.`fields`.`bytes`)) / 1000) * 1000 AS `b`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
WHERE t2.`b` IS NOT NULL
GROUP BY `b`
ORDER BY `b`
