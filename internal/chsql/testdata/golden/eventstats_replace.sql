SELECT * EXCEPT (`__eventstats_key1_2`)
FROM (
    SELECT * REPLACE (if(t2.`host` IS NULL, NULL, toFloat64(count() OVER w)) AS `host`)
    FROM (
        SELECT *, t1.`host` AS `__eventstats_key1_2`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
    WINDOW w AS (PARTITION BY t2.`host`)
) AS t3
ORDER BY t3.`_time` DESC, t3.`_raw` ASC, t3.`__eventstats_key1_2` ASC, t3.`source` ASC, t3.`sourcetype` ASC, t3.`index` ASC
LIMIT 100
