SELECT * EXCEPT (`__table_key3_0`)
FROM (
    SELECT t3.`n` AS `n`, t3.`lead` AS `lead`, t3.`_time` AS `__table_key3_0`
    FROM (
        WITH extractGroups(toString(t2.`n`), '^(?P<lead>\\d)') AS __rex
        SELECT *, if(length(__rex) = 0, NULL, __rex[1]) AS `lead`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, lengthUTF8(t1.`_raw`) AS `n`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (`index` = '_text')
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC
LIMIT 100
