SELECT t8.`user` AS `user`, t8.`_time` AS `_time`, t8.`__v` AS `avg(b)`, if(t8.`__n` > 0, round(t8.`__med`, 4), NULL) AS `expected`, if(t8.`__n` > 0, round(t8.`__sig`, 4), NULL) AS `spread`, if(t8.`__n` > 0, round(t8.`__med` - 3.5 * t8.`__sig`, 4), NULL) AS `lower`, if(t8.`__n` > 0, round(t8.`__med` + 3.5 * t8.`__sig`, 4), NULL) AS `upper`, round(t8.`__score`, 3) AS `score`, multiIf(t8.`__score` > 0, 'spike', t8.`__score` < 0, 'drop', '') AS `direction`, toUInt8(coalesce(t8.`__state` = 'ready' AND t8.`__score` IS NOT NULL AND abs(t8.`__score`) >= 3.5 AND if(t8.`__score` > 0, t8.`__v` >= 10, t8.`__med` >= 10), 0)) AS `unusual`, t8.`__state` AS `state`, t8.`__n` AS `samples`, t8.`__first` AS `first_seen`, if(toUInt8(coalesce(t8.`__state` = 'ready' AND t8.`__score` IS NOT NULL AND abs(t8.`__score`) >= 3.5 AND if(t8.`__score` > 0, t8.`__v` >= 10, t8.`__med` >= 10), 0)), format('{} {} {} against an expected {} (usual {} to {})', toString(t8.`user`), 'avg(b)', toString(round(t8.`__v`, 2)), toString(round(t8.`__med`, 2)), toString(round(t8.`__med` - 3.5 * t8.`__sig`, 2)), toString(round(t8.`__med` + 3.5 * t8.`__sig`, 2))), '') AS `reason`
FROM (
    SELECT *, greatest(1.4826 * t7.`__mad`, greatest(0.1 * abs(t7.`__med`), 0.000001)) AS `__sig`, if(t7.`__n` = 0 OR t7.`__v` IS NULL, NULL, (t7.`__v` - t7.`__med`) / greatest(1.4826 * t7.`__mad`, greatest(0.1 * abs(t7.`__med`), 0.000001))) AS `__score`, multiIf(t7.`__partial`, 'partial', t7.`__n` < 3 OR t7.`_time` < t7.`__first` + toIntervalSecond(604800), 'warming up', 'ready') AS `__state`
    FROM (
        SELECT * EXCEPT (`__hw`, `__hd`), if(t6.`__season` = 'week' AND length(t6.`__hw`) >= 3, t6.`__hw`, t6.`__hd`) AS `__h`, length(`__h`) AS `__n`, arrayReduce('quantileExactInclusive(0.5)', `__h`) AS `__med`, arrayReduce('quantileExactInclusive(0.5)', arrayMap(x -> abs(x - `__med`), `__h`)) AS `__mad`
        FROM (
            SELECT *, groupArray(if(t5.`__partial`, NULL, t5.`__v`)) OVER (PARTITION BY t5.`user`, t5.`__kw` ORDER BY t5.`_time` ROWS BETWEEN 4 PRECEDING AND 1 PRECEDING) AS `__hw`, groupArray(if(t5.`__partial`, NULL, t5.`__v`)) OVER (PARTITION BY t5.`user`, t5.`__kd` ORDER BY t5.`_time` ROWS BETWEEN 28 PRECEDING AND 1 PRECEDING) AS `__hd`
            FROM (
                SELECT *, dense_rank() OVER (ORDER BY t4.`__tot` DESC, t4.`user`) AS `__rank`, if(dateDiff('second', t4.`__first`, fromUnixTimestamp64Milli(1712534400000, 'UTC')) >= 1814400, 'week', 'day') AS `__season`
                FROM (
                    SELECT t3.`user` AS `user`, t3.`_time` AS `_time`, toFloat64(t3.`__v`) AS `__v`, toUInt16((toDayOfWeek(t3.`_time`, 0, 'UTC') - 1) * 24 + toHour(t3.`_time`, 'UTC')) AS `__kw`, toUInt16(toHour(t3.`_time`, 'UTC')) AS `__kd`, (t3.`_time` < fromUnixTimestamp64Milli(1709510400000, 'UTC') OR t3.`_time` + INTERVAL 1 HOUR > fromUnixTimestamp64Milli(1712534400000, 'UTC')) AS `__partial`, min(t3.`_time`) OVER (PARTITION BY t3.`user`) AS `__first`, count(t3.`__v`) OVER (PARTITION BY t3.`user`) AS `__tot`
                    FROM (
                        SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`fields`.`user`)], [dynamicType(CAST(t2.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, toDateTime64(toStartOfInterval(t2.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`, CAST(if(countIf(arrayElement(arrayMap(__v -> ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), [CAST(t2.`b` AS Nullable(Float64))]), 1)) = count(t2.`b`) AND count(t2.`b`) > 0, toFloat64(bitShiftLeft(toInt256(sum(arrayElement(arrayMap(__v -> toInt128(toInt64(trunc(if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.)))), [CAST(t2.`b` AS Nullable(Float64))]), 1))), 52) + toInt256(sum(arrayElement(arrayMap(__v -> toInt128(toInt64((if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.) - trunc(if(ifNull(abs(__v) < 4611686018427387904 AND __v * 4503599627370496 = trunc(__v * 4503599627370496), 0), assumeNotNull(__v), 0.))) * 4503599627370496)), [CAST(t2.`b` AS Nullable(Float64))]), 1)))) / pow(2, 52) / toFloat64(count(t2.`b`)), avg(toNullable(t2.`b`))) AS Nullable(Float64)) AS `__v`
                        FROM (
                            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 100. AS `b`
                            FROM `chsql_intel`.`events` AS t1
                            WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                              AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                              AND (NOT startsWith(`index`, '_'))
                              AND ((`index` = 'bl') AND (lower(toString(`fields`.`user`)) = 'u5'))
                        ) AS t2
                        WHERE t2.`fields`.`user` IS NOT NULL
                        GROUP BY `user`, `_time`
                        ORDER BY `user`, `_time` WITH FILL TO fromUnixTimestamp64Milli(1712534400000, 'UTC') STEP INTERVAL 1 HOUR
                    ) AS t3
                ) AS t4
            ) AS t5
            WHERE t5.`__rank` <= 2000
        ) AS t6
    ) AS t7
) AS t8
WHERE toUInt8(coalesce(t8.`__state` = 'ready' AND t8.`__score` IS NOT NULL AND abs(t8.`__score`) >= 3.5 AND if(t8.`__score` > 0, t8.`__v` >= 10, t8.`__med` >= 10), 0))
ORDER BY t8.`user`, t8.`_time`
