SELECT t6.`field` AS `field`, t6.`count` AS `count`, t6.`distinct_count` AS `distinct_count`, t6.`is_exact` AS `is_exact`, t6.`max` AS `max`, t6.`__fs_mean` AS `mean`, t6.`min` AS `min`, t6.`numeric_count` AS `numeric_count`, if(t6.`numeric_count` < 2, NULL, sqrt(arrayFold((__a, __t) -> __a + __t.2 * ((__t.1 - assumeNotNull(t6.`__fs_mean`)) * (__t.1 - assumeNotNull(t6.`__fs_mean`))), t6.`__fs_nums`, toFloat64(0)) / (t6.`numeric_count` - 1))) AS `stdev`, t6.`values` AS `values`
FROM (
    SELECT * EXCEPT (`__fs_m0`), if(t5.`numeric_count` = 0, NULL, t5.`__fs_m0` + if(isFinite(arrayFold((__a, __t) -> __a + __t.2 * (__t.1 - t5.`__fs_m0`), t5.`__fs_nums`, toFloat64(0))), arrayFold((__a, __t) -> __a + __t.2 * (__t.1 - t5.`__fs_m0`), t5.`__fs_nums`, toFloat64(0)) / t5.`numeric_count`, 0)) AS `__fs_mean`
    FROM (
        SELECT *, arrayFold((__a, __t) -> __a + __t.1 * __t.2, t4.`__fs_nums`, toFloat64(0)) / t4.`numeric_count` AS `__fs_m0`
        FROM (
            SELECT t3.`field` AS `field`, toFloat64(sum(t3.`__fs_e`)) AS `count`, toFloat64(count()) AS `distinct_count`, 1 AS `is_exact`, if(max(t3.`__fs_x`) = 0, if(countIf(t3.`__fs_x` = 0 AND 1 / t3.`__fs_x` > 0) > 0, 0., -0.), max(t3.`__fs_x`)) AS `max`, if(min(t3.`__fs_x`) = 0, if(countIf(t3.`__fs_x` = 0 AND 1 / t3.`__fs_x` < 0) > 0, -0., 0.), min(t3.`__fs_x`)) AS `min`, sum(if(t3.`__fs_x` IS NULL, 0, t3.`__fs_c`)) AS `numeric_count`, concat('[', arrayStringConcat(arrayMap(__t -> concat('{"value":', replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(replaceAll(replaceAll(replaceAll(replaceAll(toJSONString(__t.2), '\\/', '/'), '<', '\\u003c'), '>', '\\u003e'), '&', '\\u0026'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])A', '\\1a'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])B', '\\1b'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])C', '\\1c'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])D', '\\1d'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])E', '\\1e'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), '((?:^|[^\\\\])(?:\\\\\\\\)*\\\\u00[01])F', '\\1f'), ',"count":', toString(-__t.1), '}'), arraySort(groupArraySorted(2)((-toInt64(t3.`__fs_c`), t3.`value`)))), ','), ']') AS `values`, arraySort(groupArrayIf((assumeNotNull(t3.`__fs_x`), toFloat64(t3.`__fs_c`)), t3.`__fs_x` IS NOT NULL)) AS `__fs_nums`
            FROM (
                SELECT *, arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t2.`value`]), 1) AS `__fs_x`
                FROM (
                    SELECT __fs.1 AS `field`, __fs_v AS `value`, count() AS `__fs_c`, countIf(__fs_i = 1) AS `__fs_e`
                    FROM (
                        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                        FROM `chsql_it`.`events`
                        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                          AND (NOT startsWith(`index`, '_'))
                          AND NOT startsWith(`index`, '_')
                    ) AS t1
                    ARRAY JOIN [('_time', if(t1.`_time` IS NULL, CAST([], 'Array(String)'), [toString(toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000)])), ('host', if(t1.`host` IS NULL, CAST([], 'Array(String)'), [t1.`host`])), ('source', if(t1.`source` IS NULL, CAST([], 'Array(String)'), [t1.`source`])), ('sourcetype', if(t1.`sourcetype` IS NULL, CAST([], 'Array(String)'), [t1.`sourcetype`])), ('index', if(t1.`index` IS NULL, CAST([], 'Array(String)'), [t1.`index`])), ('_indextime', if(t1.`_indextime` IS NULL, CAST([], 'Array(String)'), [toString(toFloat64(toUnixTimestamp64Milli(t1.`_indextime`)) / 1000)]))] AS __fs
                    ARRAY JOIN __fs.2 AS __fs_v, arrayEnumerate(__fs.2) AS __fs_i
                    GROUP BY `field`, `value`
                ) AS t2
            ) AS t3
            GROUP BY t3.`field`
        ) AS t4
    ) AS t5
) AS t6
ORDER BY `field`
