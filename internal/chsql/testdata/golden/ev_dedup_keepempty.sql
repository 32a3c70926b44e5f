SELECT * EXCEPT (`__dedup_pos1`, `__dedup_empty2`, `__dedup_key2`, `__dedup_rank3`)
FROM (
    SELECT t5.`_time` AS `_time`, t5.`fields`.`user` AS `user`, t5.`__dedup_pos1` AS `__dedup_pos1`, t5.`__dedup_empty2` AS `__dedup_empty2`, t5.`__dedup_key2` AS `__dedup_key2`, t5.`__dedup_rank3` AS `__dedup_rank3`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (PARTITION BY t3.`__dedup_empty2`, t3.`__dedup_key2` ORDER BY t3.`__dedup_pos1`) AS `__dedup_rank3`
            FROM (
                SELECT *, toUInt8(not(t2.`fields`.`user` IS NOT NULL)) AS `__dedup_empty2`, tuple(toString(t2.`fields`.`user`)) AS `__dedup_key2`
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC) AS `__dedup_pos1`
                    FROM (
                        SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                        FROM `chsql_it`.`events`
                        WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                          AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                          AND (NOT startsWith(`index`, '_'))
                          AND NOT startsWith(`index`, '_')
                    ) AS t1
                ) AS t2
            ) AS t3
        ) AS t4
        WHERE NOT (t4.`__dedup_empty2` = 0 AND t4.`__dedup_rank3` > 1)
        ORDER BY t4.`_time` DESC, t4.`__dedup_pos1` ASC
    ) AS t5
) AS t6
ORDER BY t6.`_time` DESC, t6.`__dedup_pos1` ASC
LIMIT 100
