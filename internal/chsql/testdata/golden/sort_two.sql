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
    ORDER BY (t1.`host` IS NULL) DESC, toFloat64OrNull(t1.`host`) ASC NULLS LAST, t1.`host` ASC, t1.`_time` DESC
    LIMIT 10000
) AS t2
ORDER BY (t2.`fields`.`bytes` IS NULL) ASC, toFloat64OrNull(toString(t2.`fields`.`bytes`)) DESC NULLS FIRST, toString(t2.`fields`.`bytes`) DESC, (t2.`host` IS NULL) DESC, toFloat64OrNull(t2.`host`) ASC NULLS LAST, t2.`host` ASC, t2.`_time` DESC
LIMIT 100
