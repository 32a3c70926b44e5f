SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
      AND (not((arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t1.`host`]), 1) != 0)))
) AS t2
ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC
LIMIT 100
