SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, nullIf(JSON_VALUE('{"a":{"b":7}}', '$.a.b'), '') AS `a`, nullIf(JSON_VALUE('{"a":1}', '$.a'), '') AS `b`, nullIf(JSON_VALUE('{}', '$.a'), '') AS `c`, nullIf(JSON_VALUE('{"a":""}', '$.a'), '') AS `d`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
