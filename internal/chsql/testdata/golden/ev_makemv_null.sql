SELECT * EXCEPT (`__streamstats_pos1`)
FROM (
    SELECT t6.`i` AS `i`, t6.`x` AS `x`, t6.`n` AS `n`, t6.`__streamstats_pos1` AS `__streamstats_pos1`
    FROM (
        SELECT *, toFloat64(length(t5.`x`)) AS `n`
        FROM (
            SELECT * REPLACE (if(t4.`x` IS NULL, [], arrayFilter(__v -> __v != '', splitByString(' ', ifNull(t4.`x`, '')))) AS `x`)
            FROM (
                SELECT *, CAST(if((t3.`i` = 1.), NULL, 'a b'), 'Nullable(String)') AS `x`
                FROM (
                    SELECT *, toFloat64(count() OVER w) AS `i`
                    FROM (
                        SELECT *, row_number() OVER () AS `__streamstats_pos1`
                        FROM (
                            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                            FROM (SELECT number AS `__row` FROM numbers(2))
                        ) AS t1
                    ) AS t2
                    WINDOW w AS (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
                    ORDER BY t2.`__streamstats_pos1` ASC
                ) AS t3
            ) AS t4
        ) AS t5
    ) AS t6
) AS t7
ORDER BY t7.`__streamstats_pos1` ASC
