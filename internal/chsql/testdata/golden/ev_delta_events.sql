SELECT * EXCEPT (`__delta_pos1`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`_time` AS `_time`, t3.`fields`.`bytes` AS `bytes`, t3.`d` AS `d`, t3.`__delta_pos1` AS `__delta_pos1`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT *, (toNullable(toFloat64(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t2.`fields`.`bytes`]), 1))) - lagInFrame(toNullable(toFloat64(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t2.`fields`.`bytes`]), 1))), 2, NULL) OVER (PARTITION BY isNull(toNullable(toFloat64(arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(match(__n, '[eE]-'), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.), CAST(NULL AS Nullable(Float64)))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t2.`fields`.`bytes`]), 1)))) ORDER BY t2.`__delta_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)) AS `d`
        FROM (
            SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__delta_pos1`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
        ) AS t2
        ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC, t2.`__delta_pos1` ASC
    ) AS t3
) AS t4
ORDER BY t4.`_time` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC, t4.`__delta_pos1` ASC
LIMIT 100
