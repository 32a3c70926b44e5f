SELECT * EXCEPT (`__table_key1_1`, `__table_key1_2`, `__table_key1_3`, `__table_key1_4`, `__table_key1_5`)
FROM (
    SELECT t1.`fields`.`user` AS `user`, t1.`_time` AS `_time`, t1.`fields`.`nosuch` AS `nosuch`, if(dynamicType(CAST(t1.`fields`.`tags`, 'Dynamic')) = 'Float64', [ifNull(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`tags`)], [dynamicType(CAST(t1.`fields`.`tags`, 'Dynamic')) = 'Float64']), 1), '')], arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`tags`), '')), [ifNull(toJSONString(t1.`fields`.`tags`), '')])))) AS `tags{}`, t1.`_raw` AS `__table_key1_1`, t1.`host` AS `__table_key1_2`, t1.`source` AS `__table_key1_3`, t1.`sourcetype` AS `__table_key1_4`, t1.`index` AS `__table_key1_5`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
ORDER BY t2.`_time` DESC, t2.`__table_key1_1` ASC, t2.`__table_key1_2` ASC, t2.`__table_key1_3` ASC, t2.`__table_key1_4` ASC, t2.`__table_key1_5` ASC
LIMIT 100
