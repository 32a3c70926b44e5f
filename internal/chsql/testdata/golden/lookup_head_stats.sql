SELECT t3.`level` AS `level`, toFloat64(count()) AS `count`
FROM (
    SELECT *
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1, `__o0`, NULL) AS `level`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [t1.`fields`.`user`]), 1), '') AS `__lk0`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS j1
        LEFT ANY JOIN (
            SELECT `user` AS `__lk0`, 1 AS `__m`, `level` AS `__o0`
            FROM `chsql_it`.`lookup_users`
        ) AS l1 USING (`__lk0`)
    ) AS t2
    ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC
    LIMIT 4
) AS t3
WHERE t3.`level` IS NOT NULL
GROUP BY `level`
ORDER BY `level`
