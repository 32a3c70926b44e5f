SELECT arraySort(groupUniqArray(if(t1.`fields`.`bytes` IS NULL, NULL, toString(t1.`fields`.`bytes`)))) AS `values(bytes)`, groupArray(100)(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `list(user)`, arrayElement(topK(1)(if(t1.`fields`.`method` IS NULL, NULL, toString(t1.`fields`.`method`))), 1) AS `mode(method)`, ifNull(sum(toFloat64OrNull(toString(t1.`fields`.`bytes`)) * toFloat64OrNull(toString(t1.`fields`.`bytes`))), 0) AS `sumsq(bytes)`, stddevSamp(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `stdev(bytes)`, varPop(toFloat64OrNull(toString(t1.`fields`.`bytes`))) AS `varp(bytes)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
