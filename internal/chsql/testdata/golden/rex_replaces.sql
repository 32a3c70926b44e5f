SELECT * EXCEPT (`__table_key1_0`, `__table_key1_1`, `__table_key1_3`, `__table_key1_5`, `__rex_key2_2`)
FROM (
    WITH extractGroups(t3.`sourcetype`, '^(?P<host>[a-z]+)_') AS __rex
    SELECT * EXCEPT (`host`), if(length(__rex) = 0, NULL, __rex[1]) AS `host`
    FROM (
        SELECT *, t2.`host` AS `__rex_key2_2`
        FROM (
            SELECT t1.`host` AS `host`, t1.`sourcetype` AS `sourcetype`, t1.`_time` AS `__table_key1_0`, t1.`_raw` AS `__table_key1_1`, t1.`source` AS `__table_key1_3`, t1.`index` AS `__table_key1_5`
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
ORDER BY t4.`__table_key1_0` DESC, t4.`__table_key1_1` ASC, t4.`__rex_key2_2` ASC, t4.`__table_key1_3` ASC, t4.`sourcetype` ASC, t4.`__table_key1_5` ASC
LIMIT 100
