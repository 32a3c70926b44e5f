SELECT * EXCEPT (`__table_key2_0`, `__table_key2_1`)
FROM (
    SELECT *
    FROM (
        SELECT t2.`_raw` AS `_raw`, t2.`host` AS `__table_key2_0`, t2.`_time` AS `__table_key2_1`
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
            ORDER BY toFloat64OrNull(t1.`host`) DESC NULLS LAST, t1.`host` DESC, t1.`_time` DESC
            LIMIT 10000
        ) AS t2
    ) AS t3
    ORDER BY toFloat64OrNull(t3.`__table_key2_0`) DESC NULLS LAST, t3.`__table_key2_0` DESC, t3.`__table_key2_1` DESC
    LIMIT 4
) AS t4
ORDER BY toFloat64OrNull(t4.`__table_key2_0`) DESC NULLS LAST, t4.`__table_key2_0` DESC, t4.`__table_key2_1` DESC
LIMIT 100
