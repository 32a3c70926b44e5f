SELECT *
FROM (
    SELECT *
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
    WHERE t1.`sourcetype` IS NOT NULL
    ORDER BY (t1.`fields`.`bytes` IS NULL) DESC, toFloat64OrNull(toString(t1.`fields`.`bytes`)) ASC NULLS LAST, toString(t1.`fields`.`bytes`) ASC, t1.`_time` DESC
    LIMIT 1 BY t1.`sourcetype`
) AS t2
ORDER BY (t2.`fields`.`bytes` IS NULL) DESC, toFloat64OrNull(toString(t2.`fields`.`bytes`)) ASC NULLS LAST, toString(t2.`fields`.`bytes`) ASC, t2.`_time` DESC
LIMIT 100
