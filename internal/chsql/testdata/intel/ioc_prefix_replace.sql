SELECT * EXCEPT (`__table_key7_0`)
FROM (
    SELECT t7.`fields`.`n` AS `n`, t7.`x_value` AS `x_value`, t7.`x_confidence` AS `x_confidence`, t7.`x_field` AS `x_field`, t7.`_time` AS `__table_key7_0`
    FROM (
        SELECT * EXCEPT (`__ioc`, `__iocf`, `x_value`, `x_confidence`), if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t6.`__ioc`)) AS `x_value`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t6.`__ioc`)) AS `x_type`, nullIf(t6.`__iocf`, '') AS `x_field`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t6.`__ioc`)) AS `x_feeds`, if(t6.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t6.`__ioc`))) AS `x_confidence`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t6.`__ioc`)) AS `x_threat`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t6.`__ioc`)) AS `x_tags`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `x_first_seen`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `x_last_seen`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `x_expires`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t6.`__ioc`)) AS `x_ref`
        FROM (
            SELECT * EXCEPT (`__iocm`), t5.`__iocm`[arrayFirstIndex(x -> x != 0 AND (dictGetOrDefault('chsql_intel.intel_v1_ind', 'expires', x, toDateTime(0, 'UTC')) NOT BETWEEN toDateTime(1) AND now()), t5.`__iocm`)] AS `__ioc`, ['src_ip'][arrayFirstIndex(x -> x != 0 AND (dictGetOrDefault('chsql_intel.intel_v1_ind', 'expires', x, toDateTime(0, 'UTC')) NOT BETWEEN toDateTime(1) AND now()), t5.`__iocm`)] AS `__iocf`
            FROM (
                SELECT * EXCEPT (`__iock`, `__ioch`), arrayMap((__k, __h) -> multiIf(__h = '', if(__k = '', toUInt64(0), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(__k), toUInt64(0))), (isIPv4String(__k) OR isIPv6String(__k)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(__k)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(__k)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(__k)), (isIPv4String(__h) OR isIPv6String(__h)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(__h)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> substringIndex(__h, '.', -i), arrayReverse(range(2, countSubstrings(__h, '.') + if(__h = __k, 1, 2)))))), toUInt64(0))), t4.`__iock`, t4.`__ioch`) AS `__iocm`
                FROM (
                    SELECT *, arrayMap(__k -> if(position(__k, '://') > 0, domain(__k), substringIndex(__k, '@', -1)), t3.`__iock`) AS `__ioch`
                    FROM (
                        SELECT *, [lowerUTF8(trimBoth(coalesce(arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [t2.`fields`.`src_ip`]), 1), '')))] AS `__iock`
                        FROM (
                            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 'old' AS `x_value`, 'high' AS `x_confidence`
                            FROM `chsql_intel`.`events` AS t1
                            WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                              AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                              AND (NOT startsWith(`index`, '_'))
                              AND ((`index` = 'intel') AND (lowerUTF8(arrayElement(arrayMap(__v -> if(dynamicType(CAST(__v, 'Dynamic')) = 'Float64', arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(__v)]), 1), toString(__v)), [`fields`.`n`]), 1)) = '1'))
                        ) AS t2
                    ) AS t3
                ) AS t4
            ) AS t5
        ) AS t6
    ) AS t7
) AS t8
ORDER BY t8.`__table_key7_0` DESC
LIMIT 100
