SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`a1`, `a2`), (t2.`a1` * 10) AS `a1`, (t2.`a2` * 10) AS `a2`
    FROM (
        SELECT *, 1 AS `a1`, 2 AS `a2`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT arrayJoin(range(1)) AS `__row`)
        ) AS t1
    ) AS t2
) AS t3
