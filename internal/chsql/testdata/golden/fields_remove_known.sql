SELECT * EXCEPT (`__fields_key1_2`, `__fields_key1_3`, `__fields_key1_4`)
FROM (
    SELECT * EXCEPT (`host`, `source`, `sourcetype`), t1.`host` AS `__fields_key1_2`, t1.`source` AS `__fields_key1_3`, t1.`sourcetype` AS `__fields_key1_4`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    ) AS t1
) AS t2
ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`__fields_key1_2` ASC, t2.`__fields_key1_3` ASC, t2.`__fields_key1_4` ASC, t2.`index` ASC
LIMIT 100
