SELECT * EXCEPT (`__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`n` AS `n`, t3.`lead` AS `lead`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        WITH extractGroups(arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(t2.`n`)]), 1), '^(?P<lead>\\d)') AS __rex
        SELECT *, if(length(__rex) = 0, NULL, __rex[1]) AS `lead`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, toFloat64(lengthUTF8(t1.`_raw`)) AS `n`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (`index` = '_text')
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
