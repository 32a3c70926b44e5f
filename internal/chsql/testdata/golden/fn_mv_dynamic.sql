SELECT *
FROM (
    SELECT t7.`host` AS `host`, t7.`n` AS `n`, t7.`last` AS `last`, t7.`out` AS `out`, t7.`j` AS `j`, t7.`f` AS `f`, t7.`u` AS `u`
    FROM (
        SELECT *, if(isNull(t6.`fields`.`user`), NULL, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t6.`fields`.`user`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t6.`fields`.`user`), '')), [ifNull(toJSONString(t6.`fields`.`user`), '')]))))) AS `u`
        FROM (
            SELECT *, arrayFilter(__mv -> ifNull((__mv = 'net'), 0), if(t5.`fields`.`tags` IS NULL, CAST([], 'Array(String)'), [toString(t5.`fields`.`tags`)])) AS `f`
            FROM (
                SELECT *, if(isNull(t4.`fields`.`tags`), NULL, arrayStringConcat(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t4.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t4.`fields`.`tags`), '')), [ifNull(toJSONString(t4.`fields`.`tags`), '')]))), '+')) AS `j`
                FROM (
                    SELECT *, arrayElementOrNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t3.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t3.`fields`.`tags`), '')), [ifNull(toJSONString(t3.`fields`.`tags`), '')]))), if(isFinite(if(3 < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t3.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t3.`fields`.`tags`), '')), [ifNull(toJSONString(t3.`fields`.`tags`), '')])))) + 3 + 1, 3 + 1)), toInt64(if(isFinite(if(3 < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t3.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t3.`fields`.`tags`), '')), [ifNull(toJSONString(t3.`fields`.`tags`), '')])))) + 3 + 1, 3 + 1)), if(3 < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t3.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t3.`fields`.`tags`), '')), [ifNull(toJSONString(t3.`fields`.`tags`), '')])))) + 3 + 1, 3 + 1), 0)), NULL)) AS `out`
                    FROM (
                        SELECT *, arrayElementOrNull(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')]))), if(isFinite(if((-(1)) < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')])))) + (-(1)) + 1, (-(1)) + 1)), toInt64(if(isFinite(if((-(1)) < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')])))) + (-(1)) + 1, (-(1)) + 1)), if((-(1)) < 0, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t2.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t2.`fields`.`tags`), '')), [ifNull(toJSONString(t2.`fields`.`tags`), '')])))) + (-(1)) + 1, (-(1)) + 1), 0)), NULL)) AS `last`
                        FROM (
                            SELECT *, if(isNull(t1.`fields`.`tags`), NULL, length(arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`tags`), '')), [ifNull(toJSONString(t1.`fields`.`tags`), '')]))))) AS `n`
                            FROM (
                                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                                FROM `chsql_it`.`events`
                                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                                  AND (NOT startsWith(`index`, '_'))
                                  AND ((lowerUTF8(toString(`fields`.`status`)) = '404') OR (lowerUTF8(toString(`fields`.`status`)) = '500'))
                                  AND NOT startsWith(`index`, '_')
                            ) AS t1
                        ) AS t2
                    ) AS t3
                ) AS t4
            ) AS t5
        ) AS t6
    ) AS t7
) AS t8
LIMIT 100
