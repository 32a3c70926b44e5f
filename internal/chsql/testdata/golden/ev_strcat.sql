SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, concat(ifNull(concat(ifNull(concat(ifNull(concat(ifNull('', ''), ifNull(t2.`a`, '')), ''), ifNull('-', '')), ''), ifNull(NULL, '')), ''), ifNull('-q', '')) AS `out`
    FROM (
        SELECT *, 'p' AS `a`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT arrayJoin(range(1)) AS `__row`)
        ) AS t1
    ) AS t2
) AS t3
