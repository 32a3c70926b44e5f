SELECT t3.`field` AS `field`, sum(t3.`__fs_e`) AS `count`, count() AS `distinct_count`, 1 AS `is_exact`, max(t3.`__fs_x`) AS `max`, any(t3.`__fs_mean`) AS `mean`, min(t3.`__fs_x`) AS `min`, sum(if(t3.`__fs_x` IS NULL, 0, t3.`__fs_c`)) AS `numeric_count`, if(sum(if(t3.`__fs_x` IS NULL, 0, t3.`__fs_c`)) < 2, NULL, sqrt(sum(if(t3.`__fs_x` IS NULL, 0, t3.`__fs_c` * pow(t3.`__fs_x` - t3.`__fs_mean`, 2))) / (sum(if(t3.`__fs_x` IS NULL, 0, t3.`__fs_c`)) - 1))) AS `stdev`, concat('[', arrayStringConcat(arrayMap(__t -> concat('{"value":', replaceAll(toJSONString(__t.2), '\\/', '/'), ',"count":', toString(-__t.1), '}'), arraySort(groupArray((-toInt64(t3.`__fs_c`), t3.`value`)))), ','), ']') AS `values`
FROM (
    SELECT *, toFloat64OrNull(t2.`value`) AS `__fs_x`, sum(t2.`__fs_c` * toFloat64OrNull(t2.`value`)) OVER (PARTITION BY t2.`field`) / nullIf(sum(if(toFloat64OrNull(t2.`value`) IS NULL, 0, t2.`__fs_c`)) OVER (PARTITION BY t2.`field`), 0) AS `__fs_mean`
    FROM (
        SELECT __fs.1 AS `field`, __fs_v AS `value`, count() AS `__fs_c`, countIf(__fs_i = 1) AS `__fs_e`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
        ARRAY JOIN [('user', arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`user`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`user`), '')), [ifNull(toJSONString(t1.`fields`.`user`), '')])))), ('status', arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`status`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`status`), '')), [ifNull(toJSONString(t1.`fields`.`status`), '')])))), ('bytes', arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`bytes`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`bytes`), '')), [ifNull(toJSONString(t1.`fields`.`bytes`), '')])))), ('nosuch', arrayMap(__j -> if(JSONType(__j) = 'String', JSONExtractString(__j), __j), arrayFilter(__j -> JSONType(__j) != 'Null', if(JSONType(ifNull(toJSONString(t1.`fields`.`nosuch`), '')) = 'Array', JSONExtractArrayRaw(ifNull(toJSONString(t1.`fields`.`nosuch`), '')), [ifNull(toJSONString(t1.`fields`.`nosuch`), '')]))))] AS __fs
        ARRAY JOIN __fs.2 AS __fs_v, arrayEnumerate(__fs.2) AS __fs_i
        GROUP BY `field`, `value`
    ) AS t2
) AS t3
GROUP BY t3.`field`
ORDER BY `field`
