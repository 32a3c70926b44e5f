SELECT * EXCEPT (`__streamstats_pos1`)
FROM (
    SELECT *, toFloat64(arrayReduce('countMerge', [countState() OVER w, countState() OVER wt])) AS `count`
    FROM (
        SELECT *, row_number() OVER (ORDER BY t1.`_time` DESC, t1.`_raw` ASC, t1.`host` ASC, t1.`source` ASC, t1.`sourcetype` ASC, t1.`index` ASC) AS `__streamstats_pos1`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
    ) AS t2
    WINDOW w AS (ORDER BY toUnixTimestamp64Milli(t2.`_time`) DESC RANGE BETWEEN 300000 PRECEDING AND 1 PRECEDING), wt AS (PARTITION BY toUnixTimestamp64Milli(t2.`_time`) ORDER BY t2.`__streamstats_pos1` ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)
    ORDER BY t2.`_time` DESC, t2.`_raw` ASC, t2.`host` ASC, t2.`source` ASC, t2.`sourcetype` ASC, t2.`index` ASC, t2.`__streamstats_pos1` ASC
) AS t3
ORDER BY t3.`_time` DESC, t3.`_raw` ASC, t3.`host` ASC, t3.`source` ASC, t3.`sourcetype` ASC, t3.`index` ASC, t3.`__streamstats_pos1` ASC
LIMIT 100
