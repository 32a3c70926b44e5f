SELECT * EXCEPT (`__streamstats_pos1`, `__delta_pos4`, `__delta_pos6`)
FROM (
    SELECT t8.`i` AS `i`, t8.`v` AS `v`, t8.`d` AS `d`, t8.`dn` AS `dn`, t8.`__streamstats_pos1` AS `__streamstats_pos1`, t8.`__delta_pos4` AS `__delta_pos4`, t8.`__delta_pos6` AS `__delta_pos6`
    FROM (
        SELECT *, CAST(NULL AS Nullable(Float64)) AS `dn`
        FROM (
            SELECT *, row_number() OVER (ORDER BY t6.`__streamstats_pos1` ASC, t6.`__delta_pos4` ASC) AS `__delta_pos6`
            FROM (
                SELECT *, (toNullable(toFloat64(t5.`v`)) - lagInFrame(toNullable(toFloat64(t5.`v`)), 1, NULL) OVER (PARTITION BY isNull(toNullable(toFloat64(t5.`v`))) ORDER BY t5.`__delta_pos4` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)) AS `d`
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t4.`__streamstats_pos1` ASC) AS `__delta_pos4`
                    FROM (
                        SELECT *, CAST(multiIf((t3.`i` = 1.), toFloat64(5.), (t3.`i` = 3.), toFloat64(7.), NULL), 'Nullable(Float64)') AS `v`
                        FROM (
                            SELECT *, toFloat64(count() OVER w) AS `i`
                            FROM (
                                SELECT *, row_number() OVER () AS `__streamstats_pos1`
                                FROM (
                                    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                                    FROM (SELECT number AS `__row` FROM numbers(3))
                                ) AS t1
                            ) AS t2
                            WINDOW w AS (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
                            ORDER BY t2.`__streamstats_pos1` ASC
                        ) AS t3
                    ) AS t4
                ) AS t5
                ORDER BY t5.`__streamstats_pos1` ASC, t5.`__delta_pos4` ASC
            ) AS t6
        ) AS t7
        ORDER BY t7.`__streamstats_pos1` ASC, t7.`__delta_pos4` ASC, t7.`__delta_pos6` ASC
    ) AS t8
) AS t9
ORDER BY t9.`__streamstats_pos1` ASC, t9.`__delta_pos4` ASC, t9.`__delta_pos6` ASC
