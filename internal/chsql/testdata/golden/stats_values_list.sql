SELECT arraySort(groupUniqArray(CAST(if(t2.`fields`.`bytes` IS NULL, NULL, toString(t2.`fields`.`bytes`)), 'Nullable(String)'))) AS `values(bytes)`, arrayMap(__l -> __l.2, groupArraySortedIf(100)(tuple(t2.`__stats_pos1`, ifNull(CAST(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)), 'Nullable(String)'), '')), CAST(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)), 'Nullable(String)') IS NOT NULL)) AS `list(user)`, if(empty(sumMapIf([ifNull(if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)), '')], [toUInt64(1)], if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)) IS NOT NULL).1), NULL, arrayElement(arraySort((__k, __c, __p) -> (-toInt64(__c), __p), sumMapIf([ifNull(if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)), '')], [toUInt64(1)], if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)) IS NOT NULL).1, sumMapIf([ifNull(if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)), '')], [toUInt64(1)], if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)) IS NOT NULL).2, minMapIf([ifNull(if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)), '')], [toUInt64(t2.`__stats_pos1`)], if(t2.`fields`.`method` IS NULL, NULL, toString(t2.`fields`.`method`)) IS NOT NULL).2), 1)) AS `mode(method)`, ifNull(sum(toFloat64(toFloat64OrNull(toString(t2.`fields`.`bytes`))) * toFloat64(toFloat64OrNull(toString(t2.`fields`.`bytes`)))), 0) AS `sumsq(bytes)`, if(count(toFloat64OrNull(toString(t2.`fields`.`bytes`))) < 2, NULL, stddevSampStable(toFloat64OrNull(toString(t2.`fields`.`bytes`)))) AS `stdev(bytes)`, if(count(toFloat64OrNull(toString(t2.`fields`.`bytes`))) < 1, NULL, varPopStable(toFloat64OrNull(toString(t2.`fields`.`bytes`)))) AS `varp(bytes)`
FROM (
    SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC) AS `__stats_pos1`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
