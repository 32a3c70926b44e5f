SELECT * EXCEPT (`__dedup_pos1`, `__dedup_empty2`, `__dedup_key2`, `__dedup_rank3`, `__table_key5_1`, `__table_key5_2`, `__table_key5_3`, `__table_key5_4`, `__table_key5_5`)
FROM (
    SELECT t5.`_time` AS `_time`, t5.`fields`.`user` AS `user`, t5.`__dedup_pos1` AS `__dedup_pos1`, t5.`__dedup_empty2` AS `__dedup_empty2`, t5.`__dedup_key2` AS `__dedup_key2`, t5.`__dedup_rank3` AS `__dedup_rank3`, t5.`_raw` AS `__table_key5_1`, t5.`host` AS `__table_key5_2`, t5.`source` AS `__table_key5_3`, t5.`sourcetype` AS `__table_key5_4`, t5.`index` AS `__table_key5_5`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (PARTITION BY t3.`__dedup_empty2`, t3.`__dedup_key2` ORDER BY t3.`__dedup_pos1`) AS `__dedup_rank3`
            FROM (
                SELECT *, toUInt8(not(t2.`fields`.`user` IS NOT NULL)) AS `__dedup_empty2`, tuple(toString(t2.`fields`.`user`)) AS `__dedup_key2`
                FROM (
                    SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__dedup_pos1`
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
        ORDER BY t4.`_time` DESC, t4.`_raw` ASC, t4.`host` ASC, t4.`source` ASC, t4.`sourcetype` ASC, t4.`index` ASC, t4.`__dedup_pos1` ASC
    ) AS t5
) AS t6
ORDER BY t6.`_time` DESC, t6.`__table_key5_1` ASC, t6.`__table_key5_2` ASC, t6.`__table_key5_3` ASC, t6.`__table_key5_4` ASC, t6.`__table_key5_5` ASC, t6.`__dedup_pos1` ASC
LIMIT 100
