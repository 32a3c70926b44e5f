SELECT * EXCEPT (`__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`id` AS `id`, t3.`ids` AS `ids`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT *, if(match(ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''), '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayFilter(__v -> __v != '', arrayMap(__x -> decodeXMLComponent(arrayStringConcat(extractAllGroupsVertical(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')')[1])), arrayFilter(__x -> match(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')'), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<x(\\s[^>]*?)?(?:/>|>(.*?)</x\\s*>)')), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<items(\\s[^>]*?)?(?:/>|>(.*?)</items\\s*>)')), [('', ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''))]))))))), CAST([], 'Array(String)')) AS `ids`
        FROM (
            SELECT *, if(match(ifNull(CAST(t1.`_raw`, 'Nullable(String)'), ''), '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayElementOrNull(arrayFilter(__v -> __v != '', arrayMap(__x -> decodeXMLComponent(arrayStringConcat(extractAllGroupsVertical(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')')[1])), arrayFilter(__x -> match(__x.1, '\\sid\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')'), arrayFlatten(arrayMap(__x -> arrayMap(__g -> (__g[1], __g[2]), extractAllGroupsVertical(__x.2, '(?s)<items(\\s[^>]*?)?(?:/>|>(.*?)</items\\s*>)')), [('', ifNull(CAST(t1.`_raw`, 'Nullable(String)'), ''))]))))), 1), CAST(NULL, 'Nullable(String)')) AS `id`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND ((`index` = '_text') AND (lower(`sourcetype`) = 'app_json'))
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
