SELECT t4.`user` AS `user`, t4.`country` AS `country`, t4.`__first` AS `_time`, t4.`__last` AS `last_seen`, t4.`__n` AS `count`, t4.`__efirst` AS `entity_first_seen`, toUInt8(t4.`__first` >= t4.`__efirst` + toIntervalSecond(604800) AND t4.`__first` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')) AS `unusual`, if(t4.`__first` < t4.`__efirst` + toIntervalSecond(604800), 'warming up', 'ready') AS `state`, if(toUInt8(t4.`__first` >= t4.`__efirst` + toIntervalSecond(604800) AND t4.`__first` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')), format('first {} {} for {} since {}', 'country', toString(t4.`country`), toString(t4.`user`), '2024-03-04 00:00'), '') AS `reason`
FROM (
    SELECT *, dense_rank() OVER (ORDER BY t3.`__etot` DESC, t3.`user`) AS `__rank`
    FROM (
        SELECT *, min(t2.`__first`) OVER (PARTITION BY t2.`user`) AS `__efirst`, sum(t2.`__n`) OVER (PARTITION BY t2.`user`) AS `__etot`, count() OVER (PARTITION BY t2.`country`) AS `__vents`, uniqExact(t2.`user`) OVER () AS `__ents`
        FROM (
            SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`country`)], [dynamicType(CAST(t1.`fields`.`country`, 'Dynamic')) = 'Float64']), 1) AS `country`, min(t1.`_time`) AS `__first`, max(t1.`_time`) AS `__last`, count() AS `__n`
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
        ) AS t2
    ) AS t3
) AS t4
WHERE t4.`__rank` <= 2000
ORDER BY t4.`user`, t4.`__first`, t4.`country`
