SELECT t5.`user` AS `user`, t5.`country` AS `country`, t5.`__first` AS `_time`, t5.`__last` AS `last_seen`, t5.`__n` AS `count`, t5.`__vents` AS `entities`, toUInt8(multiIf(t5.`__supp`, 'suppressed', 0, 'warming up', 'ready') = 'ready' AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1711929600000, 'UTC')) AS `unusual`, multiIf(t5.`__supp`, 'suppressed', 0, 'warming up', 'ready') AS `state`, if(toUInt8(multiIf(t5.`__supp`, 'suppressed', 0, 'warming up', 'ready') = 'ready' AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1711929600000, 'UTC')), format('{} {} seen by {} entities, {} among them', 'country', toString(t5.`country`), toString(t5.`__vents`), toString(t5.`user`)), '') AS `reason`
FROM (
    SELECT *, t4.`__stored` + countIf(t4.`__known` = 0) OVER (PARTITION BY t4.`country`) AS `__vents`
    FROM (
        SELECT c.*, s.`__known` AS `__known`, e.`__efirst` AS `__efirst`, 0 AS `__supp`, 0 AS `__reset`, v.`__stored` AS `__stored`
        FROM (
            SELECT *, arrayStringConcat([toString(t3.`user`)], char(31)) AS `__ek`
            FROM (
                SELECT `user`, `country`, minMerge(`__s1`) AS `__first`, maxMerge(`__s2`) AS `__last`, countMerge(`__s3`) AS `__n`
                FROM cluster('two', view(
                    SELECT arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [t1.`fields`.`user`]), 1) AS `user`, arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [t1.`fields`.`country`]), 1) AS `country`, minState(t1.`_time`) AS `__s1`, maxState(t1.`_time`) AS `__s2`, countState() AS `__s3`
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
                )) AS t2
                GROUP BY `user`, `country`
            ) AS t3
        ) AS c
        LEFT JOIN (
            SELECT `entity` AS `__ek`, `value` AS `__val`, toUInt8(1) AS `__known` FROM `chsql_intel`.`baseline_values` WHERE `rule` = 'rare-rule' AND `build` = 1
        ) AS s ON c.`__ek` = s.`__ek` AND c.`country` = s.`__val`
        LEFT JOIN (
            SELECT `entity` AS `__ek`, min(`first_seen`) AS `__efirst` FROM `chsql_intel`.`baseline_values` WHERE `rule` = 'rare-rule' AND `build` = 1 GROUP BY `entity`
        ) AS e ON c.`__ek` = e.`__ek`
        LEFT JOIN (
            SELECT `value` AS `__val`, uniqExact(`entity`) AS `__stored` FROM `chsql_intel`.`baseline_values` WHERE `rule` = 'rare-rule' AND `build` = 1 GROUP BY `value`
        ) AS v ON c.`country` = v.`__val`
    ) AS t4
) AS t5
WHERE toUInt8(multiIf(t5.`__supp`, 'suppressed', 0, 'warming up', 'ready') = 'ready' AND t5.`__vents` < 3 AND t5.`__last` >= fromUnixTimestamp64Milli(1711929600000, 'UTC'))
ORDER BY t5.`user`, t5.`__first`, t5.`country`
