SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`y`), toFloat64OrNull(t4.`y`) AS `y`
    FROM (
        SELECT *, toFloat64OrNull(t3.`x`) AS `n`
        FROM (
            SELECT *, '3.5' AS `y`
            FROM (
                SELECT *, '12' AS `x`
                FROM (
                    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                    FROM (SELECT arrayJoin(range(1)) AS `__row`)
                ) AS t1
            ) AS t2
        ) AS t3
    ) AS t4
) AS t5
