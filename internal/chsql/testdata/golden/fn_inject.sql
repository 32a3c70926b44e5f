SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, lowerUTF8('it\'s \\ X') AS `a`, trim(BOTH '\'' FROM '\'a\'') AS `b`, arrayStringConcat(splitByString('\'', 'a\'b\\c'), '\' OR 1=1 --') AS `c`, replaceRegexpAll('a\'b', '\'', '\' OR \'1\'=\'1') AS `d`, toUInt8(match('it\'s', '\'s$')) AS `e`, formatDateTime(toDateTime64(0, 3, 'UTC'), '%Y\'%i', 'UTC') AS `g`, concat(ifNull(toString((toFloat64(toUnixTimestamp64Milli(toDateTime64(toDate32(toDateTime64(0, 3, 'UTC')), 3, 'UTC'))) / 1000)), ''), ifNull('\'', '')) AS `h`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
