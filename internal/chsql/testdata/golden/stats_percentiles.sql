SELECT quantileExact(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `p50(bytes)`, quantileExact(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `perc50(bytes)`, quantileExact(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `exactperc50(bytes)`, quantileExact(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `median(bytes)`, quantileExact(1e-05)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `perc0.001(bytes)`, quantileExact(0.9)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `upperp90(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
