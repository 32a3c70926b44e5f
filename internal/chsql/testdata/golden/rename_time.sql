SELECT *
FROM (
    SELECT * EXCEPT (`_indextime`), 1. AS `_indextime`
    FROM (
        SELECT * EXCEPT (`_time`), t1.`_time` AS `t`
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
ORDER BY t3.`t` DESC, t3.`_raw` ASC, t3.`host` ASC, t3.`source` ASC, t3.`sourcetype` ASC, t3.`index` ASC
LIMIT 3
