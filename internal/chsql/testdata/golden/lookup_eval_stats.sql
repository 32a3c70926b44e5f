SELECT t3.`level` AS `level`, t3.`n` AS `n`, toFloat64(count()) AS `count`
FROM (
    SELECT *, toFloat64(lengthUTF8(t2.`fullname`)) AS `n`
    FROM (
        SELECT * EXCEPT (`__m`, `__lk0`, `__o0`, `__o1`), `__o0` AS `level`, `__o1` AS `fullname`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, coalesce(arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`user`)], [dynamicType(CAST(t1.`fields`.`user`, 'Dynamic')) = 'Float64']), 1), '') AS `__lk0`
            FROM `chsql_it`.`events` AS t1
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS j1
        LEFT ANY JOIN (
            SELECT `user` AS `__lk0`, 1 AS `__m`, `level` AS `__o0`, `fullname` AS `__o1`
            FROM `chsql_it`.`lookup_users`
        ) AS l1 USING (`__lk0`)
        WHERE `__m` = 1
    ) AS t2
) AS t3
WHERE t3.`level` IS NOT NULL AND t3.`n` IS NOT NULL
GROUP BY `level`, `n`
ORDER BY `level`, `n` + 0., if(`n` = 0, 1 / `n` > 0, 0)
