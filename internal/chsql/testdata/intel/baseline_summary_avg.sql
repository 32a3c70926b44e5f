SELECT t7.`user` AS `user`, t7.`season` AS `season`, t7.`key` AS `key`, t7.`expected` AS `expected`, t7.`mad` AS `mad`, t7.`samples` AS `samples`, t7.`first_seen` AS `first_seen`, t7.`last_seen` AS `last_seen`, t7.`total` AS `total`, t7.`entities` AS `entities`, t7.`rank` AS `rank`
FROM (
    SELECT t6.`user` AS `user`, t6.`season` AS `season`, t6.`key` AS `key`, round(`__med`, 6) AS `expected`, round(`__mad`, 6) AS `mad`, length(t6.`__h`) AS `samples`, t6.`first_seen` AS `first_seen`, t6.`last_seen` AS `last_seen`, t6.`total` AS `total`, t6.`entities` AS `entities`, t6.`rank` AS `rank`, arrayReduce('quantileExactInclusive(0.5)', t6.`__h`) AS `__med`, arrayReduce('quantileExactInclusive(0.5)', arrayMap(x -> abs(x - `__med`), t6.`__h`)) AS `__mad`
    FROM (
        SELECT t5.`user` AS `user`, t5.`__season` AS `season`, multiIf(t5.`__season` = 'week', t5.`__kw`, t5.`__season` = 'day', t5.`__kd`, toUInt16(0)) AS `key`, groupArray(if(t5.`__partial`, NULL, t5.`__v`)) AS `__h`, any(t5.`__first`) AS `first_seen`, maxIf(t5.`_time`, t5.`__v` > 0) AS `last_seen`, sum(coalesce(t5.`__v`, 0)) AS `total`, sum(countIf(t5.`_time` = t5.`__first`)) OVER () AS `entities`, any(t5.`__rank`) AS `rank`
        FROM (
            SELECT *, dense_rank() OVER (ORDER BY t4.`__tot` DESC, t4.`user`) AS `__rank`, if(dateDiff('second', t4.`__first`, fromUnixTimestamp64Milli(1712534400000, 'UTC')) >= 1814400, 'week', 'day') AS `__season`
            FROM (
                SELECT t3.`user` AS `user`, t3.`_time` AS `_time`, toFloat64(t3.`__v`) AS `__v`, toUInt16((toDayOfWeek(t3.`_time`, 0, 'UTC') - 1) * 24 + toHour(t3.`_time`, 'UTC')) AS `__kw`, toUInt16(toHour(t3.`_time`, 'UTC')) AS `__kd`, (t3.`_time` < fromUnixTimestamp64Milli(1709510400000, 'UTC') OR t3.`_time` + INTERVAL 1 HOUR > fromUnixTimestamp64Milli(1712534400000, 'UTC')) AS `__partial`, min(t3.`_time`) OVER (PARTITION BY t3.`user`) AS `__first`, count(t3.`__v`) OVER (PARTITION BY t3.`user`) AS `__tot`
                FROM (
                    SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`fields`.`user`)], [dynamicType(CAST(t2.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, toDateTime64(toStartOfInterval(t2.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`, CAST(if(countIf(arrayElement(arrayMap(__v -> ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), [CAST(t2.`b` AS Nullable(Float64))]), 1)) = count(t2.`b`) AND count(t2.`b`) > 0, toFloat64(bitShiftLeft(toInt256(sum(arrayElement(arrayMap(__v -> toInt128(toInt64(trunc(if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.)))), [CAST(t2.`b` AS Nullable(Float64))]), 1))), 52) + toInt256(sum(arrayElement(arrayMap(__v -> toInt128(toInt64((if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.) - trunc(if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.))) * 4503599627370496)), [CAST(t2.`b` AS Nullable(Float64))]), 1)))) / pow(2, 52) / toFloat64(count(t2.`b`)), avg(toNullable(t2.`b`))) AS Nullable(Float64)) AS `__v`
                    FROM (
                        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, CAST((toFloat64(lengthUTF8(if(t1.`fields`.`user` IS NULL, NULL, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1)))) + if((if(t1.`fields`.`country` IS NULL, NULL, toString(t1.`fields`.`country`)) = 'DE'), toFloat64(5.), toFloat64(0.))), 'Nullable(Float64)') AS `b`
                        FROM `chsql_intel`.`events` AS t1
                        WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                          AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                          AND (NOT startsWith(`index`, '_'))
                          AND (`index` = 'bl')
                    ) AS t2
                    WHERE t2.`fields`.`user` IS NOT NULL
                    GROUP BY `user`, `_time`
                    ORDER BY `user`, `_time` WITH FILL TO fromUnixTimestamp64Milli(1712534400000, 'UTC') STEP INTERVAL 1 HOUR
                ) AS t3
            ) AS t4
        ) AS t5
        WHERE (t5.`__rank` <= 2000 OR t5.`_time` = t5.`__first`)
        GROUP BY t5.`user`, t5.`__season`, multiIf(t5.`__season` = 'week', t5.`__kw`, t5.`__season` = 'day', t5.`__kd`, toUInt16(0))
    ) AS t6
    WHERE t6.`rank` <= 2000
    ORDER BY t6.`user`, t6.`season`, t6.`key`
) AS t7
