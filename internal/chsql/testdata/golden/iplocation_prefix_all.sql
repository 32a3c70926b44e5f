SELECT * EXCEPT (`__table_key4_0`, `__table_key4_1`, `__table_key4_2`, `__table_key4_3`, `__table_key4_4`, `__table_key4_5`)
FROM (
    SELECT t4.`fields`.`src` AS `src`, t4.`src_City` AS `src_City`, t4.`src_Region` AS `src_Region`, t4.`src_Country` AS `src_Country`, t4.`src_lat` AS `src_lat`, t4.`src_lon` AS `src_lon`, t4.`src_Continent` AS `src_Continent`, t4.`src_CountryCode` AS `src_CountryCode`, t4.`src_Timezone` AS `src_Timezone`, t4.`src_PostalCode` AS `src_PostalCode`, t4.`src_MetroCode` AS `src_MetroCode`, t4.`_time` AS `__table_key4_0`, t4.`_raw` AS `__table_key4_1`, t4.`host` AS `__table_key4_2`, t4.`source` AS `__table_key4_3`, t4.`sourcetype` AS `__table_key4_4`, t4.`index` AS `__table_key4_5`
    FROM (
        SELECT * EXCEPT (`__geo`, `src_City`), dictGet('chsql_it.geoip_v1_loc', 'city', t3.`__geo`) AS `src_City`, dictGet('chsql_it.geoip_v1_loc', 'region', t3.`__geo`) AS `src_Region`, dictGet('chsql_it.geoip_v1_loc', 'country', t3.`__geo`) AS `src_Country`, dictGet('chsql_it.geoip_v1_loc', 'lat', t3.`__geo`) AS `src_lat`, dictGet('chsql_it.geoip_v1_loc', 'lon', t3.`__geo`) AS `src_lon`, dictGet('chsql_it.geoip_v1_loc', 'continent', t3.`__geo`) AS `src_Continent`, dictGet('chsql_it.geoip_v1_loc', 'country_code', t3.`__geo`) AS `src_CountryCode`, dictGet('chsql_it.geoip_v1_loc', 'timezone', t3.`__geo`) AS `src_Timezone`, dictGet('chsql_it.geoip_v1_loc', 'postal', t3.`__geo`) AS `src_PostalCode`, dictGet('chsql_it.geoip_v1_loc', 'metro', t3.`__geo`) AS `src_MetroCode`
        FROM (
            SELECT *, dictGet('chsql_it.geoip_v1_net', 'loc', tuple(ifNull(toIPv6OrNull(trimBoth(coalesce(if(t2.`fields`.`src` IS NULL, NULL, toString(t2.`fields`.`src`)), ''))), toIPv6('::')))) AS `__geo`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, 'old' AS `src_City`
                FROM `chsql_it`.`events` AS t1
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (`index` = '_text')
            ) AS t2
        ) AS t3
    ) AS t4
) AS t5
ORDER BY t5.`__table_key4_0` DESC, t5.`__table_key4_1` ASC, t5.`__table_key4_2` ASC, t5.`__table_key4_3` ASC, t5.`__table_key4_4` ASC, t5.`__table_key4_5` ASC
LIMIT 100
