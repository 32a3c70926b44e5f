SELECT * EXCEPT (`__streamstats_pos1`, `__streamstats_lacks1`, `__streamstats_start2`, `__streamstats_end2`, `__streamstats_run3`)
FROM (
    SELECT *, if(t4.`__streamstats_lacks1`, NULL, toFloat64(count() OVER w)) AS `count`
    FROM (
        SELECT *, sum(t3.`__streamstats_start2`) OVER (ORDER BY t3.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) + coalesce(sum(t3.`__streamstats_end2`) OVER (ORDER BY t3.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING), 0) AS `__streamstats_run3`
        FROM (
            SELECT *, toUInt8((lagInFrame(toUInt8(t2.`__streamstats_lacks1`), 1, toUInt8(t2.`__streamstats_lacks1`)) OVER (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) != toUInt8(t2.`__streamstats_lacks1`) OR (NOT toUInt8(t2.`__streamstats_lacks1`) AND lagInFrame(tuple(t2.`sourcetype`), 1, tuple(t2.`sourcetype`)) OVER (ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) != tuple(t2.`sourcetype`)))) AS `__streamstats_start2`, 0 AS `__streamstats_end2`
            FROM (
                SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__streamstats_pos1`, toUInt8(t1.`sourcetype` IS NULL) AS `__streamstats_lacks1`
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
    WINDOW w AS (PARTITION BY t4.`__streamstats_run3`, t4.`sourcetype` ORDER BY t4.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
    ORDER BY t4.`_time` DESC, t4.`_raw` ASC, t4.`host` ASC, t4.`source` ASC, t4.`sourcetype` ASC, t4.`index` ASC, t4.`__streamstats_pos1` ASC
) AS t5
ORDER BY t5.`_time` DESC, t5.`_raw` ASC, t5.`host` ASC, t5.`source` ASC, t5.`sourcetype` ASC, t5.`index` ASC, t5.`__streamstats_pos1` ASC
LIMIT 100
