SELECT * EXCEPT (`__dedup_pos1`, `__dedup_empty2`, `__dedup_key2`, `__dedup_start3`, `__dedup_run4`, `__dedup_rank5`, `__table_key7_1`, `__table_key7_3`, `__table_key7_4`, `__table_key7_5`)
FROM (
    SELECT t7.`_time` AS `_time`, t7.`host` AS `host`, t7.`__dedup_pos1` AS `__dedup_pos1`, t7.`__dedup_empty2` AS `__dedup_empty2`, t7.`__dedup_key2` AS `__dedup_key2`, t7.`__dedup_start3` AS `__dedup_start3`, t7.`__dedup_run4` AS `__dedup_run4`, t7.`__dedup_rank5` AS `__dedup_rank5`, t7.`_raw` AS `__table_key7_1`, t7.`source` AS `__table_key7_3`, t7.`sourcetype` AS `__table_key7_4`, t7.`index` AS `__table_key7_5`
    FROM (
        SELECT *
        FROM (
            SELECT *, row_number() OVER (PARTITION BY t5.`__dedup_empty2`, t5.`__dedup_run4` ORDER BY t5.`__dedup_pos1`) AS `__dedup_rank5`
            FROM (
                SELECT *, sum(t4.`__dedup_start3`) OVER (PARTITION BY t4.`__dedup_empty2` ORDER BY t4.`__dedup_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS `__dedup_run4`
                FROM (
                    SELECT *, toUInt8(lagInFrame(t3.`__dedup_key2`, 1, t3.`__dedup_key2`) OVER (PARTITION BY t3.`__dedup_empty2` ORDER BY t3.`__dedup_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) != t3.`__dedup_key2`) AS `__dedup_start3`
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
        ) AS t6
        WHERE t6.`__dedup_empty2` = 0 AND NOT (t6.`__dedup_empty2` = 0 AND t6.`__dedup_rank5` > 1)
        ORDER BY t6.`_time` DESC, t6.`_raw` ASC, t6.`host` ASC, t6.`source` ASC, t6.`sourcetype` ASC, t6.`index` ASC, t6.`__dedup_pos1` ASC
    ) AS t7
) AS t8
ORDER BY t8.`_time` DESC, t8.`__table_key7_1` ASC, t8.`host` ASC, t8.`__table_key7_3` ASC, t8.`__table_key7_4` ASC, t8.`__table_key7_5` ASC, t8.`__dedup_pos1` ASC
LIMIT 100
