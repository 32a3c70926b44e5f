SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, length(t4.`x`) AS `nx`, length(t4.`y`) AS `ny`, length(t4.`z`) AS `nz`
    FROM (
        SELECT * REPLACE (if(t3.`y` IS NULL, [], splitByString(',', ifNull(t3.`y`, ''))) AS `y`)
        FROM (
            SELECT * REPLACE (if(t2.`x` IS NULL, [], arrayFilter(__v -> __v != '', splitByString(',', ifNull(t2.`x`, '')))) AS `x`)
            FROM (
                SELECT *, 'a,,b' AS `x`, `x` AS `y`, splitByString(' ', 'p q') AS `z`
                FROM (
                    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                    FROM (SELECT number AS `__row` FROM numbers(1))
                ) AS t1
            ) AS t2
        ) AS t3
    ) AS t4
) AS t5
