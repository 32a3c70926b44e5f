SELECT * EXCEPT (`__tail_pos1`)
FROM (
    SELECT t3.`_time` AS `_time`, t3.`host` AS `host`, t3.`__tail_pos1` AS `__tail_pos1`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__tail_pos1`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
        ) AS t2
        ORDER BY t2.`__tail_pos1` DESC
        LIMIT 10
    ) AS t3
) AS t4
ORDER BY t4.`__tail_pos1` DESC
LIMIT 100
