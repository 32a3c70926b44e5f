SELECT (max(toNullable((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000))) + 0.) AS `max(_time)`, argMax(toNullable((toFloat64(toUnixTimestamp64Milli(t1.`_time`)) / 1000)), t1.`_time`) AS `latest(_time)`, (max(toNullable((toFloat64(toUnixTimestamp64Milli(t1.`_indextime`)) / 1000))) + 0.) AS `max(_indextime)`, argMin(CAST(t1.`host`, 'Nullable(String)'), t1.`_time`) AS `earliest(host)`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `chsql_it`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
      AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
      AND (NOT startsWith(`index`, '_'))
      AND NOT startsWith(`index`, '_')
) AS t1
