SELECT * EXCEPT (`__stats_num2_0`, `__stats_slot3_0`)
FROM (
    SELECT * REPLACE (coalesce(CAST(if(t3.`__stats_num2_0` IS NULL OR startsWith(t3.`level`, '-0'), NULL, toInt64OrNull(t3.`level`)), 'Dynamic'), CAST(t3.`__stats_num2_0`, 'Dynamic'), CAST(t3.`level`, 'Dynamic')) AS `level`), if(t3.`__stats_num2_0` IS NULL, toInt64(2 * countIf(t3.`__stats_num2_0` IS NOT NULL) OVER (ORDER BY t3.`level` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t3.`__stats_num2_0` IS NULL ORDER BY t3.`__stats_num2_0` ASC) - 1)) AS `__stats_slot3_0`
    FROM (
        SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`level`)], [dynamicType(CAST(t2.`level`, 'Dynamic')) = 'Float64']), 1) AS `level`, maxIf(toFloat64OrNull(toString(t2.`level`)), dynamicType(CAST(t2.`level`, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64')) AS `__stats_num2_0`, toFloat64(count()) AS `count`
        FROM (
            SELECT * EXCEPT (`__m`, `__lk0`, `__o0`), if(`__m` = 1 AND ifNull(if(j1.`fields`.`level` IS NULL, NULL, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(j1.`fields`.`level`)], [dynamicType(CAST(j1.`fields`.`level`, 'Dynamic')) = 'Float64']), 1)), '') = '', CAST(`__o0`, 'Dynamic'), j1.`fields`.`level`) AS `level`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1), '') AS `__lk0`
                FROM `chsql_it`.`events` AS t1
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS j1
            LEFT ANY JOIN (
                SELECT `user` AS `__lk0`, 1 AS `__m`, `level` AS `__o0`
                FROM `chsql_it`.`lookup_users`
            ) AS l1 USING (`__lk0`)
        ) AS t2
        WHERE t2.`level` IS NOT NULL
        GROUP BY `level`
        ORDER BY `level`
    ) AS t3
) AS t4
ORDER BY t4.`__stats_slot3_0` ASC, toString(t4.`level`) ASC
