SELECT *
FROM (
    SELECT t1.`sourcetype` AS `sourcetype`
    FROM (
        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
        FROM `chsql_it`.`events`
        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
          AND (`index` = '_text')
    ) AS t1
) AS t2
LIMIT 100
