SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, toFloat64(length(t5.`x`)) AS `nx`, toFloat64(length(t5.`y`)) AS `ny`, toFloat64(length(t5.`z`)) AS `nz`
    FROM (
        SELECT * REPLACE (ifNull(t4.`z`, []) AS `z`)
        FROM (
            SELECT * REPLACE (if(t3.`y` IS NULL, [], splitByString(',', ifNull(t3.`y`, ''))) AS `y`)
            FROM (
                SELECT * REPLACE (if(t2.`x` IS NULL, [], arrayFilter(__v -> __v != '', splitByString(',', ifNull(t2.`x`, '')))) AS `x`)
                FROM (
                    SELECT *, 'a,,b' AS `x`, `x` AS `y`, arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString(' ', assumeNotNull(__s))), ['p q']), 1) AS `z`
                    FROM (
                        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                        FROM (SELECT number AS `__row` FROM numbers(1))
                    ) AS t1
                ) AS t2
            ) AS t3
        ) AS t4
    ) AS t5
) AS t6
