SELECT * REPLACE (coalesce(CAST(toFloat64(t2.`b`), 'Dynamic'), CAST('x', 'Dynamic')) AS `b`), 'x' AS `nosuch`
FROM (
    SELECT t1.`host` AS `host`, count() AS `count`, avg(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `b`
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
