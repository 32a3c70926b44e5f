SELECT uniqExact(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `dc(user)`, arraySort(groupUniqArray(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)))) AS `values(user)`, arrayElement(topK(1)(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))), 1) AS `mode(user)`, argMax(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)), t1.`_time`) AS `first(user)`, argMin(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`)), t1.`_time`) AS `last(user)`, groupArray(100)(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `list(user)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
