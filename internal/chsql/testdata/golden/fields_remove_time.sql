SELECT * EXCEPT (`__fields_key1_0`)
FROM (
    SELECT *
    FROM (
        SELECT * EXCEPT (`host`), coalesce(CAST(t2.`host`, 'Dynamic'), t2.`fields`.`h`) AS `h`
        FROM (
            SELECT * EXCEPT (`_time`), t1.`_time` AS `__fields_key1_0`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
        ) AS t2
    ) AS t3
    ORDER BY t3.`__fields_key1_0` DESC
    LIMIT 3
) AS t4
ORDER BY t4.`__fields_key1_0` DESC
LIMIT 100
