SELECT * EXCEPT (`__streamstats_pos1`, `__tail_pos3`)
FROM (
    SELECT t5.`i` AS `i`, t5.`__streamstats_pos1` AS `__streamstats_pos1`, t5.`__tail_pos3` AS `__tail_pos3`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (ORDER BY t3.`__streamstats_pos1` ASC) AS `__tail_pos3`
            FROM (
                SELECT *, toFloat64(count() OVER w) AS `i`
                FROM (
                    SELECT *, row_number() OVER () AS `__streamstats_pos1`
                    FROM (
                        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                        FROM (SELECT number AS `__row` FROM numbers(4))
                    ) AS t1
                ) AS t2
                WINDOW w AS (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
                ORDER BY t2.`__streamstats_pos1` ASC
            ) AS t3
        ) AS t4
        ORDER BY t4.`__tail_pos3` DESC
        LIMIT 2
    ) AS t5
) AS t6
ORDER BY t6.`__tail_pos3` DESC
