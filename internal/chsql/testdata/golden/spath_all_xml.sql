SELECT * EXCEPT (`__spath_key1_1`, `__spath_key1_2`, `__spath_key1_3`, `__spath_key1_4`, `__spath_key1_5`, `__spath_doc2`, `__fields_key4_0`)
FROM (
    SELECT * EXCEPT (`_raw`, `_time`, `_indextime`, `source`, `host`, `index`), t4.`_time` AS `__fields_key4_0`
    FROM (
        SELECT * REPLACE (CAST(JSONMergePatch(toJSONString(t3.`fields`), t3.`__spath_doc2`), 'JSON') AS `fields`, multiIf(JSONType(t3.`__spath_doc2`, '_raw') = 'String', JSONExtractString(t3.`__spath_doc2`, '_raw'), JSONType(t3.`__spath_doc2`, '_raw') IN ('Int64', 'UInt64', 'Double', 'Bool'), JSONExtractRaw(t3.`__spath_doc2`, '_raw'), t3.`_raw`) AS `_raw`, multiIf(JSONType(t3.`__spath_doc2`, 'host') = 'String', JSONExtractString(t3.`__spath_doc2`, 'host'), JSONType(t3.`__spath_doc2`, 'host') IN ('Int64', 'UInt64', 'Double', 'Bool'), JSONExtractRaw(t3.`__spath_doc2`, 'host'), t3.`host`) AS `host`, multiIf(JSONType(t3.`__spath_doc2`, 'source') = 'String', JSONExtractString(t3.`__spath_doc2`, 'source'), JSONType(t3.`__spath_doc2`, 'source') IN ('Int64', 'UInt64', 'Double', 'Bool'), JSONExtractRaw(t3.`__spath_doc2`, 'source'), t3.`source`) AS `source`, multiIf(JSONType(t3.`__spath_doc2`, 'sourcetype') = 'String', JSONExtractString(t3.`__spath_doc2`, 'sourcetype'), JSONType(t3.`__spath_doc2`, 'sourcetype') IN ('Int64', 'UInt64', 'Double', 'Bool'), JSONExtractRaw(t3.`__spath_doc2`, 'sourcetype'), t3.`sourcetype`) AS `sourcetype`, multiIf(JSONType(t3.`__spath_doc2`, 'index') = 'String', JSONExtractString(t3.`__spath_doc2`, 'index'), JSONType(t3.`__spath_doc2`, 'index') IN ('Int64', 'UInt64', 'Double', 'Bool'), JSONExtractRaw(t3.`__spath_doc2`, 'index'), t3.`index`) AS `index`)
        FROM (
            SELECT *, multiIf(match(ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''), '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayMap(__pairs -> concat('{', arrayStringConcat(arrayMap(__k -> concat(toJSONString(__k), ':', if(countEqual(arrayMap(__p -> __p.1, __pairs), __k) = 1, toJSONString(arrayFirst(__p -> __p.1 = __k, __pairs).2), toJSONString(arrayMap(__p -> __p.2, arrayFilter(__p -> __p.1 = __k, __pairs))))), arrayDistinct(arrayMap(__p -> __p.1, __pairs))), ','), '}'), [if(match(ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''), '^\\s*<[A-Za-z_:?!](?s:.*)>\\s*$'), arrayFilter(__p -> __p.1 != '', arrayFold((__a, __t) -> multiIf(startsWith(__t, '<![CDATA['), (__a.1, arrayPushBack(__a.2, (arrayStringConcat(__a.1, '.'), substring(__t, 10, length(__t) - 12)))), startsWith(__t, '<?') OR startsWith(__t, '<!'), __a, startsWith(__t, '</'), (arrayPopBack(__a.1), __a.2), startsWith(__t, '<'), (if(endsWith(__t, '/>'), __a.1, arrayPushBack(__a.1, extract(__t, '^<([^\\s/>]+)'))), arrayConcat(__a.2, arrayMap(__m -> (concat(arrayStringConcat(arrayPushBack(__a.1, extract(__t, '^<([^\\s/>]+)')), '.'), '{@', __m[1], '}'), decodeXMLComponent(concat(__m[2], __m[3]))), extractAllGroupsVertical(__t, '\\s([A-Za-z_:][A-Za-z0-9_:.-]*)\\s*=\\s*(?:"([^"]*)"|\'([^\']*)\')')))), replaceRegexpAll(__t, '^\\s+|\\s+$', '') = '', __a, (__a.1, arrayPushBack(__a.2, (arrayStringConcat(__a.1, '.'), decodeXMLComponent(replaceRegexpAll(__t, '^\\s+|\\s+$', '')))))), extractAll(ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''), '<!\\[CDATA\\[(?s:.*?)\\]\\]>|<!--(?s:.*?)-->|<[^>]*>|[^<]+'), (CAST([], 'Array(String)'), CAST([], 'Array(Tuple(String, String))'))).2), CAST([], 'Array(Tuple(String, String))'))])[1], JSONType(ifNull(CAST(t2.`_raw`, 'Nullable(String)'), '')) = 'Object', ifNull(CAST(t2.`_raw`, 'Nullable(String)'), ''), '{}') AS `__spath_doc2`
            FROM (
                SELECT *, t1.`_raw` AS `__spath_key1_1`, t1.`host` AS `__spath_key1_2`, t1.`source` AS `__spath_key1_3`, t1.`sourcetype` AS `__spath_key1_4`, t1.`index` AS `__spath_key1_5`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_it`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                      AND ((`index` = '_text') AND (lower(`sourcetype`) = 'app_xml'))
                ) AS t1
            ) AS t2
        ) AS t3
        SETTINGS input_format_try_infer_dates = 0, input_format_try_infer_datetimes = 0
    ) AS t4
) AS t5
ORDER BY t5.`__fields_key4_0` DESC, t5.`__spath_key1_1` ASC, t5.`__spath_key1_2` ASC, t5.`__spath_key1_3` ASC, t5.`__spath_key1_4` ASC, t5.`__spath_key1_5` ASC
LIMIT 100
