SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
ORDER BY arrayElement(arrayMap(__n -> arrayElement(arrayMap(__k -> ((t1.`fields`.`user` IS NOT NULL), __k, if(__k IS NULL, __n, '')), [if(isNotNull(toFloat64OrNull(__n)), if(match(__n, '^[+-][nN]'), CAST(NULL AS Nullable(Float64)), toFloat64OrNull(__n)), if(match(__n, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), ifNull(toFloat64OrNull(replaceAll(__n, '_', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceAll(__n, '_', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(startsWith(__n, '-'), -0., 0.))), CAST(NULL AS Nullable(Float64))))]), 1), [toString(t1.`fields`.`user`)]), 1) ASC NULLS LAST, t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC
LIMIT 100
