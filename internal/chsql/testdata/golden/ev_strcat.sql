SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, CAST(concat(ifNull(concat(ifNull(concat(ifNull(concat(ifNull('', ''), ifNull(t2.`a`, '')), ''), ifNull('-', '')), ''), ifNull(NULL, '')), ''), ifNull('-q', '')), 'Nullable(String)') AS `out`
    FROM (
        SELECT *, 'p' AS `a`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
