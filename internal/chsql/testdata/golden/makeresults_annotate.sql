SELECT t2.`x` AS `x`, toFloat64(count()) AS `count`
FROM (
    SELECT *, concat(ifNull(t1.`host`, ''), ifNull('a', '')) AS `x`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`, CAST(NULL AS Nullable(String)) AS `_raw`, CAST(NULL AS Nullable(String)) AS `host`, CAST(NULL AS Nullable(String)) AS `source`, CAST(NULL AS Nullable(String)) AS `sourcetype`
        FROM (SELECT number AS `__row` FROM numbers(3))
    ) AS t1
) AS t2
WHERE t2.`x` IS NOT NULL
GROUP BY `x`
ORDER BY `x`
