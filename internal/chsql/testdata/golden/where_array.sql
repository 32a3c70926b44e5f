SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
      AND (arrayExists(__l -> (__l = 'disk'), if(dynamicType(CAST(t1.`fields`.`tags`, 'Dynamic')) = 'Float64', [ifNull(arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [t1.`fields`.`tags`]), 1), '')], arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`tags`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`tags`), '')), [ifNull(toJSONString(t1.`fields`.`tags`), '')]))))))
) AS t2
ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC
LIMIT 100
