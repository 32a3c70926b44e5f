SELECT *
FROM (
    SELECT t1.`_time` AS `_time`, t1.`_raw` AS `_raw`, t1.`_indextime` AS `_indextime`, t1.`fields`.`user` AS `user`, t1.`host` AS `host`, t1.`fields`.`nosuch` AS `nosuch`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
ORDER BY t2.`_time` DESC
LIMIT 100
