SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 30 MINUTE, 'UTC'), 3, 'UTC') AS `_time`, if(countIf(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)) IS NOT NULL AND toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`))) IS NULL) = 0, if(argMax(if(t1.`fields`.`bytes` IS NULL, NULL, dynamicType(t1.`fields`.`bytes`) IN ('Int64', 'UInt64', 'Float64')), t1.`_time`), CAST(max(toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)))), 'Dynamic'), CAST(toString(max(toFloat64OrNull(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`))))), 'Dynamic')), CAST(max(toNullable(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)))), 'Dynamic')) AS `max(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
GROUP BY `_time`
ORDER BY `_time` WITH FILL FROM toDateTime64(toStartOfInterval(fromUnixTimestamp64Milli(1704067200000, 'UTC'), INTERVAL 30 MINUTE, 'UTC'), 3, 'UTC') TO fromUnixTimestamp64Milli(1704153600000, 'UTC') STEP INTERVAL 30 MINUTE
