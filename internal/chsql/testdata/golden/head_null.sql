SELECT *
FROM (
    SELECT * EXCEPT (`__head_stop`, `__head_stops`, `__head_pos`)
    FROM (
        SELECT *, toUInt8(not(ifNull((if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)) != 'x'), 1))) AS `__head_stop`, sum(toUInt8(not(ifNull((if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)) != 'x'), 1)))) OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS `__head_stops`, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS `__head_pos`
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
    LIMIT 4
) AS t3
ORDER BY t3.`_time` DESC, t3.`_raw` ASC, t3.`host` ASC, t3.`source` ASC, t3.`sourcetype` ASC, t3.`index` ASC
LIMIT 100
