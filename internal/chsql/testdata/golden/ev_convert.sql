SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`y`), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t2.`x`]), 1) AS `n`, arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t2.`y`]), 1) AS `y`
    FROM (
        SELECT *, '12' AS `x`, '3.5' AS `y`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
