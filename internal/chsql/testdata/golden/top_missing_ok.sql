SELECT * EXCEPT (`__top_num1_0`, `__top_slot1_0`)
FROM (
    SELECT * REPLACE (coalesce(CAST(if(t3.`__top_num1_0` IS NULL OR startsWith(t3.`method`, '-0'), NULL, toInt64OrNull(t3.`method`)), 'Dynamic'), CAST(t3.`__top_num1_0`, 'Dynamic'), CAST(t3.`method`, 'Dynamic')) AS `method`)
    FROM (
        SELECT *, if(t2.`__top_num1_0` IS NULL, toInt64(2 * countIf(t2.`__top_num1_0` IS NOT NULL) OVER (ORDER BY t2.`method` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t2.`__top_num1_0` IS NULL ORDER BY t2.`__top_num1_0` ASC) - 1)) AS `__top_slot1_0`
        FROM (
            SELECT arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`method`)], [dynamicType(CAST(t1.`fields`.`method`, 'Dynamic')) = 'Float64']), 1) AS `method`, toFloat64(count()) AS `count`, count() * 100 / sum(count()) OVER () AS `percent`, maxIf(toFloat64OrNull(toString(t1.`fields`.`method`)), dynamicType(CAST(t1.`fields`.`method`, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64')) AS `__top_num1_0`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
            WHERE t1.`fields`.`method` IS NOT NULL
            GROUP BY `method`
        ) AS t2
        ORDER BY `count` DESC, `__top_slot1_0`, `method`
        LIMIT 10
    ) AS t3
) AS t4
ORDER BY t4.`count` + 0. DESC, if(t4.`count` = 0, 1 / t4.`count` > 0, 0) DESC, t4.`__top_slot1_0` ASC, toString(t4.`method`) ASC
