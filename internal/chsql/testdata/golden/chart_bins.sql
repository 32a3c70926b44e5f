SELECT t3.`bytes` AS `bytes`, if(t3.`sourcetype` IS NULL, 'NULL', t3.`sourcetype`) AS `sourcetype`, toFloat64(count()) AS `count`
FROM (
    SELECT *, floor(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t2.`fields`.`bytes`]), 1) / pow(10, arrayFirst(__k -> floor(t2.`__bins_hi1` / pow(10, __k)) - floor(t2.`__bins_lo1` / pow(10, __k)) + 1 <= 10, arrayMap(__i -> toInt64(__i) - 12, range(40))))) * pow(10, arrayFirst(__k -> floor(t2.`__bins_hi1` / pow(10, __k)) - floor(t2.`__bins_lo1` / pow(10, __k)) + 1 <= 10, arrayMap(__i -> toInt64(__i) - 12, range(40)))) AS `bytes`
    FROM (
        SELECT *, min(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t1.`fields`.`bytes`]), 1)) OVER () AS `__bins_lo1`, max(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t1.`fields`.`bytes`]), 1)) OVER () AS `__bins_hi1`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
) AS t3
WHERE t3.`bytes` IS NOT NULL
GROUP BY `bytes`, `sourcetype`
ORDER BY `bytes` + 0., if(`bytes` = 0, 1 / `bytes` > 0, 0), `sourcetype`
