SELECT * EXCEPT (`__table_key3_0`)
FROM (
    SELECT t3.`id` AS `id`, t3.`ids` AS `ids`, t3.`_time` AS `__table_key3_0`
    FROM (
        SELECT *, if(match(t2.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayFilter(__v -> __v != '', arrayMap(__x -> decodeXMLComponent(arrayStringConcat(extractAllGroupsVertical(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')')[1])), arrayFilter(__x -> match(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')'), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<x(\\s[^>]*?)?(?:/>|>(.*?)</x\\s*>)')), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<items(\\s[^>]*?)?(?:/>|>(.*?)</items\\s*>)')), [('', t2.`_raw`)]))))))), CAST([], 'Array(String)')) AS `ids`
        FROM (
            SELECT *, if(match(t1.`_raw`, '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> decodeXMLComponent(arrayStringConcat(extractAllGroupsVertical(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')')[1])), arrayFilter(__x -> match(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')'), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<items(\\s[^>]*?)?(?:/>|>(.*?)</items\\s*>)')), [('', t1.`_raw`)]))))), 1), CAST(NULL, 'Nullable(String)')) AS `id`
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
ORDER BY t4.`__table_key3_0` DESC
LIMIT 100
