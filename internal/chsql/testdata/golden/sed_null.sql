SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`, `__table_key2_2`, `__table_key2_3`, `__table_key2_5`)
FROM (
    SELECT t2.`sourcetype` AS `sourcetype`, t2.`user` AS `user`, t2.`_time` AS `__table_key2_0`, t2.`_raw` AS `__table_key2_1`, t2.`host` AS `__table_key2_2`, t2.`source` AS `__table_key2_3`, t2.`index` AS `__table_key2_5`
    FROM (
        SELECT *, if(t1.`fields`.`user` IS NULL, NULL, replaceRegexpAll(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1), 'e', 'E')) AS `user`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (`index` = '_text')
        ) AS t1
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC, t3.`__table_key2_1` ASC, t3.`__table_key2_2` ASC, t3.`__table_key2_3` ASC, t3.`sourcetype` ASC, t3.`__table_key2_5` ASC
LIMIT 100
