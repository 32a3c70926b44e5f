SELECT * EXCEPT (`__fields_key1_0`, `__rename_key2_2`)
FROM (
    SELECT *
    FROM (
        SELECT * EXCEPT (`host`), coalesce(CAST(t3.`host`, 'Dynamic'), t3.`fields`.`h`) AS `h`
        FROM (
            SELECT *, t2.`host` AS `__rename_key2_2`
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
    ) AS t4
    ORDER BY t4.`__fields_key1_0` DESC, t4.`_raw` ASC, t4.`__rename_key2_2` ASC, t4.`source` ASC, t4.`sourcetype` ASC, t4.`index` ASC
    LIMIT 3
) AS t5
ORDER BY t5.`__fields_key1_0` DESC, t5.`_raw` ASC, t5.`__rename_key2_2` ASC, t5.`source` ASC, t5.`sourcetype` ASC, t5.`index` ASC
LIMIT 100
