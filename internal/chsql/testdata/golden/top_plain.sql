SELECT toString(t1.`fields`.`user`) AS `user`, count() AS `count`, count() * 100 / sum(count()) OVER () AS `percent`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
WHERE t1.`fields`.`user` IS NOT NULL
GROUP BY `user`
ORDER BY `count` DESC, `user`
LIMIT 10
