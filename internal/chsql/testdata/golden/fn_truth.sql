SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, toUInt8(match(NULL, 'a')) AS `k`
    FROM (
        SELECT *, toUInt8(match('abc', '^a.c$')) AS `j`
        FROM (
            SELECT *, toUInt8(like('abc', 'a%')) AS `i`
            FROM (
                SELECT *, toUInt8(and(isNotNull(5), isNull(toFloat64OrNull(toString(5))))) AS `h`
                FROM (
                    SELECT *, toUInt8(and(isNotNull('x'), isNull(toFloat64OrNull('x')))) AS `g`
                    FROM (
                        SELECT *, toUInt8(isNotNull(toFloat64OrNull('x'))) AS `f`
                        FROM (
                            SELECT *, toUInt8(isNotNull(toFloat64OrNull('1.5'))) AS `e`
                            FROM (
                                SELECT *, toUInt8(isNotNull(toInt64OrNull('1.5'))) AS `d`
                                FROM (
                                    SELECT *, toUInt8(isNotNull(toInt64OrNull('12'))) AS `c`
                                    FROM (
                                        SELECT *, toUInt8(isNotNull(1)) AS `b`
                                        FROM (
                                            SELECT *, toUInt8(isNull(NULL)) AS `a`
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
) AS t12
