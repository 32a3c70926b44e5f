SELECT * EXCEPT (`__table_key2_0`)
FROM (
    SELECT t2.`who` AS `who`, NULL AS `user`, t2.`_time` AS `__table_key2_0`
    FROM (
        SELECT *, coalesce(t1.`fields`.`user`, t1.`fields`.`who`) AS `who`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC
LIMIT 100
