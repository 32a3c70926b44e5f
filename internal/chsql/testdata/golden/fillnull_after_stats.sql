SELECT * EXCEPT (`__stats_num1_0`, `__stats_slot3_0`)
FROM (
    SELECT * REPLACE (if(t4.`host` IS NULL, '0', t4.`host`) AS `host`, coalesce(t4.`method`, CAST('0', 'Dynamic')) AS `method`, ifNull(t4.`count`, 0.) AS `count`, ifNull(t4.`last`, 0.) AS `last`, if(empty(t4.`users`), ['0'], t4.`users`) AS `users`)
    FROM (
        SELECT * REPLACE (coalesce(CAST(if(t3.`__stats_num1_0` IS NULL OR startsWith(t3.`method`, '-0'), NULL, toInt64OrNull(t3.`method`)), 'Dynamic'), CAST(t3.`__stats_num1_0`, 'Dynamic'), CAST(t3.`method`, 'Dynamic')) AS `method`), if(t3.`__stats_num1_0` IS NULL, toInt64(2 * countIf(t3.`__stats_num1_0` IS NOT NULL) OVER (ORDER BY t3.`method` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t3.`__stats_num1_0` IS NULL ORDER BY t3.`__stats_num1_0` ASC) - 1)) AS `__stats_slot3_0`
        FROM (
            SELECT * REPLACE (max(t2.`__stats_num1_0`) OVER (PARTITION BY t2.`method`) AS `__stats_num1_0`)
            FROM (
                SELECT t1.`host` AS `host`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`method`)], [dynamicType(CAST(t1.`fields`.`method`, 'Dynamic')) = 'Float64']), 1) AS `method`, maxIf(toFloat64OrNull(toString(t1.`fields`.`method`)), dynamicType(CAST(t1.`fields`.`method`, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64')) AS `__stats_num1_0`, toFloat64(count()) AS `count`, (max(toNullable((toFloat64(toUnixTimestamp64Milli(t1.`_indextime`)) / 1000))) + 0.) AS `last`, arraySort(groupUniqArray(CAST(if(t1.`fields`.`user` IS NULL, NULL, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1)), 'Nullable(String)'))) AS `users`
                FROM (
                    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                    FROM `chsql_it`.`events`
                    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                      AND (NOT startsWith(`index`, '_'))
                      AND NOT startsWith(`index`, '_')
                ) AS t1
                WHERE t1.`host` IS NOT NULL AND t1.`fields`.`method` IS NOT NULL
                GROUP BY `host`, `method`
                ORDER BY `host`, `method`
            ) AS t2
        ) AS t3
    ) AS t4
) AS t5
ORDER BY t5.`host` ASC, t5.`__stats_slot3_0` ASC, toString(t5.`method`) ASC
