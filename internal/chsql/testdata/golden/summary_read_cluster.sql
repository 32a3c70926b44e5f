SELECT `host`, toFloat64(countMerge(`__s1`)) AS `count`
FROM (
    SELECT `sm`.`host` AS `host`, `sm`.`__s1` AS `__s1`
    FROM `chsql_it`.`summary_build` AS `sm`
    WHERE `sm`.`_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC') AND `sm`.`_time` < fromUnixTimestamp64Milli(1704106800000, 'UTC')
    UNION ALL
    SELECT *
    FROM cluster('orvanel', view(
        SELECT t1.`host` AS `host`, countState() AS `__s1`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704106800000, 'UTC') AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
        WHERE t1.`host` IS NOT NULL
        GROUP BY `host`
    ))
) AS t2
GROUP BY `host`
ORDER BY `host`
