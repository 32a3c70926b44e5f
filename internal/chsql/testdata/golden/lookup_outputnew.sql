SELECT * EXCEPT (`__table_key2_0`)
FROM (
    SELECT t2.`fields`.`user` AS `user`, t2.`level` AS `level`, t2.`_time` AS `__table_key2_0`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1 AND ifNull(if(j1.`fields`.`level` IS NULL, NULL, toString(j1.`fields`.`level`)), '') = '', CAST(`__o0`, 'Dynamic'), j1.`fields`.`level`) AS `level`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(toString(t1.`fields`.`user`), '') AS `__lk0`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS j1
        LEFT ANY JOIN (
            SELECT `user` AS `__lk0`, 1 AS `__m`, `level` AS `__o0`
            FROM `chsql_it`.`lookup_users`
        ) AS l1 USING (`__lk0`)
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC
LIMIT 100
