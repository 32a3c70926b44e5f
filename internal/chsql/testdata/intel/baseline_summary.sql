SELECT t6.`user` AS `user`, t6.`season` AS `season`, t6.`key` AS `key`, t6.`expected` AS `expected`, t6.`mad` AS `mad`, t6.`samples` AS `samples`, t6.`first_seen` AS `first_seen`, t6.`last_seen` AS `last_seen`, t6.`total` AS `total`, t6.`entities` AS `entities`, t6.`rank` AS `rank`
FROM (
    SELECT t5.`user` AS `user`, t5.`season` AS `season`, t5.`key` AS `key`, round(`__med`, 6) AS `expected`, round(`__mad`, 6) AS `mad`, length(t5.`__h`) AS `samples`, t5.`first_seen` AS `first_seen`, t5.`last_seen` AS `last_seen`, t5.`total` AS `total`, t5.`entities` AS `entities`, t5.`rank` AS `rank`, arrayReduce('quantileExactInclusive(0.5)', t5.`__h`) AS `__med`, arrayReduce('quantileExactInclusive(0.5)', arrayMap(x -> abs(x - `__med`), t5.`__h`)) AS `__mad`
    FROM (
        SELECT t4.`user` AS `user`, t4.`__season` AS `season`, multiIf(t4.`__season` = 'week', t4.`__kw`, t4.`__season` = 'day', t4.`__kd`, toUInt16(0)) AS `key`, groupArray(if(t4.`__partial`, NULL, t4.`__v`)) AS `__h`, any(t4.`__first`) AS `first_seen`, maxIf(t4.`_time`, t4.`__v` > 0) AS `last_seen`, sum(coalesce(t4.`__v`, 0)) AS `total`, sum(countIf(t4.`_time` = t4.`__first`)) OVER () AS `entities`, any(t4.`__rank`) AS `rank`
        FROM (
            SELECT *, dense_rank() OVER (ORDER BY t3.`__tot` DESC, t3.`user`) AS `__rank`, 'day' AS `__season`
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
                          AND ((`index` = 'bl') AND (lower(toString(`fields`.`user`)) = 'u1'))
                    ) AS t1
                    WHERE t1.`fields`.`user` IS NOT NULL
                    GROUP BY `user`, `_time`
                    ORDER BY `user`, `_time` WITH FILL TO fromUnixTimestamp64Milli(1712534400000, 'UTC') STEP INTERVAL 1 HOUR
                ) AS t2
            ) AS t3
        ) AS t4
        WHERE (t4.`__rank` <= 2000 OR t4.`_time` = t4.`__first`)
        GROUP BY t4.`user`, t4.`__season`, multiIf(t4.`__season` = 'week', t4.`__kw`, t4.`__season` = 'day', t4.`__kd`, toUInt16(0))
    ) AS t5
    WHERE t5.`rank` <= 2000
    ORDER BY t5.`user`, t5.`season`, t5.`key`
) AS t6
