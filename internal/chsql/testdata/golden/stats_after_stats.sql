SELECT argMin(CAST(t3.`host`, 'Nullable(String)'), t3.`__stats_pos2`) AS `first(host)`, arrayElement(arrayMap((__s, __c, __f) -> if(length(__s) = 2 AND __s[1] = __c AND __c > 0, toFloat64(__s[2]) / pow(2, 52), __f), [sumForEach(arrayElement(arrayMap(__v -> arrayElement(arrayMap(__e -> [toInt256(__e), toInt256(if(__e, assumeNotNull(toFloat64(__v)), 0.) * 4503599627370496)], [ifNull(abs(toFloat64(__v)) < 4611686018427387904 AND toFloat64(__v) * 4503599627370496 = trunc(toFloat64(__v) * 4503599627370496), 0)]), 1), [CAST(t3.`count` AS Nullable(Float64))]), 1))], [count(t3.`count`)], [ifNull(sum(t3.`count`), 0)]), 1) AS `sum(count)`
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
