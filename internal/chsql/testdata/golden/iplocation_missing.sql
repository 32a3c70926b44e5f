SELECT * EXCEPT (`__table_key1_0`, `__table_key1_1`, `__table_key1_3`, `__table_key1_4`, `__table_key1_5`)
FROM (
    SELECT * EXCEPT (`__geo`), dictGet('chsql_it.geoip_v1_loc', 'city', t3.`__geo`) AS `City`, dictGet('chsql_it.geoip_v1_loc', 'region', t3.`__geo`) AS `Region`, dictGet('chsql_it.geoip_v1_loc', 'country', t3.`__geo`) AS `Country`, dictGet('chsql_it.geoip_v1_loc', 'lat', t3.`__geo`) AS `lat`, dictGet('chsql_it.geoip_v1_loc', 'lon', t3.`__geo`) AS `lon`
    FROM (
        SELECT *, dictGet('chsql_it.geoip_v1_net', 'loc', tuple(ifNull(toIPv6OrNull(trimBoth('')), toIPv6('::')))) AS `__geo`
        FROM (
            SELECT t1.`host` AS `host`, t1.`_time` AS `__table_key1_0`, t1.`_raw` AS `__table_key1_1`, t1.`source` AS `__table_key1_3`, t1.`sourcetype` AS `__table_key1_4`, t1.`index` AS `__table_key1_5`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (`index` = '_text')
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
ORDER BY t4.`__table_key1_0` DESC, t4.`__table_key1_1` ASC, t4.`host` ASC, t4.`__table_key1_3` ASC, t4.`__table_key1_4` ASC, t4.`__table_key1_5` ASC
LIMIT 100
