SELECT * EXCEPT (`__streamstats_pos1`, `__accum_pos5`, `__accum_pos7`, `__accum_pos9`, `__accum_pos11`)
FROM (
    SELECT t13.`i` AS `i`, t13.`t` AS `t`, t13.`s` AS `s`, t13.`z` AS `z`, t13.`__streamstats_pos1` AS `__streamstats_pos1`, t13.`__accum_pos5` AS `__accum_pos5`, t13.`__accum_pos7` AS `__accum_pos7`, t13.`__accum_pos9` AS `__accum_pos9`, t13.`__accum_pos11` AS `__accum_pos11`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (ORDER BY t11.`__streamstats_pos1` ASC, t11.`__accum_pos5` ASC, t11.`__accum_pos7` ASC, t11.`__accum_pos9` ASC) AS `__accum_pos11`
            FROM (
                SELECT *, CAST(NULL AS Nullable(Float64)) AS `z`
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t9.`__streamstats_pos1` ASC, t9.`__accum_pos5` ASC, t9.`__accum_pos7` ASC) AS `__accum_pos9`
                    FROM (
                        SELECT *, if(isNull(toNullable(toFloat64(toFloat64OrNull(t8.`u`)))), NULL, sum(toNullable(toFloat64(toFloat64OrNull(t8.`u`)))) OVER (PARTITION BY isNull(toNullable(toFloat64(toFloat64OrNull(t8.`u`)))) ORDER BY t8.`__accum_pos7` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)) AS `s`
                        FROM (
                            SELECT *, row_number() OVER (ORDER BY t7.`__streamstats_pos1` ASC, t7.`__accum_pos5` ASC) AS `__accum_pos7`
                            FROM (
                                SELECT * REPLACE (if(isNull(toNullable(toFloat64(toFloat64OrNull(t6.`t`)))), t6.`t`, toString(sum(toNullable(toFloat64(toFloat64OrNull(t6.`t`)))) OVER (PARTITION BY isNull(toNullable(toFloat64(toFloat64OrNull(t6.`t`)))) ORDER BY t6.`__accum_pos5` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW))) AS `t`)
                                FROM (
                                    SELECT *, row_number() OVER (ORDER BY t5.`__streamstats_pos1` ASC) AS `__accum_pos5`
                                    FROM (
                                        SELECT *, t4.`t` AS `u`
                                        FROM (
                                            SELECT *, multiIf((t3.`i` = 2), 'x', (1 = 1), toString(t3.`i`), NULL) AS `t`
                                            FROM (
                                                SELECT *, count() OVER w AS `i`
                                                FROM (
                                                    SELECT *, row_number() OVER () AS `__streamstats_pos1`
                                                    FROM (
                                                        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                                                        FROM (SELECT arrayJoin(range(4)) AS `__row`)
                                                    ) AS t1
                                                ) AS t2
                                                WINDOW w AS (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
                                                ORDER BY t2.`__streamstats_pos1` ASC
                                            ) AS t3
                                        ) AS t4
                                    ) AS t5
                                ) AS t6
                                ORDER BY t6.`__streamstats_pos1` ASC, t6.`__accum_pos5` ASC
                            ) AS t7
                        ) AS t8
                        ORDER BY t8.`__streamstats_pos1` ASC, t8.`__accum_pos5` ASC, t8.`__accum_pos7` ASC
                    ) AS t9
                ) AS t10
                ORDER BY t10.`__streamstats_pos1` ASC, t10.`__accum_pos5` ASC, t10.`__accum_pos7` ASC, t10.`__accum_pos9` ASC
            ) AS t11
        ) AS t12
        ORDER BY t12.`__streamstats_pos1` ASC, t12.`__accum_pos5` ASC, t12.`__accum_pos7` ASC, t12.`__accum_pos9` ASC, t12.`__accum_pos11` ASC
    ) AS t13
) AS t14
ORDER BY t14.`__streamstats_pos1` ASC, t14.`__accum_pos5` ASC, t14.`__accum_pos7` ASC, t14.`__accum_pos9` ASC, t14.`__accum_pos11` ASC
