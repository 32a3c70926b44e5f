SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`)
FROM (
    SELECT t1.`_raw` AS `_raw`, t1.`host` AS `__table_key2_0`, t1.`_time` AS `__table_key2_1`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
    ORDER BY (t1.`host` IS NULL) ASC, toFloat64OrNull(t1.`host`) DESC NULLS FIRST, t1.`host` DESC, t1.`_time` DESC
    LIMIT 4
) AS t2
ORDER BY (t2.`__table_key2_0` IS NULL) ASC, toFloat64OrNull(t2.`__table_key2_0`) DESC NULLS FIRST, t2.`__table_key2_0` DESC, t2.`__table_key2_1` DESC
LIMIT 100
