SELECT t7.`field` AS `field`, t7.`count` AS `count`, t7.`distinct_count` AS `distinct_count`, t7.`is_exact` AS `is_exact`, t7.`max` AS `max`, t7.`__fs_mean` AS `mean`, t7.`min` AS `min`, t7.`numeric_count` AS `numeric_count`, if(t7.`numeric_count` < 2, NULL, sqrt(arrayFold((__a, __t) -> __a + __t.2 * ((__t.1 - assumeNotNull(t7.`__fs_mean`)) * (__t.1 - assumeNotNull(t7.`__fs_mean`))), t7.`__fs_nums`, toFloat64(0)) / (t7.`numeric_count` - 1))) AS `stdev`, t7.`values` AS `values`
FROM (
    SELECT * EXCEPT (`__fs_m0`), if(t6.`numeric_count` = 0, NULL, t6.`__fs_m0` + if(isFinite(arrayFold((__a, __t) -> __a + __t.2 * (__t.1 - t6.`__fs_m0`), t6.`__fs_nums`, toFloat64(0))), arrayFold((__a, __t) -> __a + __t.2 * (__t.1 - t6.`__fs_m0`), t6.`__fs_nums`, toFloat64(0)) / t6.`numeric_count`, 0)) AS `__fs_mean`
    FROM (
        SELECT *, arrayFold((__a, __t) -> __a + __t.1 * __t.2, t5.`__fs_nums`, toFloat64(0)) / t5.`numeric_count` AS `__fs_m0`
        FROM (
            SELECT t4.`field` AS `field`, toFloat64(sum(t4.`__fs_e`)) AS `count`, toFloat64(count()) AS `distinct_count`, 1 AS `is_exact`, if(max(t4.`__fs_x`) = 0, if(countIf(t4.`__fs_x` = 0 AND 1 / t4.`__fs_x` > 0) > 0, 0., -0.), max(t4.`__fs_x`)) AS `max`, if(min(t4.`__fs_x`) = 0, if(countIf(t4.`__fs_x` = 0 AND 1 / t4.`__fs_x` < 0) > 0, -0., 0.), min(t4.`__fs_x`)) AS `min`, sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) AS `numeric_count`, concat('[', arrayStringConcat(arrayMap(__t -> concat('{"value":', replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceAll(replaceAll(replaceAll(replaceAll(toJSONString(__t.2), '\\/', '/'), '<', '\\u003c'), '>', '\\u003e'), '&', '\\u0026'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), ',"count":', toString(-__t.1), '}'), arraySort(groupArraySorted(1)((-toInt64(t4.`__fs_c`), t4.`value`)))), ','), ']') AS `values`, arraySort(groupArrayIf((assumeNotNull(t4.`__fs_x`), toFloat64(t4.`__fs_c`)), t4.`__fs_x` IS NOT NULL)) AS `__fs_nums`
            FROM (
                SELECT *, arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t3.`value`]), 1) AS `__fs_x`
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
            GROUP BY t4.`field`
        ) AS t5
    ) AS t6
) AS t7
ORDER BY `field`
