SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, ((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000) + 60) AS `a`, (10 / nullIf(0, 0)) AS `b`, modulo(10, nullIf(0, 0)) AS `c`, (arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '_|[eE]-|^[^!-~]|[^!-~]$'), arrayElement(arrayMap(__m -> if(match(__m, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__m, '_', ''))), toFloat64OrNull(replaceAll(__m, '_', '')), match(__m, '[eE]-'), if(startsWith(__m, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [replaceRegexpAll(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+|[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+$', '')]), 1), CAST(NULL AS Nullable(Float64)))), ['a']), 1) + 1) AS `d`, concat(ifNull('a', ''), ifNull(toString(1), '')) AS `e`, 007 AS `f`, 1E5 AS `g`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t2
ORDER BY t2.`_time` DESC
LIMIT 100
