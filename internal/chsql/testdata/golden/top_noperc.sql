SELECT * EXCEPT (`__top_rank`)
FROM (
    SELECT if(t2.`__top_rank` <= 1, t2.`host`, 'OTHER') AS `host`, sum(t2.`count`) AS `count`, min(t2.`__top_rank`) AS `__top_rank`
    FROM (
        SELECT t1.`host` AS `host`, toFloat64(count()) AS `count`, row_number() OVER (ORDER BY count() DESC, `host`) AS `__top_rank`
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
    ) AS t2
    GROUP BY `host`
) AS t3
ORDER BY t3.`__top_rank` ASC
