SELECT *
FROM (
    SELECT * EXCEPT (`__head_stop`, `__head_stops`, `__head_pos`)
    FROM (
        SELECT *, toUInt8(not(ifNull((toFloat64OrNull(toString(t1.`fields`.`bytes`)) < 1000), 0))) AS `__head_stop`, sum(toUInt8(not(ifNull((toFloat64OrNull(toString(t1.`fields`.`bytes`)) < 1000), 0)))) OVER (ORDER BY t1.`_time` DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS `__head_stops`, row_number() OVER (ORDER BY t1.`_time` DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS `__head_pos`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
    WHERE t2.`__head_stops` = 0
    ORDER BY t2.`__head_pos` ASC
) AS t3
ORDER BY t3.`_time` DESC
LIMIT 100
