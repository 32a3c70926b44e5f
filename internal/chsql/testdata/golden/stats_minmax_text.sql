SELECT t2.`sourcetype` AS `sourcetype`, if(countIf(t2.`s` IS NOT NULL AND toFloat64OrNull(t2.`s`) IS NULL) = 0, toString(min(toFloat64OrNull(t2.`s`))), min(toNullable(t2.`s`))) AS `min(s)`, if(countIf(t2.`s` IS NOT NULL AND toFloat64OrNull(t2.`s`) IS NULL) = 0, toString(max(toFloat64OrNull(t2.`s`))), max(toNullable(t2.`s`))) AS `max(s)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, concat(ifNull(toString(t1.`fields`.`status`), ''), ifNull('', '')) AS `s`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t2
WHERE t2.`sourcetype` IS NOT NULL
GROUP BY `sourcetype`
ORDER BY `sourcetype`
