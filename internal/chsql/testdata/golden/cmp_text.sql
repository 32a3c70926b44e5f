SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND (`fields`.`user` IS NOT NULL AND (arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [`fields`.`user`]), 1) > 'bob'))
      AND NOT startsWith(`index`, '_')
) AS t1
ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC
LIMIT 100
