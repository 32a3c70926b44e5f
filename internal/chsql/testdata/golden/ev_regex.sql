SELECT *
FROM (
    SELECT t2.`_time` AS `_time`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events` AS t1
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
          AND (match(t1.`_raw`, '(?i)^error'))
    ) AS t2
) AS t3
ORDER BY t3.`_time` DESC
LIMIT 100
