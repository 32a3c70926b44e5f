SELECT toFloat64(count()) AS `count`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE (NOT startsWith(`index`, '_'))
      AND ((`index` = 'main') OR (`index` = '_audit'))
) AS t1
