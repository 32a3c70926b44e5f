SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`, `__table_key2_2`, `__table_key2_3`, `__table_key2_5`)
FROM (
    SELECT t2.`sourcetype` AS `sourcetype`, t2.`num` AS `num`, t2.`word` AS `word`, t2.`_time` AS `__table_key2_0`, t2.`_raw` AS `__table_key2_1`, t2.`host` AS `__table_key2_2`, t2.`source` AS `__table_key2_3`, t2.`index` AS `__table_key2_5`
    FROM (
        WITH extractGroups(t1.`_raw`, 'id=(?P<num>\\d+)-(?P<word>\\w+)') AS __rex
        SELECT *, if(length(__rex) = 0, NULL, __rex[1]) AS `num`, if(length(__rex) = 0, NULL, __rex[2]) AS `word`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND ((`index` = '_text') AND (lower(`sourcetype`) = 'plain'))
        ) AS t1
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC, t3.`__table_key2_1` ASC, t3.`__table_key2_2` ASC, t3.`__table_key2_3` ASC, t3.`sourcetype` ASC, t3.`__table_key2_5` ASC
LIMIT 100
