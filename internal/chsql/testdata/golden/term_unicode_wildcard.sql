SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND match(`_raw`, '[Cc][Rr][Èè]')
      AND NOT startsWith(`index`, '_')
) AS t1
ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC
LIMIT 100
