SELECT * EXCEPT (`__streamstats_pos1`, `__accum_pos4`, `__accum_pos6`, `__accum_pos8`, `__accum_pos10`)
FROM (
    SELECT t12.`i` AS `i`, t12.`t` AS `t`, t12.`s` AS `s`, t12.`z` AS `z`, t12.`__streamstats_pos1` AS `__streamstats_pos1`, t12.`__accum_pos4` AS `__accum_pos4`, t12.`__accum_pos6` AS `__accum_pos6`, t12.`__accum_pos8` AS `__accum_pos8`, t12.`__accum_pos10` AS `__accum_pos10`
    FROM (
        SELECT *, CAST(NULL AS Nullable(Float64)) AS `nosuch`
        FROM (
            SELECT *, row_number() OVER (ORDER BY t10.`__streamstats_pos1` ASC, t10.`__accum_pos4` ASC, t10.`__accum_pos6` ASC, t10.`__accum_pos8` ASC) AS `__accum_pos10`
            FROM (
                SELECT *, CAST(NULL AS Nullable(Float64)) AS `z`
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t8.`__streamstats_pos1` ASC, t8.`__accum_pos4` ASC, t8.`__accum_pos6` ASC) AS `__accum_pos8`
                    FROM (
                        SELECT *, if(isNull(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t7.`u`]), 1)))), NULL, sum(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t7.`u`]), 1)))) OVER (PARTITION BY isNull(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t7.`u`]), 1)))) ORDER BY t7.`__accum_pos6` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)) AS `s`
                        FROM (
                            SELECT *, row_number() OVER (ORDER BY t6.`__streamstats_pos1` ASC, t6.`__accum_pos4` ASC) AS `__accum_pos6`
                            FROM (
                                SELECT * REPLACE (if(isNull(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t5.`t`]), 1)))), CAST(t5.`t`, 'Dynamic'), CAST(toFloat64(sum(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t5.`t`]), 1)))) OVER (PARTITION BY isNull(toNullable(toFloat64(arrayElement(arrayMap(__n -> if(isFinite(toFloat64OrNull(__n)), toFloat64OrNull(__n), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*[+-]?(?:[0-9](?:_?[0-9])*(?:\\.(?:[0-9](?:_?[0-9])*)?)?|\\.[0-9](?:_?[0-9])*)(?:[eE][+-]?[0-9](?:_?[0-9])*)?[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*$'), ifNull(toFloat64OrNull(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', '')), if(arrayElement(arrayMap(__g -> if(__g[1] = '', -length(__g[2]), length(__g[1])) + toFloat64OrZero(__g[3]) > 0, [extractGroups(replaceRegexpAll(__n, '[_\\t\\n\\v\\f\\r \\x{85}\\p{Z}]', ''), '^[+-]?0*([0-9]*)\\.?(0*)[0-9]*(?:[eE]\\+?(-?[0-9]+))?$')]), 1), CAST(NULL AS Nullable(Float64)), if(match(__n, '^[\\t\\n\\v\\f\\r \\x{85}\\p{Z}]*-'), -0., 0.))), CAST(NULL AS Nullable(Float64)))), [t5.`t`]), 1)))) ORDER BY t5.`__accum_pos4` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), 'Dynamic')) AS `t`)
                                FROM (
                                    SELECT *, row_number() OVER (ORDER BY t4.`__streamstats_pos1` ASC) AS `__accum_pos4`
                                    FROM (
                                        SELECT *, CAST(multiIf((t3.`i` = 2.), 'x', (1. = 1.), arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0')))), [toString(t3.`i`)]), 1), NULL), 'Nullable(String)') AS `t`, `t` AS `u`
                                        FROM (
                                            SELECT *, toFloat64(count() OVER w) AS `i`
                                            FROM (
                                                SELECT *, row_number() OVER () AS `__streamstats_pos1`
                                                FROM (
                                                    SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                                                    FROM (SELECT number AS `__row` FROM numbers(4))
                                                ) AS t1
                                            ) AS t2
                                            WINDOW w AS (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
                                            ORDER BY t2.`__streamstats_pos1` ASC
                                        ) AS t3
                                    ) AS t4
                                ) AS t5
                                ORDER BY t5.`__streamstats_pos1` ASC, t5.`__accum_pos4` ASC
                            ) AS t6
                        ) AS t7
                        ORDER BY t7.`__streamstats_pos1` ASC, t7.`__accum_pos4` ASC, t7.`__accum_pos6` ASC
                    ) AS t8
                ) AS t9
                ORDER BY t9.`__streamstats_pos1` ASC, t9.`__accum_pos4` ASC, t9.`__accum_pos6` ASC, t9.`__accum_pos8` ASC
            ) AS t10
        ) AS t11
        ORDER BY t11.`__streamstats_pos1` ASC, t11.`__accum_pos4` ASC, t11.`__accum_pos6` ASC, t11.`__accum_pos8` ASC, t11.`__accum_pos10` ASC
    ) AS t12
) AS t13
ORDER BY t13.`__streamstats_pos1` ASC, t13.`__accum_pos4` ASC, t13.`__accum_pos6` ASC, t13.`__accum_pos8` ASC, t13.`__accum_pos10` ASC
