SELECT * EXCEPT (`__table_key1_0`)
FROM (
    SELECT t3.`user` AS `user`, t3.`fullname` AS `fullname`, t3.`__table_key1_0` AS `__table_key1_0`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1, `__o0`, NULL) AS `fullname`
        FROM (
            SELECT *, '' AS `__lk0`
            FROM (
                SELECT t1.`host` AS `host`, t1.`fields`.`user` AS `user`, t1.`fields`.`level` AS `level`, t1.`_time` AS `__table_key1_0`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_it`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND NOT startsWith(`index`, '_')
                ) AS t1
            ) AS t2
        ) AS j2
        LEFT ANY JOIN (
            SELECT `user` AS `__lk0`, 1 AS `__m`, `fullname` AS `__o0`
            FROM `chsql_it`.`lookup_users`
        ) AS l2 USING (`__lk0`)
    ) AS t3
) AS t4
ORDER BY t4.`__table_key1_0` DESC
LIMIT 100
