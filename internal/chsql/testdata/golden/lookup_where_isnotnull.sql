SELECT * EXCEPT (`__table_key3_0`)
FROM (
    SELECT t3.`fields`.`user` AS `user`, t3.`name` AS `name`, t3.`_time` AS `__table_key3_0`
    FROM (
        SELECT *
        FROM (
            SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), `__o0` AS `name`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(toString(t1.`fields`.`user`), '') AS `__lk0`
                FROM `chsql_it`.`events` AS t1
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS j1
            LEFT ANY JOIN (
                SELECT `user` AS `__lk0`, 1 AS `__m`, `fullname` AS `__o0`
                FROM `chsql_it`.`lookup_users`
            ) AS l1 USING (`__lk0`)
            WHERE `__m` = 1
        ) AS t2
        WHERE and(isNotNull(t2.`name`), (if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)) != 'carol'))
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC
LIMIT 100
