SELECT * EXCEPT (`__fields_key1_3`, `__fields_key1_4`, `__fields_key1_5`)
FROM (
    SELECT t1.`_time` AS `_time`, t1.`_raw` AS `_raw`, t1.`_indextime` AS `_indextime`, t1.`fields`.`user` AS `user`, t1.`host` AS `host`, t1.`fields`.`nosuch` AS `nosuch`, t1.`source` AS `__fields_key1_3`, t1.`sourcetype` AS `__fields_key1_4`, t1.`index` AS `__fields_key1_5`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`__fields_key1_3` ASC, t2.`__fields_key1_4` ASC, t2.`__fields_key1_5` ASC
LIMIT 100
