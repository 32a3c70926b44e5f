SELECT t3.`bytes` AS `bytes`, if(t3.`sourcetype` IS NULL, 'NULL', t3.`sourcetype`) AS `sourcetype`, count() AS `count`
FROM (
    SELECT *, floor(toFloat64OrNull(toString(t2.`fields`.`bytes`)) / pow(10, arrayFirst(__k -> floor(t2.`__bins_hi1` / pow(10, __k)) - floor(t2.`__bins_lo1` / pow(10, __k)) + 1 <= 10, arrayMap(__i -> toInt64(__i) - 12, range(40))))) * pow(10, arrayFirst(__k -> floor(t2.`__bins_hi1` / pow(10, __k)) - floor(t2.`__bins_lo1` / pow(10, __k)) + 1 <= 10, arrayMap(__i -> toInt64(__i) - 12, range(40)))) AS `bytes`
    FROM (
        SELECT *, min(toFloat64OrNull(toString(t1.`fields`.`bytes`))) OVER () AS `__bins_lo1`, max(toFloat64OrNull(toString(t1.`fields`.`bytes`))) OVER () AS `__bins_hi1`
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
WHERE t3.`bytes` IS NOT NULL
GROUP BY `bytes`, `sourcetype`
ORDER BY `bytes`, `sourcetype`
