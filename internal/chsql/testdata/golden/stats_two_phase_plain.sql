SELECT t1.`host` AS `host`, count() AS `count`, uniqExact(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `dc(user)`, avg(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `avg(bytes)`, max(toNullable(toFloat64OrNull(toString(t1.`fields`.`bytes`)))) - min(toNullable(toFloat64OrNull(toString(t1.`fields`.`bytes`)))) AS `range(bytes)`, arraySort(groupUniqArray(CAST(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)), 'Nullable(String)'))) AS `values(user)`, if(argMax(if(t1.`fields`.`user` IS NULL, NULL, dynamicType(t1.`fields`.`user`) IN ('Int64', 'UInt64', 'Float64')), t1.`_time`) AND toFloat64OrNull(argMax(toNullable(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))), t1.`_time`)) IS NOT NULL, CAST(toFloat64OrNull(argMax(toNullable(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))), t1.`_time`)), 'Dynamic'), CAST(argMax(toNullable(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))), t1.`_time`), 'Dynamic')) AS `first(user)`, quantileExact(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `p50(bytes)`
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
