SELECT * EXCEPT (`__reverse_pos1`, `__reverse_pos3`)
FROM (
    SELECT t5.`_time` AS `_time`, t5.`host` AS `host`, t5.`__reverse_pos1` AS `__reverse_pos1`, t5.`__reverse_pos3` AS `__reverse_pos3`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (ORDER BY t3.`__reverse_pos1` DESC) AS `__reverse_pos3`
            FROM (
                SELECT *
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__reverse_pos1`
                    FROM (
                        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                        FROM `chsql_it`.`events`
                        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                          AND (NOT startsWith(`index`, '_'))
                          AND NOT startsWith(`index`, '_')
                    ) AS t1
                ) AS t2
                ORDER BY t2.`__reverse_pos1` DESC
            ) AS t3
        ) AS t4
        ORDER BY t4.`__reverse_pos3` DESC
    ) AS t5
    ORDER BY t5.`__reverse_pos3` DESC
    LIMIT 3
) AS t6
ORDER BY t6.`__reverse_pos3` DESC
LIMIT 100
