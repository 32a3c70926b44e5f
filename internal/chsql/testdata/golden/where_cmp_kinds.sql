SELECT *
FROM (
    SELECT *
    FROM (
        SELECT *, (toFloat64OrNull(toString(t1.`fields`.`bytes`)) + 0) AS `n`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
    WHERE or((toString(t2.`n`) = '1200'), (toFloat64OrNull(t2.`host`) > 5), (toFloat64OrNull(toString(t2.`fields`.`status`)) = 5), ifNull((toFloat64OrNull(toString(t2.`fields`.`status`)) = toFloat64OrNull(toString(t2.`fields`.`bytes`))), (if(t2.`fields`.`status` IS NULL, NULL, toString(t2.`fields`.`status`)) = if(t2.`fields`.`bytes` IS NULL, NULL, toString(t2.`fields`.`bytes`)))), (t2.`host` = t2.`source`))
) AS t3
ORDER BY t3.`_time` DESC
LIMIT 100
