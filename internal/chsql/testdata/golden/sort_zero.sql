SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
ORDER BY (t1.`fields`.`user` IS NULL) DESC, arrayElement(arrayMap(__n -> multiIf(isNaN(toFloat64OrNull(__n)) AND match(__n, '^[+-]'), CAST(NULL AS Nullable(Float64)), toFloat64OrNull(__n) IS NOT NULL, toFloat64OrNull(__n), match(__n, '_|[eE]-'), if(match(__n, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__n, '_', ''))), toFloat64OrNull(replaceAll(__n, '_', '')), match(__n, '[eE]-'), if(startsWith(__n, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [toString(t1.`fields`.`user`)]), 1) ASC NULLS LAST, if(arrayElement(arrayMap(__n -> multiIf(isNaN(toFloat64OrNull(__n)) AND match(__n, '^[+-]'), CAST(NULL AS Nullable(Float64)), toFloat64OrNull(__n) IS NOT NULL, toFloat64OrNull(__n), match(__n, '_|[eE]-'), if(match(__n, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__n, '_', ''))), toFloat64OrNull(replaceAll(__n, '_', '')), match(__n, '[eE]-'), if(startsWith(__n, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [toString(t1.`fields`.`user`)]), 1) IS NULL, toString(t1.`fields`.`user`), '') ASC, t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC
LIMIT 100
