SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`, `__table_key2_2`, `__table_key2_3`, `__table_key2_4`, `__table_key2_5`)
FROM (
    SELECT t2.`who` AS `who`, NULL AS `user`, t2.`_time` AS `__table_key2_0`, t2.`_raw` AS `__table_key2_1`, t2.`host` AS `__table_key2_2`, t2.`source` AS `__table_key2_3`, t2.`sourcetype` AS `__table_key2_4`, t2.`index` AS `__table_key2_5`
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
ORDER BY t3.`__table_key2_0` DESC, t3.`__table_key2_1` ASC, t3.`__table_key2_2` ASC, t3.`__table_key2_3` ASC, t3.`__table_key2_4` ASC, t3.`__table_key2_5` ASC
LIMIT 100
