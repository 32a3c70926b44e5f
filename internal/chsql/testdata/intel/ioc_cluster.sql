SELECT * EXCEPT (`__table_key6_0`, `__table_key6_1`, `__table_key6_2`, `__table_key6_3`, `__table_key6_4`, `__table_key6_5`)
FROM cluster('orvanel', view(
    SELECT *
    FROM (
        SELECT t6.`fields`.`n` AS `n`, t6.`ioc_value` AS `ioc_value`, t6.`_time` AS `__table_key6_0`, t6.`_raw` AS `__table_key6_1`, t6.`host` AS `__table_key6_2`, t6.`source` AS `__table_key6_3`, t6.`sourcetype` AS `__table_key6_4`, t6.`index` AS `__table_key6_5`
        FROM (
            SELECT * EXCEPT (`__ioc`, `__iocf`), if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t5.`__ioc`)) AS `ioc_value`, if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t5.`__ioc`)) AS `ioc_type`, nullIf(t5.`__iocf`, '') AS `ioc_field`, if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t5.`__ioc`)) AS `ioc_feeds`, if(t5.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t5.`__ioc`))) AS `ioc_confidence`, if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t5.`__ioc`)) AS `ioc_threat`, if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t5.`__ioc`)) AS `ioc_tags`, if(t5.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t5.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_first_seen`, if(t5.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t5.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_last_seen`, if(t5.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t5.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_expires`, if(t5.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t5.`__ioc`)) AS `ioc_ref`
            FROM (
                SELECT * EXCEPT (`__iocm`), t4.`__iocm`[arrayFirstIndex(x -> x != 0 AND (dictGetOrDefault('chsql_intel.intel_v1_ind', 'expires', x, toDateTime(0, 'UTC')) NOT BETWEEN toDateTime(1) AND now()), t4.`__iocm`)] AS `__ioc`, ['src_ip'][arrayFirstIndex(x -> x != 0 AND (dictGetOrDefault('chsql_intel.intel_v1_ind', 'expires', x, toDateTime(0, 'UTC')) NOT BETWEEN toDateTime(1) AND now()), t4.`__iocm`)] AS `__iocf`
                FROM (
                    SELECT * EXCEPT (`__iock`, `__ioch`), arrayMap((__k, __h) -> multiIf(__h = '', if(__k = '', toUInt64(0), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(__k), toUInt64(0))), (isIPv4String(__k) OR isIPv6String(__k)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(__k)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(__k)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(__k)), (isIPv4String(__h) OR isIPv6String(__h)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(__h)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> substringIndex(__h, '.', -i), arrayReverse(range(2, countSubstrings(__h, '.') + if(__h = __k, 1, 2)))))), toUInt64(0))), t3.`__iock`, t3.`__ioch`) AS `__iocm`
                    FROM (
                        SELECT *, arrayMap(__k -> if(position(__k, '://') > 0, domain(__k), substringIndex(__k, '@', -1)), t2.`__iock`) AS `__ioch`
                        FROM (
                            SELECT *, [arrayElement(arrayMap(__cu -> if(match(__cu, '[İΣ]'), arrayStringConcat(arrayMap(__cc -> transform(__cc, ['İ', 'Σ'], ['i', 'σ'], lowerUTF8(__cc)), extractAll(ifNull(__cu, ''), '(?s).|\\C'))), lowerUTF8(__cu)), [trimBoth(coalesce(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`src_ip`)], [dynamicType(CAST(t1.`fields`.`src_ip`, 'Dynamic')) = 'Float64']), 1), ''))]), 1)] AS `__iock`
                            FROM (
                                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                                FROM `chsql_intel`.`events`
                                WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                                  AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                                  AND (NOT startsWith(`index`, '_'))
                                  AND (`index` = 'intel')
                            ) AS t1
                        ) AS t2
                    ) AS t3
                ) AS t4
            ) AS t5
            WHERE t5.`__ioc` != 0
        ) AS t6
    ) AS t7
    ORDER BY t7.`__table_key6_0` DESC, t7.`__table_key6_1` ASC, t7.`__table_key6_2` ASC, t7.`__table_key6_3` ASC, t7.`__table_key6_4` ASC, t7.`__table_key6_5` ASC
    LIMIT 100
)) AS t8
ORDER BY t8.`__table_key6_0` DESC, t8.`__table_key6_1` ASC, t8.`__table_key6_2` ASC, t8.`__table_key6_3` ASC, t8.`__table_key6_4` ASC, t8.`__table_key6_5` ASC
LIMIT 100
