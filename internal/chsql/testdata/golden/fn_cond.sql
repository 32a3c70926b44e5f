SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, 3 AS `ex`
    FROM (
        SELECT *, nullIf(1, 1) AS `ni`
        FROM (
            SELECT *, coalesce(NULL, 'b') AS `co`
            FROM (
                SELECT *, multiIf((1 = 2), 'a', (1 = 1), 'b', NULL) AS `k2`
                FROM (
                    SELECT *, multiIf((1 = 2), 'a', NULL) AS `k`
                    FROM (
                        SELECT *, if((1 = 1), toFloat64(1), toFloat64(0)) AS `tf`
                        FROM (
                            SELECT *, if((toFloat64OrNull('x') != 0), 1, 2) AS `n`
                            FROM (
                                SELECT *, if((1 > 2), 'a', toString(2)) AS `c`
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
