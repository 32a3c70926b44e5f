SELECT t4.`field` AS `field`, sum(t4.`__fs_e`) AS `count`, count() AS `distinct_count`, 1 AS `is_exact`, max(t4.`__fs_x`) AS `max`, any(t4.`__fs_mean`) AS `mean`, min(t4.`__fs_x`) AS `min`, sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) AS `numeric_count`, if(sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) < 2, NULL, sqrt(sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c` * pow(t4.`__fs_x` - t4.`__fs_mean`, 2))) / (sum(if(t4.`__fs_x` IS NULL, 0, t4.`__fs_c`)) - 1))) AS `stdev`, concat('[', arrayStringConcat(arrayMap(__t -> concat('{"value":', replaceAll(toJSONString(__t.2), '\\/', '/'), ',"count":', toString(-__t.1), '}'), arraySort(groupArraySorted(100)((-toInt64(t4.`__fs_c`), t4.`value`)))), ','), ']') AS `values`
FROM (
    SELECT *, toFloat64OrNull(t3.`value`) AS `__fs_x`, sum(t3.`__fs_c` * toFloat64OrNull(t3.`value`)) OVER (PARTITION BY t3.`field`) / nullIf(sum(if(toFloat64OrNull(t3.`value`) IS NULL, 0, t3.`__fs_c`)) OVER (PARTITION BY t3.`field`), 0) AS `__fs_mean`
    FROM (
        SELECT __fs.1 AS `field`, __fs_v AS `value`, count() AS `__fs_c`, countIf(__fs_i = 1) AS `__fs_e`
        FROM (
            SELECT *, splitByString(',', '1,3') AS `v`, 'x' AS `w`
            FROM (
                SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                FROM (SELECT number AS `__row` FROM numbers(1))
            ) AS t1
        ) AS t2
        ARRAY JOIN [('_time', if(t2.`_time` IS NULL, CAST([], 'Array(String)'), [toString(toFloat64(toUnixTimestamp64Milli(t2.`_time`)) / 1000)])), ('v', arrayMap(__v -> toString(__v), t2.`v`)), ('w', if(t2.`w` IS NULL, CAST([], 'Array(String)'), [t2.`w`]))] AS __fs
        ARRAY JOIN __fs.2 AS __fs_v, arrayEnumerate(__fs.2) AS __fs_i
        GROUP BY `field`, `value`
    ) AS t3
) AS t4
GROUP BY t4.`field`
ORDER BY `field`
