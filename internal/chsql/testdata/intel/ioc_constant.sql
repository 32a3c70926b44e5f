SELECT t17.`ioc_value` AS `ioc_value`, t17.`ioc_type` AS `ioc_type`, t17.`ioc_field` AS `ioc_field`, t17.`h_value` AS `h_value`, t17.`h_type` AS `h_type`, t17.`m_value` AS `m_value`
FROM (
    SELECT * EXCEPT (`__ioc`, `__iocf`), if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t16.`__ioc`)) AS `m_value`, if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t16.`__ioc`)) AS `m_type`, nullIf(t16.`__iocf`, '') AS `m_field`, if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t16.`__ioc`)) AS `m_feeds`, if(t16.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t16.`__ioc`))) AS `m_confidence`, if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t16.`__ioc`)) AS `m_threat`, if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t16.`__ioc`)) AS `m_tags`, if(t16.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t16.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `m_first_seen`, if(t16.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t16.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `m_last_seen`, if(t16.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t16.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `m_expires`, if(t16.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t16.`__ioc`)) AS `m_ref`
    FROM (
        SELECT * EXCEPT (`__iocm0`), [t15.`__iocm0`][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t15.`__iocm0`])] AS `__ioc`, ['m'][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t15.`__iocm0`])] AS `__iocf`
        FROM (
            SELECT * EXCEPT (`__iock0`, `__ioch0`), multiIf(t14.`__iock0` = '', toUInt64(0), (isIPv4String(t14.`__iock0`) OR isIPv6String(t14.`__iock0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t14.`__iock0`)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(t14.`__iock0`)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(t14.`__iock0`)), (isIPv4String(t14.`__ioch0`) OR isIPv6String(t14.`__ioch0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t14.`__ioch0`)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> substringIndex(t14.`__ioch0`, '.', -i), arrayReverse(range(2, countSubstrings(t14.`__ioch0`, '.') + if(t14.`__ioch0` = t14.`__iock0`, 1, 2)))))), toUInt64(0))) AS `__iocm0`
            FROM (
                SELECT *, if(position(t13.`__iock0`, '://') > 0, domain(t13.`__iock0`), substringIndex(t13.`__iock0`, '@', -1)) AS `__ioch0`
                FROM (
                    SELECT *, lowerUTF8(trimBoth(coalesce(t12.`m`, ''))) AS `__iock0`
                    FROM (
                        SELECT * EXCEPT (`__ioc`, `__iocf`), if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t11.`__ioc`)) AS `h_value`, if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t11.`__ioc`)) AS `h_type`, nullIf(t11.`__iocf`, '') AS `h_field`, if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t11.`__ioc`)) AS `h_feeds`, if(t11.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t11.`__ioc`))) AS `h_confidence`, if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t11.`__ioc`)) AS `h_threat`, if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t11.`__ioc`)) AS `h_tags`, if(t11.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t11.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `h_first_seen`, if(t11.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t11.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `h_last_seen`, if(t11.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t11.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `h_expires`, if(t11.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t11.`__ioc`)) AS `h_ref`
                        FROM (
                            SELECT * EXCEPT (`__iocm0`), [t10.`__iocm0`][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t10.`__iocm0`])] AS `__ioc`, ['h'][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t10.`__iocm0`])] AS `__iocf`
                            FROM (
                                SELECT * EXCEPT (`__iock0`, `__ioch0`), multiIf(t9.`__iock0` = '', toUInt64(0), (isIPv4String(t9.`__iock0`) OR isIPv6String(t9.`__iock0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t9.`__iock0`)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(t9.`__iock0`)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(t9.`__iock0`)), (isIPv4String(t9.`__ioch0`) OR isIPv6String(t9.`__ioch0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t9.`__ioch0`)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> substringIndex(t9.`__ioch0`, '.', -i), arrayReverse(range(2, countSubstrings(t9.`__ioch0`, '.') + if(t9.`__ioch0` = t9.`__iock0`, 1, 2)))))), toUInt64(0))) AS `__iocm0`
                                FROM (
                                    SELECT *, if(position(t8.`__iock0`, '://') > 0, domain(t8.`__iock0`), substringIndex(t8.`__iock0`, '@', -1)) AS `__ioch0`
                                    FROM (
                                        SELECT *, lowerUTF8(trimBoth(coalesce(t7.`h`, ''))) AS `__iock0`
                                        FROM (
                                            SELECT * EXCEPT (`__ioc`, `__iocf`), if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t6.`__ioc`)) AS `ioc_value`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t6.`__ioc`)) AS `ioc_type`, nullIf(t6.`__iocf`, '') AS `ioc_field`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t6.`__ioc`)) AS `ioc_feeds`, if(t6.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t6.`__ioc`))) AS `ioc_confidence`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t6.`__ioc`)) AS `ioc_threat`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t6.`__ioc`)) AS `ioc_tags`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_first_seen`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_last_seen`, if(t6.`__ioc` = 0, NULL, nullIf(formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC'), '1970-01-01T00:00:00Z')) AS `ioc_expires`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t6.`__ioc`)) AS `ioc_ref`
                                            FROM (
                                                SELECT * EXCEPT (`__iocm0`), [t5.`__iocm0`][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t5.`__iocm0`])] AS `__ioc`, ['u'][arrayFirstIndex(x -> x != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', x) NOT BETWEEN toDateTime(1) AND now()), [t5.`__iocm0`])] AS `__iocf`
                                                FROM (
                                                    SELECT * EXCEPT (`__iock0`, `__ioch0`), multiIf(t4.`__iock0` = '', toUInt64(0), (isIPv4String(t4.`__iock0`) OR isIPv6String(t4.`__iock0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t4.`__iock0`)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(t4.`__iock0`)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(t4.`__iock0`)), (isIPv4String(t4.`__ioch0`) OR isIPv6String(t4.`__ioch0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t4.`__ioch0`)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> substringIndex(t4.`__ioch0`, '.', -i), arrayReverse(range(2, countSubstrings(t4.`__ioch0`, '.') + if(t4.`__ioch0` = t4.`__iock0`, 1, 2)))))), toUInt64(0))) AS `__iocm0`
                                                    FROM (
                                                        SELECT *, if(position(t3.`__iock0`, '://') > 0, domain(t3.`__iock0`), substringIndex(t3.`__iock0`, '@', -1)) AS `__ioch0`
                                                        FROM (
                                                            SELECT *, lowerUTF8(trimBoth(coalesce(t2.`u`, ''))) AS `__iock0`
                                                            FROM (
                                                                SELECT *, '  http://BAD.example/x ' AS `u`, 'http://10.1.2.9/login' AS `h`, 'someone@Mail.Phish.Example' AS `m`
                                                                FROM (
                                                                    SELECT fromUnixTimestamp64Milli(1712534400000, 'UTC') AS `_time`
                                                                    FROM (SELECT arrayJoin(range(1)) AS `__row`)
                                                                ) AS t1
                                                            ) AS t2
                                                        ) AS t3
                                                    ) AS t4
                                                ) AS t5
                                            ) AS t6
                                        ) AS t7
                                    ) AS t8
                                ) AS t9
                            ) AS t10
                        ) AS t11
                    ) AS t12
                ) AS t13
            ) AS t14
        ) AS t15
    ) AS t16
) AS t17
