SELECT * EXCEPT (`__table_key6_0`)
FROM (
    SELECT t6.`u` AS `u`, t6.`n` AS `n`, t6.`o` AS `o`, t6.`z` AS `z`, t6.`none` AS `none`, t6.`_time` AS `__table_key6_0`
    FROM (
        SELECT *, if(match(t5.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<nosuch(\\s[^>]*?)?(?:/>|>(.*?)</nosuch\\s*>)')), [('', t5.`_raw`)])))), 1), multiIf(JSONType(t5.`_raw`, 'nosuch') = 'String', JSONExtractString(t5.`_raw`, 'nosuch'), JSONType(t5.`_raw`, 'nosuch') = 'Null', NULL, JSONExtractRaw(t5.`_raw`, 'nosuch'))) AS `none`
        FROM (
            SELECT *, if(match(t4.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<nul(\\s[^>]*?)?(?:/>|>(.*?)</nul\\s*>)')), [('', t4.`_raw`)])))), 1), multiIf(JSONType(t4.`_raw`, 'nul') = 'String', JSONExtractString(t4.`_raw`, 'nul'), JSONType(t4.`_raw`, 'nul') = 'Null', NULL, JSONExtractRaw(t4.`_raw`, 'nul'))) AS `z`
            FROM (
                SELECT *, if(match(t3.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<obj(\\s[^>]*?)?(?:/>|>(.*?)</obj\\s*>)')), [('', t3.`_raw`)])))), 1), multiIf(JSONType(t3.`_raw`, 'obj') = 'String', JSONExtractString(t3.`_raw`, 'obj'), JSONType(t3.`_raw`, 'obj') = 'Null', NULL, JSONExtractRaw(t3.`_raw`, 'obj'))) AS `o`
                FROM (
                    SELECT *, if(match(t2.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<n(\\s[^>]*?)?(?:/>|>(.*?)</n\\s*>)')), [('', t2.`_raw`)])))), 1), multiIf(JSONType(t2.`_raw`, 'n') = 'String', JSONExtractString(t2.`_raw`, 'n'), JSONType(t2.`_raw`, 'n') = 'Null', NULL, JSONExtractRaw(t2.`_raw`, 'n'))) AS `n`
                    FROM (
                        SELECT *, if(match(t1.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> multiIf(match(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$'), replaceRegexpOne(__x.2, '^\\s*<!\\[CDATA\\[((?s:.*))\\]\\]>\\s*$', '\\1'), position(__x.2, '<') > 0, replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''), decodeXMLComponent(replaceRegexpAll(__x.2, '^\\s+|\\s+$', ''))), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<user(\\s[^>]*?)?(?:/>|>(.*?)</user\\s*>)')), [('', t1.`_raw`)])))), 1), multiIf(JSONType(t1.`_raw`, 'user') = 'String', JSONExtractString(t1.`_raw`, 'user'), JSONType(t1.`_raw`, 'user') = 'Null', NULL, JSONExtractRaw(t1.`_raw`, 'user'))) AS `u`
                        FROM (
                            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                            FROM `chsql_it`.`events`
                            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                              AND ((`index` = '_text') AND (lowerUTF8(`sourcetype`) = 'app_json'))
                        ) AS t1
                    ) AS t2
                ) AS t3
            ) AS t4
        ) AS t5
    ) AS t6
) AS t7
ORDER BY t7.`__table_key6_0` DESC
LIMIT 100
