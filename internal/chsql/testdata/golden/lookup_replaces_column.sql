SELECT * EXCEPT (`__table_key1_0`, `__table_key1_1`, `__table_key1_3`, `__table_key1_4`, `__table_key1_5`, `__lookup_key2_2`)
FROM (
    SELECT * EXCEPT (`__m`, `__lk0`, `__o0`, `host`), if(`__m` = 1, `__o0`, NULL) AS `host`
    FROM (
        SELECT *, coalesce(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t3.`user`)], [dynamicType(CAST(t3.`user`, 'Dynamic')) = 'Float64']), 1), '') AS `__lk0`
        FROM (
            SELECT *, t2.`host` AS `__lookup_key2_2`
            FROM (
                SELECT t1.`fields`.`user` AS `user`, t1.`host` AS `host`, t1.`_time` AS `__table_key1_0`, t1.`_raw` AS `__table_key1_1`, t1.`source` AS `__table_key1_3`, t1.`sourcetype` AS `__table_key1_4`, t1.`index` AS `__table_key1_5`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_it`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND NOT startsWith(`index`, '_')
                ) AS t1
            ) AS t2
        ) AS t3
    ) AS j3
    LEFT ANY JOIN (
        SELECT `user` AS `__lk0`, 1 AS `__m`, `fullname` AS `__o0`
        FROM `chsql_it`.`lookup_users`
    ) AS l3 USING (`__lk0`)
) AS t4
ORDER BY t4.`__table_key1_0` DESC, t4.`__table_key1_1` ASC, t4.`__lookup_key2_2` ASC, t4.`__table_key1_3` ASC, t4.`__table_key1_4` ASC, t4.`__table_key1_5` ASC
LIMIT 100
