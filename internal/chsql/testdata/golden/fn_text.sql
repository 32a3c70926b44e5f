SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, if((1 = 1), 'true', 'false') AS `p`
    FROM (
        SELECT *, toString(5) AS `o`
        FROM (
            SELECT *, lower(hex(SHA256('a'))) AS `n`
            FROM (
                SELECT *, lower(hex(SHA1('a'))) AS `m`
                FROM (
                    SELECT *, lower(hex(MD5('a'))) AS `l`
                    FROM (
                        SELECT *, decodeURLComponent('a%20b') AS `k`
                        FROM (
                            SELECT *, replaceRegexpAll('a1b2', '[0-9]', '_') AS `j`
                            FROM (
                                SELECT *, substringUTF8('hello', if(isFinite((-(3))), toInt64(if(isFinite((-(3))), (-(3)), 0)), NULL)) AS `i`
                                FROM (
                                    SELECT *, substringUTF8('hello', if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL), if(isFinite(3), toInt64(if(isFinite(3), 3, 0)), NULL)) AS `h`
                                    FROM (
                                        SELECT *, substringUTF8('hello', if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL)) AS `g`
                                        FROM (
                                            SELECT *, trim(BOTH 'x' FROM 'xxaxx') AS `f`
                                            FROM (
                                                SELECT *, concat(ifNull(trim(TRAILING ' ' FROM ' a  '), ''), ifNull('|', '')) AS `e`
                                                FROM (
                                                    SELECT *, trim(LEADING ' ' FROM '  a ') AS `d`
                                                    FROM (
                                                        SELECT *, trim(BOTH ' ' FROM '  a  ') AS `c`
                                                        FROM (
                                                            SELECT *, upperUTF8('abc') AS `b`
                                                            FROM (
                                                                SELECT *, lowerUTF8('AbC') AS `a`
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
                ) AS t13
            ) AS t14
        ) AS t15
    ) AS t16
) AS t17
