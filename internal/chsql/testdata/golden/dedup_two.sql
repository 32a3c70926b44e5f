SELECT *
FROM (
    SELECT *
    FROM cluster('two', view(
        SELECT *
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
        WHERE t1.`host` IS NOT NULL
        ORDER BY t1.`_time` DESC
        LIMIT 1 BY t1.`host`
    )) AS t2
    WHERE t2.`host` IS NOT NULL
    ORDER BY t2.`_time` DESC
    LIMIT 1 BY t2.`host`
) AS t3
ORDER BY (t3.`host` IS NULL) DESC, toFloat64OrNull(t3.`host`) ASC NULLS LAST, t3.`host` ASC, t3.`_time` DESC
LIMIT 3
