SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, toFloat64(toUnixTimestamp(parseDateTimeOrNull('junk', '%Y', 'UTC'))) AS `j`
    FROM (
        SELECT *, (toFloat64(toUnixTimestamp64Milli(addDays(toDateTime64(toStartOfDay(toDateTime64(1704067200, 3, 'UTC')), 3, 'UTC'), -((toDayOfWeek(toDateTime64(1704067200, 3, 'UTC')) % 7 - 1 + 7) % 7)))) / 1000) AS `i`
        FROM (
            SELECT *, (toFloat64(toUnixTimestamp64Milli(toDateTime64(1704200000.5, 3, 'UTC'))) / 1000) AS `h`
            FROM (
                SELECT *, (toFloat64(toUnixTimestamp64Milli(addMonths(toDateTime64(1704067200, 3, 'UTC'), 2))) / 1000) AS `g`
                FROM (
                    SELECT *, (toFloat64(toUnixTimestamp64Milli(addDays(toDateTime64(toStartOfDay(toDateTime64(1704200000, 3, 'UTC')), 3, 'UTC'), -((toDayOfWeek(toDateTime64(1704200000, 3, 'UTC')) % 7 - 1 + 7) % 7)))) / 1000) AS `f`
                    FROM (
                        SELECT *, (toFloat64(toUnixTimestamp64Milli(toDateTime64(toStartOfDay(addDays(toDateTime64(1704200000, 3, 'UTC'), -1)), 3, 'UTC'))) / 1000) AS `e`
                        FROM (
                            SELECT *, toFloat64(toUnixTimestamp(parseDateTimeOrNull('2024-01-02 03:04:05', '%Y-%m-%d %H:%i:%S', 'UTC'))) AS `d`
                            FROM (
                                SELECT *, formatDateTime(toDateTime64(0, 3, 'UTC'), '%b %d', 'UTC') AS `c`
                                FROM (
                                    SELECT *, formatDateTime(toDateTime64(3600, 3, 'UTC'), '%I:%i:%S %p', 'UTC') AS `b`
                                    FROM (
                                        SELECT *, formatDateTime(toDateTime64(0, 3, 'UTC'), '%Y-%m-%d %H:%i:%S', 'UTC') AS `a`
                                        FROM (
                                            SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                                            FROM (SELECT arrayJoin(range(1)) AS `__row`)
                                        ) AS t1
                                    ) AS t2
                                ) AS t3
                            ) AS t4
                        ) AS t5
                    ) AS t6
                ) AS t7
            ) AS t8
        ) AS t9
    ) AS t10
) AS t11
