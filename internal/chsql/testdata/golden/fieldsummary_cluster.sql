SELECT t5.`field` AS `field`, toFloat64(sum(t5.`__fs_e`)) AS `count`, toFloat64(count()) AS `distinct_count`, 1 AS `is_exact`, max(t5.`__fs_x`) AS `max`, any(t5.`__fs_mean`) AS `mean`, min(t5.`__fs_x`) AS `min`, sum(if(t5.`__fs_x` IS NULL, 0, t5.`__fs_c`)) AS `numeric_count`, if(sum(if(t5.`__fs_x` IS NULL, 0, t5.`__fs_c`)) < 2, NULL, sqrt(sum(if(t5.`__fs_x` IS NULL, 0, t5.`__fs_c` * pow(t5.`__fs_x` - t5.`__fs_mean`, 2))) / (sum(if(t5.`__fs_x` IS NULL, 0, t5.`__fs_c`)) - 1))) AS `stdev`, concat('[', arrayStringConcat(arrayMap(__t -> concat('{"value":', replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceAll(replaceAll(replaceAll(replaceAll(toJSONString(__t.2), '\\/', '/'), '<', '\\u003c'), '>', '\\u003e'), '&', '\\u0026'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), ',"count":', toString(-__t.1), '}'), arraySort(groupArraySorted(1)((-toInt64(t5.`__fs_c`), t5.`value`)))), ','), ']') AS `values`
FROM (
    SELECT * EXCEPT (`__fs_m0`), t4.`__fs_m0` + if(isFinite(sum(t4.`__fs_c` * (t4.`__fs_x` - t4.`__fs_m0`)) OVER (PARTITION BY t4.`field`) / nullIf(sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) OVER (PARTITION BY t4.`field`), 0)), sum(t4.`__fs_c` * (t4.`__fs_x` - t4.`__fs_m0`)) OVER (PARTITION BY t4.`field`) / nullIf(sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) OVER (PARTITION BY t4.`field`), 0), 0) AS `__fs_mean`
    FROM (
        SELECT *, arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '_|[eE]-|^[^!-~]|[^!-~]$'), arrayElement(arrayMap(__m -> if(match(__m, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__m, '_', ''))), toFloat64OrNull(replaceAll(__m, '_', '')), match(__m, '[eE]-'), if(startsWith(__m, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [replaceRegexpAll(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+|[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+$', '')]), 1), CAST(NULL AS Nullable(Float64)))), [t3.`value`]), 1) AS `__fs_x`, sum(t3.`__fs_c` * arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '_|[eE]-|^[^!-~]|[^!-~]$'), arrayElement(arrayMap(__m -> if(match(__m, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__m, '_', ''))), toFloat64OrNull(replaceAll(__m, '_', '')), match(__m, '[eE]-'), if(startsWith(__m, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [replaceRegexpAll(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+|[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+$', '')]), 1), CAST(NULL AS Nullable(Float64)))), [t3.`value`]), 1)) OVER (PARTITION BY t3.`field`) / nullIf(sum(if(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '_|[eE]-|^[^!-~]|[^!-~]$'), arrayElement(arrayMap(__m -> if(match(__m, '^[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?$'), multiIf(isNotNull(toFloat64OrNull(replaceAll(__m, '_', ''))), toFloat64OrNull(replaceAll(__m, '_', '')), match(__m, '[eE]-'), if(startsWith(__m, '-'), -0., 0.), CAST(NULL AS Nullable(Float64))), CAST(NULL AS Nullable(Float64))), [replaceRegexpAll(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+|[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]+$', '')]), 1), CAST(NULL AS Nullable(Float64)))), [t3.`value`]), 1) IS NULL, 0, t3.`__fs_c`)) OVER (PARTITION BY t3.`field`), 0) AS `__fs_m0`
        FROM (
            SELECT `field`, `value`, countMerge(`__s1`) AS `__fs_c`, countIfMerge(`__s2`) AS `__fs_e`
            FROM cluster('two', view(
                SELECT __fs.1 AS `field`, __fs_v AS `value`, countState() AS `__s1`, countIfState(__fs_i = 1) AS `__s2`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_it`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND NOT startsWith(`index`, '_')
                ) AS t1
                ARRAY JOIN [('host', if(t1.`host` IS NULL, CAST([], 'Array(String)'), [t1.`host`]))] AS __fs
                ARRAY JOIN __fs.2 AS __fs_v, arrayEnumerate(__fs.2) AS __fs_i
                GROUP BY `field`, `value`
            )) AS t2
            GROUP BY `field`, `value`
        ) AS t3
    ) AS t4
) AS t5
GROUP BY t5.`field`
ORDER BY `field`
