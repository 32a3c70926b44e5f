SELECT * EXCEPT (`__dedup_pos1`, `__dedup_empty2`, `__dedup_key2`, `__dedup_rank3`, `__dedup_key4_2`, `__table_key6_1`, `__table_key6_3`, `__table_key6_4`, `__table_key6_5`)
FROM (
    SELECT t6.`_time` AS `_time`, t6.`host` AS `host`, t6.`__dedup_pos1` AS `__dedup_pos1`, t6.`__dedup_empty2` AS `__dedup_empty2`, t6.`__dedup_key2` AS `__dedup_key2`, t6.`__dedup_rank3` AS `__dedup_rank3`, t6.`__dedup_key4_2` AS `__dedup_key4_2`, t6.`_raw` AS `__table_key6_1`, t6.`source` AS `__table_key6_3`, t6.`sourcetype` AS `__table_key6_4`, t6.`index` AS `__table_key6_5`
    FROM (
        SELECT * REPLACE (if((t5.`__dedup_empty2` = 0 AND t5.`__dedup_rank3` > 2), NULL, t5.`host`) AS `host`)
        FROM (
            SELECT *, t4.`host` AS `__dedup_key4_2`
            FROM (
                SELECT *, row_number() OVER (PARTITION BY t3.`__dedup_empty2`, t3.`__dedup_key2` ORDER BY t3.`__dedup_pos1`) AS `__dedup_rank3`
                FROM (
                    SELECT *, toUInt8(not(t2.`host` IS NOT NULL)) AS `__dedup_empty2`, tuple(t2.`host`) AS `__dedup_key2`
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
        ) AS t5
        ORDER BY t5.`_time` DESC, t5.`_raw` ASC, t5.`__dedup_key4_2` ASC, t5.`source` ASC, t5.`sourcetype` ASC, t5.`index` ASC, t5.`__dedup_pos1` ASC
    ) AS t6
) AS t7
ORDER BY t7.`_time` DESC, t7.`__table_key6_1` ASC, t7.`__dedup_key4_2` ASC, t7.`__table_key6_3` ASC, t7.`__table_key6_4` ASC, t7.`__table_key6_5` ASC, t7.`__dedup_pos1` ASC
LIMIT 100
