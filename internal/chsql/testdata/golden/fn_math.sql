SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, toUInt8((rand() >= 0)) AS `s`
    FROM (
        SELECT *, 1704153600 AS `r`
        FROM (
            SELECT *, lengthUTF8('héllo') AS `q`
            FROM (
                SELECT *, toFloat64OrNull('12') AS `p`
                FROM (
                    SELECT *, least(4, 2) AS `o`
                    FROM (
                        SELECT *, greatest(1, 5, toFloat64OrNull('3')) AS `n`
                        FROM (
                            SELECT *, round(1234, -1) AS `m`
                            FROM (
                                SELECT *, round(2.567, 2) AS `l`
                                FROM (
                                    SELECT *, round(2.567) AS `k`
                                    FROM (
                                        SELECT *, pow(2, 10) AS `j`
                                        FROM (
                                            SELECT *, (log(100) / log(10)) AS `i`
                                            FROM (
                                                SELECT *, log10(100) AS `h`
                                                FROM (
                                                    SELECT *, log(1) AS `g`
                                                    FROM (
                                                        SELECT *, ceil(1.2) AS `f`
                                                        FROM (
                                                            SELECT *, ceil(1.2) AS `e`
                                                            FROM (
                                                                SELECT *, floor(1.5) AS `d`
                                                                FROM (
                                                                    SELECT *, sqrt(16) AS `c`
                                                                    FROM (
                                                                        SELECT *, exp(0) AS `b`
                                                                        FROM (
                                                                            SELECT *, abs((-(2))) AS `a`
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
                                        ) AS t10
                                    ) AS t11
                                ) AS t12
                            ) AS t13
                        ) AS t14
                    ) AS t15
                ) AS t16
            ) AS t17
        ) AS t18
    ) AS t19
) AS t20
