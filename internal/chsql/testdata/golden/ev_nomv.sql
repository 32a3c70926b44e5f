SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`x`), arrayStringConcat(t2.`x`, '\n') AS `x`
    FROM (
        SELECT *, arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString(',', assumeNotNull(__s))), ['a,b']), 1) AS `x`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
