SELECT *
FROM cluster('two', view(
    SELECT *
    FROM (
        SELECT *
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND hasToken(lower(`_raw`), 'error')
              AND NOT startsWith(`index`, '_')
        ) AS t1
        WHERE hasToken(lower(t1.`_raw`), 'warn')
    ) AS t2
    ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC
    LIMIT 100
)) AS t3
ORDER BY t3.`_time` DESC, t3.`_raw` ASC, t3.`host` ASC, t3.`source` ASC, t3.`sourcetype` ASC, t3.`index` ASC
LIMIT 100
