SELECT * EXCEPT (`__rex_key1_1`, `__table_key3_0`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`_raw` AS `_raw`, t3.`__rex_key1_1` AS `__rex_key1_1`, t3.`_time` AS `__table_key3_0`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT * EXCEPT (`_raw`), if(t2.`_raw` IS NULL, NULL, replaceRegexpOne(t2.`_raw`, 'id=(\\d+)', 'ID:\\1')) AS `_raw`
        FROM (
            SELECT *, t1.`_raw` AS `__rex_key1_1`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND ((`index` = '_text') AND (lower(`sourcetype`) = 'plain'))
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__rex_key1_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
