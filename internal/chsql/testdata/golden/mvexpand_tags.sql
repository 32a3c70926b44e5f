SELECT * EXCEPT (`__mvexpand_pos1`)
FROM (
    WITH if(empty(ifNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`tags`), '')), [ifNull(toJSONString(t1.`fields`.`tags`), '')]))), [])), [NULL], ifNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`tags`), '')), [ifNull(toJSONString(t1.`fields`.`tags`), '')]))), [])) AS __mv_values
    SELECT *, __mv.1 AS `tags{}`, __mv.2 AS `__mvexpand_pos1`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
    ARRAY JOIN arrayZip(__mv_values, arrayEnumerate(__mv_values)) AS __mv
) AS t2
ORDER BY t2.`_time` DESC, t2.`__mvexpand_pos1` ASC
LIMIT 100
