SELECT toString(t2.`fields`.`nosuch`) AS `nosuch`, count() AS `count`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 1 AS `a`
    FROM `chsql_it`.`events` AS t1
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t2
WHERE t2.`fields`.`nosuch` IS NOT NULL
GROUP BY `nosuch`
ORDER BY `nosuch`
