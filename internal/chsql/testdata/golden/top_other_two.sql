SELECT * EXCEPT (`__top_rank`)
FROM (
    SELECT if(t3.`__top_rank` <= 2, t3.`host`, 'OTHER') AS `host`, sum(t3.`count`) AS `count`, sum(t3.`percent`) AS `percent`, min(t3.`__top_rank`) AS `__top_rank`
    FROM (
        SELECT `host`, toFloat64(countMerge(`__s1`)) AS `count`, countMerge(`__s1`) * 100 / sum(countMerge(`__s1`)) OVER () AS `percent`, row_number() OVER (ORDER BY countMerge(`__s1`) DESC, `host`) AS `__top_rank`
        FROM cluster('two', view(
            SELECT t1.`host` AS `host`, countState() AS `__s1`
            FROM (
                SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
                FROM `chsql_it`.`events`
                WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
                  AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
                  AND (NOT startsWith(`index`, '_'))
                  AND NOT startsWith(`index`, '_')
            ) AS t1
            WHERE t1.`host` IS NOT NULL
            GROUP BY `host`
        )) AS t2
        GROUP BY `host`
    ) AS t3
    GROUP BY `host`
) AS t4
ORDER BY t4.`__top_rank` ASC
