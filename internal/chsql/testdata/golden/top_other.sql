SELECT * EXCEPT (`__top_rank`)
FROM (
    SELECT t2.`sourcetype` AS `sourcetype`, if(t2.`__top_rank` <= 2, t2.`status`, 'REST') AS `status`, sum(t2.`count`) AS `count`, sum(t2.`percent`) AS `percent`, min(t2.`__top_rank`) AS `__top_rank`
    FROM (
        SELECT t1.`sourcetype` AS `sourcetype`, toString(t1.`fields`.`status`) AS `status`, count() AS `count`, count() * 100 / sum(count()) OVER (PARTITION BY `sourcetype`) AS `percent`, row_number() OVER (PARTITION BY `sourcetype` ORDER BY count() DESC, `status`) AS `__top_rank`
        FROM (
            SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
            FROM `chsql_it`.`events`
            WHERE `_time` >= fromUnixTimestamp64Milli(1704067200000, 'UTC')
              AND `_time` < fromUnixTimestamp64Milli(1704153600000, 'UTC')
              AND (NOT startsWith(`index`, '_'))
              AND NOT startsWith(`index`, '_')
        ) AS t1
        WHERE t1.`sourcetype` IS NOT NULL AND t1.`fields`.`status` IS NOT NULL
        GROUP BY `sourcetype`, `status`
    ) AS t2
    GROUP BY `sourcetype`, `status`
) AS t3
ORDER BY t3.`sourcetype` ASC, t3.`__top_rank` ASC
