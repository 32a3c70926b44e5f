SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, CAST(toUInt8(isNull(NULL)), 'Nullable(Float64)') AS `a`, toUInt8(isNotNull(1)) AS `b`, toUInt8(isNotNull(toInt64OrNull('12'))) AS `c`, toUInt8(isNotNull(toInt64OrNull('1.5'))) AS `d`, toUInt8(isNotNull(toFloat64OrNull('1.5'))) AS `e`, toUInt8(isNotNull(toFloat64OrNull('x'))) AS `f`, toUInt8(and(isNotNull('x'), isNull(toFloat64OrNull('x')))) AS `g`, toUInt8(and(isNotNull(5), isNull(toFloat64OrNull(toString(5))))) AS `h`, toUInt8(like('abc', 'a%')) AS `i`, toUInt8(match('abc', '^a.c$')) AS `j`, CAST(toUInt8(match(NULL, 'a')), 'Nullable(Float64)') AS `k`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
