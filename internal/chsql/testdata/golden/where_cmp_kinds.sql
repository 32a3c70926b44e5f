SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, (toFloat64OrNull(toString(t1.`fields`.`bytes`)) + 0) AS `n`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
      AND (or((toString(`n`) = '1200'), (toFloat64OrNull(t1.`host`) > 5), (toFloat64OrNull(toString(t1.`fields`.`status`)) = 5), if(dynamicType(t1.`fields`.`status`) IN ('Int64', 'UInt64', 'Float64') OR dynamicType(t1.`fields`.`bytes`) IN ('Int64', 'UInt64', 'Float64'), (toFloat64OrNull(toString(t1.`fields`.`status`)) = toFloat64OrNull(toString(t1.`fields`.`bytes`))), ifNull((toFloat64OrNull(toString(t1.`fields`.`status`)) = toFloat64OrNull(toString(t1.`fields`.`bytes`))), (if(t1.`fields`.`status` IS NULL, NULL, toString(t1.`fields`.`status`)) = if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`))))), ifNull((toFloat64OrNull(t1.`host`) = toFloat64OrNull(t1.`source`)), (t1.`host` = t1.`source`))))
) AS t2
ORDER BY t2.`_time` DESC
LIMIT 100
