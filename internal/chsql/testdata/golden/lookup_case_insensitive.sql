SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`, `__table_key2_3`, `__table_key2_4`, `__table_key2_5`)
FROM (
    SELECT t2.`host` AS `host`, t2.`team` AS `team`, t2.`_time` AS `__table_key2_0`, t2.`_raw` AS `__table_key2_1`, t2.`source` AS `__table_key2_3`, t2.`sourcetype` AS `__table_key2_4`, t2.`index` AS `__table_key2_5`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1, `__o0`, NULL) AS `team`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, arrayElement(arrayMap(__cu -> if(match(__cu, '[İΣ]'), arrayStringConcat(arrayMap(__cc -> transform(__cc, ['İ', 'Σ'], ['i', 'σ'], lowerUTF8(__cc)), extractAll(ifNull(__cu, ''), '(?s).|\\C'))), lowerUTF8(__cu)), [coalesce(t1.`host`, '')]), 1) AS `__lk0`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS j1
        LEFT ANY JOIN (
            SELECT arrayElement(arrayMap(__cu -> if(match(__cu, '[İΣ]'), arrayStringConcat(arrayMap(__cc -> transform(__cc, ['İ', 'Σ'], ['i', 'σ'], lowerUTF8(__cc)), extractAll(ifNull(__cu, ''), '(?s).|\\C'))), lowerUTF8(__cu)), [`host`]), 1) AS `__lk0`, 1 AS `__m`, `owner` AS `__o0`
            FROM `chsql_it`.`lookup_hosts`
        ) AS l1 USING (`__lk0`)
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC, t3.`__table_key2_1` ASC, t3.`host` ASC, t3.`__table_key2_3` ASC, t3.`__table_key2_4` ASC, t3.`__table_key2_5` ASC
LIMIT 100
