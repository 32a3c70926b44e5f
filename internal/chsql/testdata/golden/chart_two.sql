SELECT `sourcetype`, `host`, toFloat64(countMerge(`__s1`)) AS `count`, toFloat64(uniqExactMerge(`__s2`)) AS `dc(user)`
FROM cluster('two', view(
    SELECT t1.`sourcetype` AS `sourcetype`, if(t1.`host` IS NULL, 'NULL', t1.`host`) AS `host`, countState() AS `__s1`, uniqExactState(if(t1.`fields`.`user` IS NULL, NULL, toString(t1.`fields`.`user`))) AS `__s2`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
    WHERE t1.`sourcetype` IS NOT NULL
    GROUP BY `sourcetype`, `host`
)) AS t2
GROUP BY `sourcetype`, `host`
ORDER BY `sourcetype`, `host`
