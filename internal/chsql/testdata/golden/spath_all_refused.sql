SELECT * EXCEPT (`__table_key1_0`, `__table_key1_2`, `__table_key1_3`, `__table_key1_4`, `__table_key1_5`)
FROM (
    SELECT t1.`_raw` AS `_raw`, t1.`_time` AS `__table_key1_0`, t1.`host` AS `__table_key1_2`, t1.`source` AS `__table_key1_3`, t1.`sourcetype` AS `__table_key1_4`, t1.`index` AS `__table_key1_5`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (`index` = '_text')
    ) AS t1
) AS t2
ORDER BY t2.`__table_key1_0` DESC, t2.`_raw` ASC, t2.`__table_key1_2` ASC, t2.`__table_key1_3` ASC, t2.`__table_key1_4` ASC, t2.`__table_key1_5` ASC
LIMIT 100
