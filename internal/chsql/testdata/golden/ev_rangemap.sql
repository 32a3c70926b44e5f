SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, CAST(multiIf(and((t2.`x` >= 1.), (t2.`x` <= 5.)), 'low', and((t2.`x` >= 6.), (t2.`x` <= 10.)), 'high', 1, 'None', NULL), 'Nullable(String)') AS `range`
    FROM (
        SELECT *, 3. AS `x`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
