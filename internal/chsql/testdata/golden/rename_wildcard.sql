SELECT * EXCEPT (`__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT NULL AS `a1`, NULL AS `a2`, t3.`b1` AS `b1`, t3.`b2` AS `b2`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT * EXCEPT (`a1`, `a2`, `b1`), coalesce(t2.`a1`, t2.`b1`) AS `b1`, coalesce(CAST(toFloat64(t2.`a2`), 'Dynamic'), t2.`fields`.`b2`) AS `b2`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 1. AS `a1`, 2. AS `a2`, 3. AS `b1`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
