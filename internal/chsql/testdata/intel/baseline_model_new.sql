SELECT t3.`user` AS `user`, t3.`country` AS `country`, t3.`__first` AS `_time`, t3.`__last` AS `last_seen`, t3.`__n` AS `count`, t3.`__efirst` AS `entity_first_seen`, toUInt8(multiIf(t3.`__supp`, 'suppressed', t3.`__reset` OR t3.`__efirst` = toDateTime64(0, 3, 'UTC') OR t3.`__first` < t3.`__efirst` + toIntervalSecond(604800), 'warming up', 'ready') = 'ready' AND t3.`__known` = 0 AND t3.`__first` >= fromUnixTimestamp64Milli(1711929600000, 'UTC')) AS `unusual`, multiIf(t3.`__supp`, 'suppressed', t3.`__reset` OR t3.`__efirst` = toDateTime64(0, 3, 'UTC') OR t3.`__first` < t3.`__efirst` + toIntervalSecond(604800), 'warming up', 'ready') AS `state`, if(toUInt8(multiIf(t3.`__supp`, 'suppressed', t3.`__reset` OR t3.`__efirst` = toDateTime64(0, 3, 'UTC') OR t3.`__first` < t3.`__efirst` + toIntervalSecond(604800), 'warming up', 'ready') = 'ready' AND t3.`__known` = 0 AND t3.`__first` >= fromUnixTimestamp64Milli(1711929600000, 'UTC')), format('first {} {} for {} since {}', 'country', toString(t3.`country`), toString(t3.`user`), '2024-03-04 00:00'), '') AS `reason`
FROM (
    SELECT c.*, s.`__known` AS `__known`, e.`__efirst` AS `__efirst`, 0 AS `__supp`, 0 AS `__reset`
    FROM (
        SELECT *, arrayStringConcat([toString(t2.`user`)], char(31)) AS `__ek`
        FROM (
            SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1) AS `user`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`country`)], [dynamicType(CAST(t1.`fields`.`country`, 'Dynamic')) = 'Float64']), 1) AS `country`, min(t1.`_time`) AS `__first`, max(t1.`_time`) AS `__last`, count() AS `__n`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_intel`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1711929600000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND (`index` = 'bl')
            ) AS t1
            WHERE t1.`fields`.`user` IS NOT NULL AND t1.`fields`.`country` IS NOT NULL
            GROUP BY `user`, `country`
        ) AS t2
    ) AS c
    LEFT JOIN (
        SELECT `entity` AS `__ek`, `value` AS `__val`, toUInt8(1) AS `__known` FROM `chsql_intel`.`baseline_values` WHERE `rule` = 'new-rule' AND `build` = 1
    ) AS s ON c.`__ek` = s.`__ek` AND c.`country` = s.`__val`
    LEFT JOIN (
        SELECT `entity` AS `__ek`, min(`first_seen`) AS `__efirst` FROM `chsql_intel`.`baseline_values` WHERE `rule` = 'new-rule' AND `build` = 1 GROUP BY `entity`
    ) AS e ON c.`__ek` = e.`__ek`
) AS t3
ORDER BY t3.`user`, t3.`__first`, t3.`country`
