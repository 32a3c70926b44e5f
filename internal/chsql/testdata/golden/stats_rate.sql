SELECT t1.`sourcetype` AS `sourcetype`, (argMaxIf(toFloat64OrNull(toString(t1.`fields`.`bytes`)), t1.`_time`, toFloat64OrNull(toString(t1.`fields`.`bytes`)) IS NOT NULL) - argMinIf(toFloat64OrNull(toString(t1.`fields`.`bytes`)), t1.`_time`, toFloat64OrNull(toString(t1.`fields`.`bytes`)) IS NOT NULL)) / nullIf(maxIf((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000), toFloat64OrNull(toString(t1.`fields`.`bytes`)) IS NOT NULL) - minIf((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000), toFloat64OrNull(toString(t1.`fields`.`bytes`)) IS NOT NULL), 0) AS `rate(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`sourcetype` IS NOT NULL
GROUP BY `sourcetype`
ORDER BY `sourcetype`
