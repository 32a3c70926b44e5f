SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, length(t5.`x`) AS `nx`, length(t5.`y`) AS `ny`, length(t5.`z`) AS `nz`
    FROM (
        SELECT * REPLACE (if(t4.`y` IS NULL, [], splitByString(',', ifNull(t4.`y`, ''))) AS `y`)
        FROM (
            SELECT * REPLACE (if(t3.`x` IS NULL, [], arrayFilter(__v -> __v != '', splitByString(',', ifNull(t3.`x`, '')))) AS `x`)
            FROM (
                SELECT *, t2.`x` AS `y`, splitByString(' ', 'p q') AS `z`
                FROM (
                    SELECT *, 'a,,b' AS `x`
                    FROM (
                        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                        FROM (SELECT arrayJoin(range(1)) AS `__row`)
                    ) AS t1
                ) AS t2
            ) AS t3
        ) AS t4
    ) AS t5
) AS t6
