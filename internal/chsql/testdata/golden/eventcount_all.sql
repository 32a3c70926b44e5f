SELECT t1.`index` AS `index`, toFloat64(count()) AS `count`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`index` IS NOT NULL
GROUP BY `index`
ORDER BY `index`
