SELECT countIf((toFloat64OrNull(toString(t1.`fields`.`status`)) >= 500)) AS `count(eval((status >= 500)))`, avg(toFloat64OrNull(CAST(concat(ifNull(toString(t1.`fields`.`user`), ''), ifNull('x', '')), 'Nullable(String)'))) AS `avg(eval((user . "x")))`, countIf(t1.`fields`.`user` IS NOT NULL) AS `count(user)`, count(t1.`host`) AS `count(host)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
