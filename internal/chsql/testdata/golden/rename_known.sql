SELECT * EXCEPT (`__rename_key1_2`, `__rename_key1_3`)
FROM (
    SELECT * EXCEPT (`host`, `source`), coalesce(t2.`host`, t2.`source`) AS `source`
    FROM (
        SELECT *, t1.`host` AS `__rename_key1_2`, t1.`source` AS `__rename_key1_3`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
) AS t3
ORDER BY t3.`_time` DESC, t3.`_raw` ASC, t3.`__rename_key1_2` ASC, t3.`__rename_key1_3` ASC, t3.`sourcetype` ASC, t3.`index` ASC
LIMIT 100
