SELECT * EXCEPT (`__table_key3_0`, `__table_key3_1`, `__table_key3_2`, `__table_key3_3`, `__table_key3_4`, `__table_key3_5`)
FROM (
    SELECT t3.`fields`.`src` AS `src`, t3.`City` AS `City`, t3.`Region` AS `Region`, t3.`Country` AS `Country`, t3.`lat` AS `lat`, t3.`lon` AS `lon`, t3.`_time` AS `__table_key3_0`, t3.`_raw` AS `__table_key3_1`, t3.`host` AS `__table_key3_2`, t3.`source` AS `__table_key3_3`, t3.`sourcetype` AS `__table_key3_4`, t3.`index` AS `__table_key3_5`
    FROM (
        SELECT * EXCEPT (`__geo`), dictGet('chsql_it.geoip_v1_loc', 'city', t2.`__geo`) AS `City`, dictGet('chsql_it.geoip_v1_loc', 'region', t2.`__geo`) AS `Region`, dictGet('chsql_it.geoip_v1_loc', 'country', t2.`__geo`) AS `Country`, dictGet('chsql_it.geoip_v1_loc', 'lat', t2.`__geo`) AS `lat`, dictGet('chsql_it.geoip_v1_loc', 'lon', t2.`__geo`) AS `lon`
        FROM (
            SELECT *, dictGet('chsql_it.geoip_v1_net', 'loc', tuple(ifNull(toIPv6OrNull(trimBoth(coalesce(if(t1.`fields`.`src` IS NULL, NULL, toString(t1.`fields`.`src`)), ''))), toIPv6('::')))) AS `__geo`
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
ORDER BY t4.`__table_key3_0` DESC, t4.`__table_key3_1` ASC, t4.`__table_key3_2` ASC, t4.`__table_key3_3` ASC, t4.`__table_key3_4` ASC, t4.`__table_key3_5` ASC
LIMIT 100
