SELECT t3.`level` AS `level`, t3.`n` AS `n`, count() AS `count`
FROM (
    SELECT *, lengthUTF8(t2.`fullname`) AS `n`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`, `__o1`), `__o0` AS `level`, `__o1` AS `fullname`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(toString(t1.`fields`.`user`), '') AS `__lk0`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS j1
        LEFT ANY JOIN (
            SELECT `user` AS `__lk0`, 1 AS `__m`, `level` AS `__o0`, `fullname` AS `__o1`
            FROM `chsql_it`.`lookup_users`
        ) AS l1 USING (`__lk0`)
        WHERE `__m` = 1
    ) AS t2
) AS t3
WHERE t3.`level` IS NOT NULL AND t3.`n` IS NOT NULL
GROUP BY `level`, `n`
ORDER BY `level`, `n`
