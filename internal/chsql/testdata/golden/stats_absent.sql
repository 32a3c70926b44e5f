SELECT uniqExact(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`))) AS `dc(user)`, arraySort(groupUniqArray(CAST(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)), 'Nullable(String)'))) AS `values(user)`, arrayElement(topK(1)(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`))), 1) AS `mode(user)`, argMax(toNullable(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`))), tuple(t2.`_time`, -t2.`__stats_pos1`)) AS `first(user)`, argMin(toNullable(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`))), tuple(t2.`_time`, t2.`__stats_pos1`)) AS `last(user)`, arrayMap(__l -> __l.2, groupArraySortedIf(100)(tuple(t2.`__stats_pos1`, ifNull(CAST(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)), 'Nullable(String)'), '')), CAST(if(t2.`fields`.`user` IS NULL, NULL, toString(t2.`fields`.`user`)), 'Nullable(String)') IS NOT NULL)) AS `list(user)`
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
