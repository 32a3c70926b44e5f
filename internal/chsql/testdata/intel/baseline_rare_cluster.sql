SELECT t5.`user` AS `user`, t5.`country` AS `country`, t5.`__first` AS `_time`, t5.`__last` AS `last_seen`, t5.`__n` AS `count`, t5.`__vents` AS `entities`, toUInt8(1 AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')) AS `unusual`, 'ready' AS `state`, if(toUInt8(1 AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')), format('{} {} seen by {} of {} entities, {} among them', 'country', toString(t5.`country`), toString(t5.`__vents`), toString(t5.`__ents`), toString(t5.`user`)), '') AS `reason`
FROM (
    SELECT *, dense_rank() OVER (ORDER BY t4.`__etot` DESC, t4.`user`) AS `__rank`
    FROM (
        SELECT *, min(t3.`__first`) OVER (PARTITION BY t3.`user`) AS `__efirst`, sum(t3.`__n`) OVER (PARTITION BY t3.`user`) AS `__etot`, count() OVER (PARTITION BY t3.`country`) AS `__vents`, uniqExact(t3.`user`) OVER () AS `__ents`
        FROM (
            SELECT `user`, `country`, minMerge(`__s1`) AS `__first`, maxMerge(`__s2`) AS `__last`, countMerge(`__s3`) AS `__n`
            FROM cluster('two', view(
                SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`country`)], [dynamicType(CAST(t1.`fields`.`country`, 'Dynamic')) = 'Float64']), 1) AS `country`, minState(t1.`_time`) AS `__s1`, maxState(t1.`_time`) AS `__s2`, countState() AS `__s3`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_intel`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND (`index` = 'bl')
                ) AS t1
                WHERE t1.`fields`.`user` IS NOT NULL AND t1.`fields`.`country` IS NOT NULL
                GROUP BY `user`, `country`
            )) AS t2
            GROUP BY `user`, `country`
        ) AS t3
    ) AS t4
) AS t5
WHERE t5.`__rank` <= 2000 AND toUInt8(1 AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1709510400000, 'UTC'))
ORDER BY t5.`user`, t5.`__first`, t5.`country`
