SELECT t7.`user` AS `user`, t7.`_time` AS `_time`, t7.`__v` AS `count`, if(t7.`__n` > 0, round(t7.`__med`, 4), NULL) AS `expected`, if(t7.`__n` > 0, round(t7.`__sig`, 4), NULL) AS `spread`, if(t7.`__n` > 0, round(greatest(t7.`__med` - 3.5 * t7.`__sig`, 0), 4), NULL) AS `lower`, if(t7.`__n` > 0, round(t7.`__med` + 3.5 * t7.`__sig`, 4), NULL) AS `upper`, round(t7.`__score`, 3) AS `score`, multiIf(t7.`__score` > 0, 'spike', t7.`__score` < 0, 'drop', '') AS `direction`, toUInt8(coalesce(t7.`__state` = 'ready' AND t7.`__score` IS NOT NULL AND abs(t7.`__score`) >= 3.5 AND if(t7.`__score` > 0, t7.`__v` >= 50, t7.`__med` >= 50), 0)) AS `unusual`, t7.`__state` AS `state`, t7.`__n` AS `samples`, t7.`__first` AS `first_seen`, if(toUInt8(coalesce(t7.`__state` = 'ready' AND t7.`__score` IS NOT NULL AND abs(t7.`__score`) >= 3.5 AND if(t7.`__score` > 0, t7.`__v` >= 50, t7.`__med` >= 50), 0)), format('{} {} {} against an expected {} (usual {} to {})', toString(t7.`user`), 'count', toString(round(t7.`__v`, 2)), toString(round(t7.`__med`, 2)), toString(round(greatest(t7.`__med` - 3.5 * t7.`__sig`, 0), 2)), toString(round(t7.`__med` + 3.5 * t7.`__sig`, 2))), '') AS `reason`
FROM (
    SELECT *, greatest(1.4826 * t6.`__mad`, sqrt(greatest(t6.`__med`, 1))) AS `__sig`, if(t6.`__n` = 0 OR t6.`__v` IS NULL, NULL, (t6.`__v` - t6.`__med`) / greatest(1.4826 * t6.`__mad`, sqrt(greatest(t6.`__med`, 1)))) AS `__score`, multiIf(t6.`__partial`, 'partial', t6.`__n` < 3 OR t6.`_time` < t6.`__first` + toIntervalSecond(604800), 'warming up', 'ready') AS `__state`
    FROM (
        SELECT * EXCEPT (`__hw`, `__hd`), if(t5.`__season` = 'week' AND length(t5.`__hw`) >= 3, t5.`__hw`, t5.`__hd`) AS `__h`, length(`__h`) AS `__n`, arrayReduce('quantileExactInclusive(0.5)', `__h`) AS `__med`, arrayReduce('quantileExactInclusive(0.5)', arrayMap(x -> abs(x - `__med`), `__h`)) AS `__mad`
        FROM (
            SELECT *, groupArray(if(t4.`__partial`, NULL, t4.`__v`)) OVER (PARTITION BY t4.`user`, t4.`__kw` ORDER BY t4.`_time` ROWS BETWEEN 4 PRECEDING AND 1 PRECEDING) AS `__hw`, groupArray(if(t4.`__partial`, NULL, t4.`__v`)) OVER (PARTITION BY t4.`user`, t4.`__kd` ORDER BY t4.`_time` ROWS BETWEEN 28 PRECEDING AND 1 PRECEDING) AS `__hd`
            FROM (
                SELECT *, dense_rank() OVER (ORDER BY t3.`__tot` DESC, t3.`user`) AS `__rank`, if(dateDiff('second', t3.`__first`, fromUnixTimestamp64Milli(1712534400000, 'UTC')) >= 1814400, 'week', 'day') AS `__season`
                FROM (
                    SELECT t2.`user` AS `user`, t2.`_time` AS `_time`, toFloat64(coalesce(t2.`__v`, 0)) AS `__v`, toUInt16((toDayOfWeek(t2.`_time`, 0, 'UTC') - 1) * 24 + toHour(t2.`_time`, 'UTC')) AS `__kw`, toUInt16(toHour(t2.`_time`, 'UTC')) AS `__kd`, (t2.`_time` < fromUnixTimestamp64Milli(1709510400000, 'UTC') OR t2.`_time` + INTERVAL 1 HOUR > fromUnixTimestamp64Milli(1712534400000, 'UTC')) AS `__partial`, min(t2.`_time`) OVER (PARTITION BY t2.`user`) AS `__first`, sum(toFloat64(coalesce(t2.`__v`, 0))) OVER (PARTITION BY t2.`user`) AS `__tot`
                    FROM (
                        SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`, toFloat64(count()) AS `__v`
                        FROM (
                            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                            FROM `chsql_intel`.`events`
                            WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                              AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                              AND (NOT startsWith(`index`, '_'))
                              AND ((`index` = 'bl') AND (lower(toString(`fields`.`user`)) = 'u2'))
                        ) AS t1
                        WHERE t1.`fields`.`user` IS NOT NULL
                        GROUP BY `user`, `_time`
                        ORDER BY `user`, `_time` WITH FILL TO fromUnixTimestamp64Milli(1712534400000, 'UTC') STEP INTERVAL 1 HOUR
                    ) AS t2
                ) AS t3
            ) AS t4
            WHERE t4.`__rank` <= 2000
        ) AS t5
    ) AS t6
) AS t7
WHERE toUInt8(coalesce(t7.`__state` = 'ready' AND t7.`__score` IS NOT NULL AND abs(t7.`__score`) >= 3.5 AND if(t7.`__score` > 0, t7.`__v` >= 50, t7.`__med` >= 50), 0))
ORDER BY t7.`user`, t7.`_time`
