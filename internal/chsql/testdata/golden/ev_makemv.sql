SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, length(t8.`z`) AS `nz`
    FROM (
        SELECT *, length(t7.`y`) AS `ny`
        FROM (
            SELECT *, length(t6.`x`) AS `nx`
            FROM (
                SELECT * REPLACE (if(t5.`y` IS NULL, [], splitByString(',', ifNull(t5.`y`, ''))) AS `y`)
                FROM (
                    SELECT * REPLACE (if(t4.`x` IS NULL, [], arrayFilter(__v -> __v != '', splitByString(',', ifNull(t4.`x`, '')))) AS `x`)
                    FROM (
                        SELECT *, splitByString(' ', 'p q') AS `z`
                        FROM (
                            SELECT *, t2.`x` AS `y`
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
        ) AS t7
    ) AS t8
) AS t9
