SELECT *
FROM (
    SELECT t2.`_time` AS `_time`, t2.`fields`.`user` AS `user`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events` AS t1
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
          AND (or(isNull(t1.`fields`.`user`), not(match(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)), '^a'))))
    ) AS t2
) AS t3
ORDER BY t3.`_time` DESC
LIMIT 100
