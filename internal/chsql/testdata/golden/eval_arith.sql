SELECT *
FROM (
    SELECT *, 1E5 AS `g`
    FROM (
        SELECT *, 007 AS `f`
        FROM (
            SELECT *, concat(ifNull('a', ''), ifNull(toString(1), '')) AS `e`
            FROM (
                SELECT *, (toFloat64OrNull('a') + 1) AS `d`
                FROM (
                    SELECT *, modulo(10, nullIf(0, 0)) AS `c`
                    FROM (
                        SELECT *, (10 / nullIf(0, 0)) AS `b`
                        FROM (
                            SELECT *, ((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000) + 60) AS `a`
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
            ) AS t5
        ) AS t6
    ) AS t7
) AS t8
ORDER BY t8.`_time` DESC
LIMIT 100
