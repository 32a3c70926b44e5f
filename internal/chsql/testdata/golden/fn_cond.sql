SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, if((1. > 2.), CAST('a', 'Dynamic'), CAST(toFloat64(2.), 'Dynamic')) AS `c`, if((arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), ['x']), 1) != 0), toFloat64(1.), toFloat64(2.)) AS `n`, toUInt8(if((1. = 1.), 1, 0)) AS `tf`, CAST(multiIf((1. = 2.), 'a', NULL), 'Nullable(String)') AS `k`, CAST(multiIf((1. = 2.), 'a', (1. = 1.), 'b', NULL), 'Nullable(String)') AS `k2`, CAST(coalesce(NULL, 'b'), 'Nullable(String)') AS `co`, CAST(if(ifNull(1. = 1., 0), NULL, 1.), 'Nullable(Float64)') AS `ni`, 3. AS `ex`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
