SELECT t1.`index` AS `index`, t1.`sourcetype` AS `sourcetype`, toFloat64(count()) AS `count`, count() * 100 / sum(count()) OVER (PARTITION BY `index`) AS `percent`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`index` IS NOT NULL AND t1.`sourcetype` IS NOT NULL
GROUP BY `index`, `sourcetype`
ORDER BY `index`, `count` DESC, `sourcetype`
LIMIT 1 BY `index`
