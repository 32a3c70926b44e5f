SELECT t4.`user` AS `user`, t4.`_time` AS `_time`, t4.`__v` AS `count`, if(t4.`__n` > 0, round(t4.`__med`, 4), NULL) AS `expected`, if(t4.`__n` > 0, round(t4.`__sig`, 4), NULL) AS `spread`, if(t4.`__n` > 0, round(greatest(t4.`__med` - 3.5 * t4.`__sig`, 0), 4), NULL) AS `lower`, if(t4.`__n` > 0, round(t4.`__med` + 3.5 * t4.`__sig`, 4), NULL) AS `upper`, round(t4.`__score`, 3) AS `score`, multiIf(t4.`__score` > 0, 'spike', t4.`__score` < 0, 'drop', '') AS `direction`, toUInt8(coalesce(t4.`__state` = 'ready' AND t4.`__score` IS NOT NULL AND abs(t4.`__score`) >= 3.5 AND if(t4.`__score` > 0, t4.`__v` >= 10, t4.`__med` >= 10), 0)) AS `unusual`, t4.`__state` AS `state`, t4.`__n` AS `samples`, t4.`__first` AS `first_seen`, if(toUInt8(coalesce(t4.`__state` = 'ready' AND t4.`__score` IS NOT NULL AND abs(t4.`__score`) >= 3.5 AND if(t4.`__score` > 0, t4.`__v` >= 10, t4.`__med` >= 10), 0)), format('{} {} {} against an expected {} (usual {} to {})', toString(t4.`user`), 'count', toString(round(t4.`__v`, 2)), toString(round(t4.`__med`, 2)), toString(round(greatest(t4.`__med` - 3.5 * t4.`__sig`, 0), 2)), toString(round(t4.`__med` + 3.5 * t4.`__sig`, 2))), '') AS `reason`
FROM (
    SELECT *, greatest(1.4826 * t3.`__mad`, sqrt(greatest(t3.`__med`, 1))) AS `__sig`, if(t3.`__n` = 0 OR t3.`__v` IS NULL, NULL, (t3.`__v` - t3.`__med`) / greatest(1.4826 * t3.`__mad`, sqrt(greatest(t3.`__med`, 1)))) AS `__score`, multiIf(t3.`__partial`, 'partial', t3.`__supp`, 'suppressed', t3.`__reset` OR t3.`__n` < 3 OR t3.`_time` < t3.`__first` + toIntervalSecond(604800), 'warming up', 'ready') AS `__state`
    FROM (
        SELECT splitByChar(char(31), g.`__ek`)[1] AS `user`, fromUnixTimestamp64Milli(g.`__tm`, 'UTC') AS `_time`, toFloat64(coalesce(c.`__v`, 0)) AS `__v`, g.`__partial` AS `__partial`, g.`__med` AS `__med`, g.`__mad` AS `__mad`, g.`__n` AS `__n`, g.`__first` AS `__first`, g.`__supp` AS `__supp`, g.`__reset` AS `__reset`
        FROM (
            SELECT m.`entity` AS `__ek`, toInt64(b.1) AS `__tm`, toBool(b.4) AS `__partial`, m.`expected` AS `__med`, m.`mad` AS `__mad`, m.`samples` AS `__n`, m.`first_seen` AS `__first`,
                m.`entity` IN ('u1') AS `__supp`, m.`entity` IN ('u2') AS `__reset`
            FROM `chsql_intel`.`baseline_model` AS m
            ARRAY JOIN [(1712408400000, toUInt16(133), toUInt16(13), 0), (1712412000000, toUInt16(134), toUInt16(14), 0)] AS b
            WHERE m.`rule` = 'band-rule' AND m.`build` = 1 AND m.`key` = multiIf(m.`season` = 'week', b.2, m.`season` = 'day', b.3, toUInt16(0))
        ) AS g
        LEFT JOIN (
            SELECT arrayStringConcat([toString(t2.`user`)], char(31)) AS `__ek`, toUnixTimestamp64Milli(t2.`_time`) AS `__tm`, t2.`__v` AS `__v`
            FROM (
                SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 1 HOUR, 'UTC'), 3, 'UTC') AS `_time`, toFloat64(count()) AS `__v`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_intel`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1712408400000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1712415600000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND (`index` = 'bl')
                ) AS t1
                WHERE t1.`fields`.`user` IS NOT NULL
                GROUP BY `user`, `_time`
            ) AS t2
        ) AS c ON g.`__ek` = c.`__ek` AND g.`__tm` = c.`__tm`
    ) AS t3
) AS t4
ORDER BY t4.`user`, t4.`_time`
