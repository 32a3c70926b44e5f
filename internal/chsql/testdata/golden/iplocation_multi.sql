SELECT * EXCEPT (`__table_key4_0`, `__table_key4_1`, `__table_key4_2`, `__table_key4_3`, `__table_key4_4`, `__table_key4_5`)
FROM (
    SELECT t4.`a` AS `a`, t4.`City` AS `City`, t4.`_time` AS `__table_key4_0`, t4.`_raw` AS `__table_key4_1`, t4.`host` AS `__table_key4_2`, t4.`source` AS `__table_key4_3`, t4.`sourcetype` AS `__table_key4_4`, t4.`index` AS `__table_key4_5`
    FROM (
        SELECT * EXCEPT (`__geo`), dictGet('chsql_it.geoip_v1_loc', 'city', t3.`__geo`) AS `City`, dictGet('chsql_it.geoip_v1_loc', 'region', t3.`__geo`) AS `Region`, dictGet('chsql_it.geoip_v1_loc', 'country', t3.`__geo`) AS `Country`, dictGet('chsql_it.geoip_v1_loc', 'lat', t3.`__geo`) AS `lat`, dictGet('chsql_it.geoip_v1_loc', 'lon', t3.`__geo`) AS `lon`
        FROM (
            SELECT *, dictGet('chsql_it.geoip_v1_net', 'loc', tuple(ifNull(toIPv6OrNull(trimBoth(arrayElement(t2.`a`, 1))), toIPv6('::')))) AS `__geo`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`, arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString(',', assumeNotNull(__s))), ['8.8.8.8,10.0.0.1']), 1) AS `a`
                FROM `chsql_it`.`events` AS t1
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND ((`index` = '_text') AND (lower(`sourcetype`) = 'plain'))
            ) AS t2
        ) AS t3
    ) AS t4
) AS t5
ORDER BY t5.`__table_key4_0` DESC, t5.`__table_key4_1` ASC, t5.`__table_key4_2` ASC, t5.`__table_key4_3` ASC, t5.`__table_key4_4` ASC, t5.`__table_key4_5` ASC
LIMIT 100
