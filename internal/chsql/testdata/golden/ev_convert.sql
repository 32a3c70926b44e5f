SELECT * EXCEPT (`_time`)
FROM (
    SELECT * EXCEPT (`y`), toFloat64OrNull(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(t2.`x`, '^\\s+|\\s+$', ''), '(\\d)_(\\d)', '\\1\\2'), '(\\d)_(\\d)', '\\1\\2')) AS `n`, toFloat64OrNull(replaceRegexpAll(replaceRegexpAll(replaceRegexpAll(t2.`y`, '^\\s+|\\s+$', ''), '(\\d)_(\\d)', '\\1\\2'), '(\\d)_(\\d)', '\\1\\2')) AS `y`
    FROM (
        SELECT *, '12' AS `x`, '3.5' AS `y`
        FROM (
            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
            FROM (SELECT number AS `__row` FROM numbers(1))
        ) AS t1
    ) AS t2
) AS t3
