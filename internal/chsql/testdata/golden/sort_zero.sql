SELECT *
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
ORDER BY (t1.`fields`.`user` IS NULL) DESC, toFloat64OrNull(toString(t1.`fields`.`user`)) ASC NULLS LAST, toString(t1.`fields`.`user`) ASC, t1.`_time` DESC
LIMIT 100
