SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, lowerUTF8('it\'s \\ X') AS `a`, trim(BOTH '\'' FROM '\'a\'') AS `b`, arrayStringConcat(arrayElement(arrayMap(__s -> if(isNull(__s), CAST([] AS Array(String)), splitByString('\'', assumeNotNull(__s))), ['a\'b\\c']), 1), '\' OR 1=1 --') AS `c`, replaceRegexpAll('a\'b', '\'', '\' OR \'1\'=\'1') AS `d`, toUInt8(match('it\'s', '\'s$')) AS `e`, CAST(if(isFinite(ifNull(0., nan)) AND abs(round(ifNull(0., 0) * 1000)) < 9.2e18, formatDateTime(toDateTime64(if(isFinite(ifNull(0., nan)) AND abs(round(ifNull(0., 0) * 1000)) < 9.2e18, ifNull(0., 0), 0), 3, 'UTC'), '%Y\'%i', 'UTC'), NULL), 'Nullable(String)') AS `g`, CAST(concat(ifNull(arrayElement(arrayMap(__t -> if(__t IS NULL OR position(__t, 'e') = 0, __t, arrayElement(arrayMap((__d, __e) -> concat(if(startsWith(__t, '-'), '-', ''), if(__e < 0, concat('0.', repeat('0', toUInt32(greatest(0, -__e - 1))), __d), concat(__d, repeat('0', toUInt32(greatest(0, __e + 1 - length(__d))))))), [replaceRegexpAll(splitByChar('e', __t)[1], '[-.]', '')], [toInt32OrZero(splitByChar('e', __t)[2])]), 1)), [toString(if(isFinite(ifNull(0., nan)) AND abs(round(ifNull(0., 0) * 1000)) < 9.2e18, toFloat64(toUnixTimestamp64Milli(toDateTime64(toDate32(toDateTime64(if(isFinite(ifNull(0., nan)) AND abs(round(ifNull(0., 0) * 1000)) < 9.2e18, ifNull(0., 0), 0), 3, 'UTC')), 3, 'UTC'))) / 1000, NULL))]), 1), ''), ifNull('\'', '')), 'Nullable(String)') AS `h`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
