SELECT t1.`host` AS `host`, toString(t1.`fields`.`status`) AS `status`, count() AS `count`, if(countIf(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)) IS NOT NULL AND toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`))) IS NULL) = 0, if(argMax(if(t1.`fields`.`bytes` IS NULL, NULL, dynamicType(t1.`fields`.`bytes`) IN ('Int64', 'UInt64', 'Float64')), t1.`_time`), CAST(max(toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)))), 'Dynamic'), CAST(toString(max(toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`))))), 'Dynamic')), CAST(max(toNullable(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)))), 'Dynamic')) AS `max(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`host` IS NOT NULL AND t1.`fields`.`status` IS NOT NULL
GROUP BY `host`, `status`
ORDER BY `host`, `status`
