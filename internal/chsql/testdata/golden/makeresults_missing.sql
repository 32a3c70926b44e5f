SELECT *, CAST((arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '_|[eE]-|^[^!-~]|[^!-~]$'), arrayElement(arrayMap(__m -> if(match(__m, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__m, '_', ''))), toFloat64OrNull(replaceAll(__m, '_', '')), match(__m, '[eE]-'), if(startsWith(__m, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [replaceRegexpAll(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+|[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+$', '')]), 1), CAST(NULL AS Nullable(Float64)))), [NULL]), 1) + 1.), 'Nullable(Float64)') AS `y`
FROM (
    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
    FROM (SELECT number AS `__row` FROM numbers(1))
) AS t1
