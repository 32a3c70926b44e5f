SELECT * EXCEPT (`__stats_num2_0`, `__stats_slot3_0`)
FROM (
    SELECT * REPLACE (coalesce(CAST(if(t3.`__stats_num2_0` IS NULL OR startsWith(t3.`nosuch`, '-0'), NULL, toInt64OrNull(t3.`nosuch`)), 'Dynamic'), CAST(t3.`__stats_num2_0`, 'Dynamic'), CAST(t3.`nosuch`, 'Dynamic')) AS `nosuch`), if(t3.`__stats_num2_0` IS NULL, toInt64(2 * countIf(t3.`__stats_num2_0` IS NOT NULL) OVER (ORDER BY t3.`nosuch` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t3.`__stats_num2_0` IS NULL ORDER BY t3.`__stats_num2_0` ASC) - 1)) AS `__stats_slot3_0`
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
ORDER BY t4.`__stats_slot3_0` ASC, toString(t4.`nosuch`) ASC
