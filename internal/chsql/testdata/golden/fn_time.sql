SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, formatDateTime(toDateTime64(0, 3, 'UTC'), '%Y-%m-%d %H:%i:%S', 'UTC') AS `a`, formatDateTime(toDateTime64(3600, 3, 'UTC'), '%I:%i:%S %p', 'UTC') AS `b`, formatDateTime(toDateTime64(0, 3, 'UTC'), '%b %d', 'UTC') AS `c`, toFloat64(toUnixTimestamp(parseDateTimeOrNull('2024-01-02 03:04:05', '%Y-%m-%d %H:%i:%S', 'UTC'))) AS `d`, (toFloat64(toUnixTimestamp64Milli(toDateTime64(toDate32(addDays(toDateTime64(1704200000, 3, 'UTC'), -1)), 3, 'UTC'))) / 1000) AS `e`, (toFloat64(toUnixTimestamp64Milli(addDays(toDateTime64(toDate32(toDateTime64(1704200000, 3, 'UTC')), 3, 'UTC'), -((toDayOfWeek(toDateTime64(1704200000, 3, 'UTC')) % 7 - 1 + 7) % 7)))) / 1000) AS `f`, (toFloat64(toUnixTimestamp64Milli(addMonths(toDateTime64(1704067200, 3, 'UTC'), 2))) / 1000) AS `g`, (toFloat64(toUnixTimestamp64Milli(toDateTime64(1704200000.5, 3, 'UTC'))) / 1000) AS `h`, (toFloat64(toUnixTimestamp64Milli(addDays(toDateTime64(toDate32(toDateTime64(1704067200, 3, 'UTC')), 3, 'UTC'), -((toDayOfWeek(toDateTime64(1704067200, 3, 'UTC')) % 7 - 1 + 7) % 7)))) / 1000) AS `i`, toFloat64(toUnixTimestamp(parseDateTimeOrNull('junk', '%Y', 'UTC'))) AS `j`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
