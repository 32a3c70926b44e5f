SELECT * EXCEPT (`__streamstats_pos1`, `__streamstats_start2`, `__streamstats_end2`, `__streamstats_run3`)
FROM (
    SELECT *, toFloat64(count() OVER w) AS `count`
    FROM (
        SELECT *, sum(t3.`__streamstats_start2`) OVER (ORDER BY t3.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) + coalesce(sum(t3.`__streamstats_end2`) OVER (ORDER BY t3.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS `__streamstats_run3`
        FROM (
            SELECT *, 0 AS `__streamstats_start2`, toUInt8(ifNull((arrayElement(arrayMap(__d -> if(dynamicType(CAST(__d, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64'), toFloat64OrNull(toString(__d)), arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [toString(__d)]), 1)), [t2.`fields`.`bytes`]), 1) > 1000.), 0)) AS `__streamstats_end2`
            FROM (
                SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__streamstats_pos1`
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
    ) AS t4
    WINDOW w AS (PARTITION BY t4.`__streamstats_run3` ORDER BY t4.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
    ORDER BY t4.`_time` DESC, t4.`_raw` ASC, t4.`host` ASC, t4.`source` ASC, t4.`sourcetype` ASC, t4.`index` ASC, t4.`__streamstats_pos1` ASC
) AS t5
ORDER BY t5.`_time` DESC, t5.`_raw` ASC, t5.`host` ASC, t5.`source` ASC, t5.`sourcetype` ASC, t5.`index` ASC, t5.`__streamstats_pos1` ASC
LIMIT 100
