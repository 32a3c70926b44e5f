SELECT * EXCEPT (`__mvexpand_pos2`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`_time` AS `_time`, t3.`tags{}` AS `tags{}`, t3.`t` AS `t`, t3.`__mvexpand_pos2` AS `__mvexpand_pos2`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        WITH if(empty(arraySlice(ifNull(if(dynamicType(CAST(t2.`fields`.`tags`, 'Dynamic')) = 'Float64', [ifNull(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`fields`.`tags`)], [dynamicType(CAST(t2.`fields`.`tags`, 'Dynamic')) = 'Float64']), 1), '')], arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')])))), []), 1, 1)), [NULL], arraySlice(ifNull(if(dynamicType(CAST(t2.`fields`.`tags`, 'Dynamic')) = 'Float64', [ifNull(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`fields`.`tags`)], [dynamicType(CAST(t2.`fields`.`tags`, 'Dynamic')) = 'Float64']), 1), '')], arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')])))), []), 1, 1)) AS __mv_values
        SELECT *, __mv.1 AS `tags{}`, __mv.2 AS `__mvexpand_pos2`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 'x' AS `t`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t2
        ARRAY JOIN arrayZip(__mv_values, arrayEnumerate(__mv_values)) AS __mv
    ) AS t3
) AS t4
ORDER BY t4.`_time` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC, t4.`__mvexpand_pos2` ASC
LIMIT 100
