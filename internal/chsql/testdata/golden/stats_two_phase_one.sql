SELECT `host`, countMerge(`__s1`) AS `count`, uniqExactMerge(`__s2`) AS `dc(user)`, avgMerge(`__s3`) AS `avg(bytes)`, maxMerge(`__s4`) - minMerge(`__s5`) AS `range(bytes)`, arraySort(groupUniqArrayMerge(`__s6`)) AS `values(user)`, if(argMaxMerge(`__s8`) AND toFloat64OrNull(argMaxMerge(`__s7`)) IS NOT NULL, CAST(toFloat64OrNull(argMaxMerge(`__s7`)), 'Dynamic'), CAST(argMaxMerge(`__s7`), 'Dynamic')) AS `first(user)`, quantileExactMerge(0.5)(`__s9`) AS `p50(bytes)`
FROM cluster('orvanel', view(
    SELECT t1.`host` AS `host`, countState() AS `__s1`, uniqExactState(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `__s2`, avgState(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `__s3`, maxState(toNullable(toFloat64OrNull(toString(t1.`fields`.`bytes`)))) AS `__s4`, minState(toNullable(toFloat64OrNull(toString(t1.`fields`.`bytes`)))) AS `__s5`, groupUniqArrayState(CAST(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)), 'Nullable(String)')) AS `__s6`, argMaxState(toNullable(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))), t1.`_time`) AS `__s7`, argMaxState(if(t1.`fields`.`user` IS NULL, NULL, dynamicType(t1.`fields`.`user`) IN ('Int64', 'UInt64', 'Float64')), t1.`_time`) AS `__s8`, quantileExactState(0.5)(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `__s9`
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
)) AS t2
GROUP BY `host`
ORDER BY `host`
