SELECT *
FROM (
    SELECT if(t7.`fields`.`n` IS NULL, NULL, toString(t7.`fields`.`n`)) AS `n`, t7.`x_value` AS `x_value`, t7.`x_confidence` AS `x_confidence`, t7.`x_field` AS `x_field`
    FROM (
        SELECT * EXCEPT (`__ioc`, `__iocf`, `x_value`, `x_confidence`), if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'value', t6.`__ioc`)) AS `x_value`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'type', t6.`__ioc`)) AS `x_type`, nullIf(t6.`__iocf`, '') AS `x_field`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'feeds', t6.`__ioc`)) AS `x_feeds`, if(t6.`__ioc` = 0, NULL, toFloat64(dictGet('chsql_intel.intel_v1_ind', 'confidence', t6.`__ioc`))) AS `x_confidence`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'threat', t6.`__ioc`)) AS `x_threat`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'tags', t6.`__ioc`)) AS `x_tags`, if(t6.`__ioc` = 0 OR dictGet('chsql_intel.intel_v1_ind', 'first_seen', t6.`__ioc`) = toDateTime(0), NULL, formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'first_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC')) AS `x_first_seen`, if(t6.`__ioc` = 0 OR dictGet('chsql_intel.intel_v1_ind', 'last_seen', t6.`__ioc`) = toDateTime(0), NULL, formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'last_seen', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC')) AS `x_last_seen`, if(t6.`__ioc` = 0 OR dictGet('chsql_intel.intel_v1_ind', 'expires', t6.`__ioc`) = toDateTime(0), NULL, formatDateTime(dictGet('chsql_intel.intel_v1_ind', 'expires', t6.`__ioc`), '%Y-%m-%dT%H:%i:%SZ', 'UTC')) AS `x_expires`, if(t6.`__ioc` = 0, NULL, dictGet('chsql_intel.intel_v1_ind', 'ref', t6.`__ioc`)) AS `x_ref`
        FROM (
            SELECT * EXCEPT (`__iocm0`), multiIf(t5.`__iocm0` != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', t5.`__iocm0`) = toDateTime(0) OR dictGet('chsql_intel.intel_v1_ind', 'expires', t5.`__iocm0`) > now()), t5.`__iocm0`, toUInt64(0)) AS `__ioc`, multiIf(t5.`__iocm0` != 0 AND (dictGet('chsql_intel.intel_v1_ind', 'expires', t5.`__iocm0`) = toDateTime(0) OR dictGet('chsql_intel.intel_v1_ind', 'expires', t5.`__iocm0`) > now()), 'src_ip', '') AS `__iocf`
            FROM (
                SELECT * EXCEPT (`__iock0`, `__ioch0`), multiIf(t4.`__iock0` = '', toUInt64(0), (isIPv4String(t4.`__iock0`) OR isIPv6String(t4.`__iock0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t4.`__iock0`)), toUInt64(0)), dictHas('chsql_intel.intel_v1_val', tuple(t4.`__iock0`)), dictGet('chsql_intel.intel_v1_val', 'id', tuple(t4.`__iock0`)), (isIPv4String(t4.`__ioch0`) OR isIPv6String(t4.`__ioch0`)), dictGetOrDefault('chsql_intel.intel_v1_net', 'id', tuple(toIPv6OrDefault(t4.`__ioch0`)), toUInt64(0)), dictGetOrDefault('chsql_intel.intel_v1_val', 'id', tuple(arrayFirst(x -> dictHas('chsql_intel.intel_v1_val', tuple(x)), arrayMap(i -> arrayStringConcat(arraySlice(splitByChar('.', t4.`__ioch0`), i), '.'), range(1, length(splitByChar('.', t4.`__ioch0`)))))), toUInt64(0))) AS `__iocm0`
                FROM (
                    SELECT *, multiIf(position(t3.`__iock0`, '://') > 0, domain(t3.`__iock0`), position(t3.`__iock0`, '@') > 0, splitByChar('@', t3.`__iock0`)[-1], t3.`__iock0`) AS `__ioch0`
                    FROM (
                        SELECT *, lowerUTF8(trimBoth(coalesce(toString(t2.`fields`.`src_ip`), ''))) AS `__iock0`
                        FROM (
                            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 'old' AS `x_value`, 'high' AS `x_confidence`
                            FROM `chsql_intel`.`events` AS t1
                            WHERE `_time` >= fromUnixTimestamp64Milli(1709510400000, 'UTC')
                              AND `_time` < fromUnixTimestamp64Milli(1712534400000, 'UTC')
                              AND (NOT startsWith(`index`, '_'))
                              AND ((`index` = 'intel') AND (lowerUTF8(toString(`fields`.`n`)) = '1'))
                        ) AS t2
                    ) AS t3
                ) AS t4
            ) AS t5
        ) AS t6
    ) AS t7
) AS t8
LIMIT 100
