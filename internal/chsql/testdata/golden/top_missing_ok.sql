SELECT toString(t1.`fields`.`method`) AS `method`, count() AS `count`, count() * 100 / sum(count()) OVER () AS `percent`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`fields`.`method` IS NOT NULL
GROUP BY `method`
ORDER BY `count` DESC, `method`
LIMIT 10
