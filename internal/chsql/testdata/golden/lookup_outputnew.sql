SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`, `__table_key2_2`, `__table_key2_3`, `__table_key2_4`, `__table_key2_5`)
FROM (
    SELECT t2.`fields`.`user` AS `user`, t2.`level` AS `level`, t2.`_time` AS `__table_key2_0`, t2.`_raw` AS `__table_key2_1`, t2.`host` AS `__table_key2_2`, t2.`source` AS `__table_key2_3`, t2.`sourcetype` AS `__table_key2_4`, t2.`index` AS `__table_key2_5`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1 AND ifNull(if(j1.`fields`.`level` IS NULL, NULL, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(j1.`fields`.`level`)], [dynamicType(CAST(j1.`fields`.`level`, 'Dynamic')) = 'Float64']), 1)), '') = '', CAST(`__o0`, 'Dynamic'), j1.`fields`.`level`) AS `level`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1), '') AS `__lk0`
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
) AS t3
ORDER BY t3.`__table_key2_0` DESC, t3.`__table_key2_1` ASC, t3.`__table_key2_2` ASC, t3.`__table_key2_3` ASC, t3.`__table_key2_4` ASC, t3.`__table_key2_5` ASC
LIMIT 100
