SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, 1704067200.000 AS `info_min_time`, 1704153600.000 AS `info_max_time`, 1704153600.000 AS `info_search_time`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
