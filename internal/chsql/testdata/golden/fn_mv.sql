SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, CAST([], 'Array(String)') AS `empty`
    FROM (
        SELECT *, arrayFilter(__mv -> ifNull((__mv = 'x'), 0), if(t11.`one` IS NULL, CAST([], 'Array(String)'), [t11.`one`])) AS `single`
        FROM (
            SELECT *, arrayFilter(__mv -> ifNull((toFloat64OrNull(__mv) > 1), 0), t10.`t`) AS `big`
            FROM (
                SELECT *, splitByString(',', '1,2,3') AS `t`
                FROM (
                    SELECT *, if(isNull(NULL), NULL, 1) AS `none`
                    FROM (
                        SELECT *, 'x' AS `one`
                        FROM (
                            SELECT *, arrayStringConcat(t6.`s`, ';') AS `j`
                            FROM (
                                SELECT *, arrayElement(t5.`s`, if(isFinite(if(5 < 0, length(t5.`s`) + 5 + 1, 5 + 1)), toInt64(if(isFinite(if(5 < 0, length(t5.`s`) + 5 + 1, 5 + 1)), if(5 < 0, length(t5.`s`) + 5 + 1, 5 + 1), 0)), NULL)) AS `out`
                                FROM (
                                    SELECT *, arrayElement(t4.`s`, if(isFinite(if(0 < 0, length(t4.`s`) + 0 + 1, 0 + 1)), toInt64(if(isFinite(if(0 < 0, length(t4.`s`) + 0 + 1, 0 + 1)), if(0 < 0, length(t4.`s`) + 0 + 1, 0 + 1), 0)), NULL)) AS `first`
                                    FROM (
                                        SELECT *, arrayElement(t3.`s`, if(isFinite(if((-(1)) < 0, length(t3.`s`) + (-(1)) + 1, (-(1)) + 1)), toInt64(if(isFinite(if((-(1)) < 0, length(t3.`s`) + (-(1)) + 1, (-(1)) + 1)), if((-(1)) < 0, length(t3.`s`) + (-(1)) + 1, (-(1)) + 1), 0)), NULL)) AS `last`
                                        FROM (
                                            SELECT *, length(t2.`s`) AS `n`
                                            FROM (
                                                SELECT *, splitByString(',', 'a,b,c') AS `s`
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
