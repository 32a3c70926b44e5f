SELECT * EXCEPT (`__delta_pos1`)
FROM (
    SELECT t3.`_time` AS `_time`, t3.`fields`.`bytes` AS `bytes`, t3.`d` AS `d`, t3.`__delta_pos1` AS `__delta_pos1`
    FROM (
        SELECT *, (toNullable(toFloat64(toFloat64OrNull(toString(t2.`fields`.`bytes`)))) - lagInFrame(toNullable(toFloat64(toFloat64OrNull(toString(t2.`fields`.`bytes`)))), 2, NULL) OVER (PARTITION BY isNull(toNullable(toFloat64(toFloat64OrNull(toString(t2.`fields`.`bytes`))))) ORDER BY t2.`__delta_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING)) AS `d`
        FROM (
            SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC) AS `__delta_pos1`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
        ) AS t2
        ORDER BY t2.`_time` DESC, t2.`__delta_pos1` ASC
    ) AS t3
) AS t4
ORDER BY t4.`_time` DESC, t4.`__delta_pos1` ASC
LIMIT 100
