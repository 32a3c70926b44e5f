SELECT * EXCEPT (`__mvexpand_pos2`)
FROM (
    SELECT t3.`_time` AS `_time`, t3.`tags{}` AS `tags{}`, t3.`t` AS `t`, t3.`__mvexpand_pos2` AS `__mvexpand_pos2`
    FROM (
        WITH if(empty(arraySlice(ifNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')]))), []), 1, 1)), [NULL], arraySlice(ifNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')]))), []), 1, 1)) AS __mv_values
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
ORDER BY t4.`_time` DESC, t4.`__mvexpand_pos2` ASC
LIMIT 100
