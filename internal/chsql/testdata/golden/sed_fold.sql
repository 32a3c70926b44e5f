SELECT * EXCEPT (`__table_key2_0`)
FROM (
    SELECT t2.`_raw` AS `_raw`, t2.`_time` AS `__table_key2_0`
    FROM (
        SELECT * EXCEPT (`_raw`), if(t1.`_raw` IS NULL, NULL, replaceRegexpAll(t1.`_raw`, '(?i)MAIL', 'post')) AS `_raw`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND ((`index` = '_text') AND (lowerUTF8(`sourcetype`) = 'plain'))
        ) AS t1
    ) AS t2
) AS t3
ORDER BY t3.`__table_key2_0` DESC
LIMIT 100
