SELECT *
FROM (
    SELECT *, if(t1.`host` IS NULL, NULL, toFloat64(count() OVER w)) AS `count`
    FROM cluster('two', view(
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (NOT startsWith(`index`, '_'))
          AND NOT startsWith(`index`, '_')
    )) AS t1
    WINDOW w AS (PARTITION BY t1.`host`)
) AS t2
ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC
LIMIT 100
