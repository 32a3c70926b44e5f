SELECT * EXCEPT (`__table_key3_0`)
FROM (
    SELECT t3.`x` AS `x`, t3.`xs` AS `xs`, t3.`_time` AS `__table_key3_0`
    FROM (
        SELECT *, if(match(t2.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<id(\\s[^>]*?)?(?:/>|>(.*?)</id\\s*>)')), [('', t2.`_raw`)])))), arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', JSONExtractArrayRaw(t2.`_raw`, 'id')))) AS `xs`
        FROM (
            SELECT *, if(match(t1.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<id(\\s[^>]*?)?(?:/>|>(.*?)</id\\s*>)')), [('', t1.`_raw`)])))), 1), multiIf(JSONType(t1.`_raw`, 'id') = 'String', JSONExtractString(t1.`_raw`, 'id'), JSONType(t1.`_raw`, 'id') = 'Null', NULL, JSONExtractRaw(t1.`_raw`, 'id'))) AS `x`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND ((`index` = '_text') AND (lowerUTF8(`sourcetype`) = 'plain'))
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC
LIMIT 100
