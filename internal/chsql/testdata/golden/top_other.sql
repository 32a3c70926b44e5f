SELECT * EXCEPT (`__top_rank`)
FROM (
    SELECT t5.`sourcetype` AS `sourcetype`, if(t5.`__top_rank` <= 2, t5.`status`, 'REST') AS `status`, sum(t5.`count`) AS `count`, sum(t5.`percent`) AS `percent`, min(t5.`__top_rank`) AS `__top_rank`
    FROM (
        SELECT *, row_number() OVER (PARTITION BY `sourcetype` ORDER BY `count` DESC, `__top_slot1_0`, `status`) AS `__top_rank`
        FROM (
            SELECT *, if(t3.`__top_num1_0` IS NULL, toInt64(2 * countIf(t3.`__top_num1_0` IS NOT NULL) OVER (PARTITION BY t3.`sourcetype` ORDER BY t3.`status` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)), toInt64(2 * rank() OVER (PARTITION BY t3.`sourcetype`, t3.`__top_num1_0` IS NULL ORDER BY t3.`__top_num1_0` ASC) - 1)) AS `__top_slot1_0`
            FROM (
                SELECT * REPLACE (max(t2.`__top_num1_0`) OVER (PARTITION BY t2.`status`) AS `__top_num1_0`)
                FROM (
                    SELECT t1.`sourcetype` AS `sourcetype`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`status`)], [dynamicType(CAST(t1.`fields`.`status`, 'Dynamic')) = 'Float64']), 1) AS `status`, toFloat64(count()) AS `count`, count() * 100 / sum(count()) OVER (PARTITION BY `sourcetype`) AS `percent`, maxIf(toFloat64OrNull(toString(t1.`fields`.`status`)), dynamicType(CAST(t1.`fields`.`status`, 'Dynamic')) IN ('Int64', 'UInt64', 'Float64')) AS `__top_num1_0`
                    FROM (
                        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                        FROM `chsql_it`.`events`
                        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                          AND (NOT startsWith(`index`, '_'))
                          AND NOT startsWith(`index`, '_')
                    ) AS t1
                    WHERE t1.`sourcetype` IS NOT NULL AND t1.`fields`.`status` IS NOT NULL
                    GROUP BY `sourcetype`, `status`
                ) AS t2
            ) AS t3
        ) AS t4
    ) AS t5
    GROUP BY `sourcetype`, `status`
) AS t6
ORDER BY t6.`sourcetype` ASC, t6.`__top_rank` ASC
