SELECT argMin(CAST(t3.`host`, 'Nullable(String)'), t3.`__stats_pos2`) AS `first(host)`, ifNull(sum(t3.`count`), 0) AS `sum(count)`
FROM (
    SELECT *, row_number() OVER (ORDER BY t2.`host` ASC) AS `__stats_pos2`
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
) AS t3
