SELECT * EXCEPT (`__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`m` AS `m`, t3.`second` AS `second`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT *, if(match('', '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arraySlice([('', '')], 1, 1))), 1), multiIf(JSONType(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')) = 'String', JSONExtractString(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')), JSONType(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')) = 'Null', NULL, JSONExtractRaw(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')))) AS `second`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString(';', assumeNotNull(__s))), ['[1;2]']), 1) AS `m`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND ((`index` = '_text') AND (lower(`sourcetype`) = 'plain'))
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
