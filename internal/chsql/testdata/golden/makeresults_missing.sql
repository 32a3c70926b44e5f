SELECT *, CAST((toFloat64OrNull(NULL) + 1), 'Nullable(Float64)') AS `y`
FROM (
    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
    FROM (SELECT number AS `__row` FROM numbers(1))
) AS t1
