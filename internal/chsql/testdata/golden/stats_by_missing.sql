SELECT * EXCEPT (`__stats_num2_0`, `__stats_slot4_0`)
FROM (
    SELECT * REPLACE (coalesce(CAST(if(t4.`__stats_num2_0` IS NULL OR startsWith(t4.`nosuch`, '-0'), NULL, toInt64OrNull(t4.`nosuch`)), 'Dynamic'), CAST(t4.`__stats_num2_0`, 'Dynamic'), CAST(t4.`nosuch`, 'Dynamic')) AS `nosuch`), if(t4.`__stats_num2_0` IS NULL, toInt64(2 * countIf(t4.`__stats_num2_0` IS NOT NULL) OVER (ORDER BY t4.`nosuch` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t4.`__stats_num2_0` IS NULL ORDER BY t4.`__stats_num2_0` ASC) - 1)) AS `__stats_slot4_0`
    FROM (
        SELECT * REPLACE (max(t3.`__stats_num2_0`) OVER (PARTITION BY t3.`nosuch`) AS `__stats_num2_0`)
        FROM (
            SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t2.`fields`.`nosuch`)], [dynamicType(CAST(t2.`fields`.`nosuch`, 'Dynamic')) = 'Float64']), 1) AS `nosuch`, maxIf(toFloat64OrNull(toString(t2.`fields`.`nosuch`)), dynamicType(CAST(t2.`fields`.`nosuch`, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64')) AS `__stats_num2_0`, toFloat64(count()) AS `count`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 1. AS `a`
                FROM `chsql_it`.`events` AS t1
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t2
            WHERE t2.`fields`.`nosuch` IS NOT NULL
            GROUP BY `nosuch`
            ORDER BY `nosuch`
        ) AS t3
    ) AS t4
) AS t5
ORDER BY t5.`__stats_slot4_0` ASC, toString(t5.`nosuch`) ASC
