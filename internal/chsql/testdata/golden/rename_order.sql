SELECT * EXCEPT (`count`), t3.`count` AS `total`
FROM (
    SELECT *
    FROM (
        SELECT t1.`host` AS `host`, toFloat64(count()) AS `count`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
        WHERE t1.`host` IS NOT NULL
        GROUP BY `host`
        ORDER BY `host`
    ) AS t2
    ORDER BY t2.`count` + 0. DESC NULLS LAST, t2.`host` ASC
    LIMIT 10000
) AS t3
