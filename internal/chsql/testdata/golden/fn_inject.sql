SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, concat(ifNull(toString((toFloat64(toUnixTimestamp64Milli(toDateTime64(toStartOfDay(toDateTime64(0, 3, 'UTC')), 3, 'UTC'))) / 1000)), ''), ifNull('\'', '')) AS `h`
    FROM (
        SELECT *, formatDateTime(toDateTime64(0, 3, 'UTC'), '%Y\'%i', 'UTC') AS `g`
        FROM (
            SELECT *, toUInt8(match('it\'s', '\'s$')) AS `e`
            FROM (
                SELECT *, replaceRegexpAll('a\'b', '\'', '\\\\') AS `d`
                FROM (
                    SELECT *, arrayStringConcat(splitByString('\'', 'a\'b\\c'), '\' OR 1=1 --') AS `c`
                    FROM (
                        SELECT *, trim(BOTH '\'' FROM '\'a\'') AS `b`
                        FROM (
                            SELECT *, lowerUTF8('it\'s \\ X') AS `a`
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
