SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`a1`, `a2`), (t2.`a1` * 10.) AS `a1`, (t2.`a2` * 10.) AS `a2`
    FROM (
        SELECT *, 1. AS `a1`, 2. AS `a2`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
