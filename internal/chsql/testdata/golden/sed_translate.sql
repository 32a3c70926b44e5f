SELECT * EXCEPT (`__rex_key1_4`, `__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_5`)
FROM (
    SELECT t3.`sourcetype` AS `sourcetype`, t3.`__rex_key1_4` AS `__rex_key1_4`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT * EXCEPT (`sourcetype`), if(t2.`sourcetype` IS NULL, NULL, translateUTF8(t2.`sourcetype`, 'apx', 'APX')) AS `sourcetype`
        FROM (
            SELECT *, t1.`sourcetype` AS `__rex_key1_4`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (`index` = '_text')
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__rex_key1_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
