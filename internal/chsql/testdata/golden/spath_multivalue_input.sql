SELECT * EXCEPT (`__table_key3_0`)
FROM (
    SELECT t3.`m` AS `m`, t3.`second` AS `second`, t3.`_time` AS `__table_key3_0`
    FROM (
        SELECT *, if(match('', '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arraySlice([('', '')], 1, 1))), 1), multiIf(JSONType(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')) = 'String', JSONExtractString(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')), JSONType(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')) = 'Null', NULL, JSONExtractRaw(if(length(JSONExtractArrayRaw('')) > 1, JSONExtractArrayRaw('')[2], 'null')))) AS `second`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, splitByString(';', '[1;2]') AS `m`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND ((`index` = '_text') AND (lowerUTF8(`sourcetype`) = 'plain'))
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC
LIMIT 100
