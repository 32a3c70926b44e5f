SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, lowerUTF8('AbC') AS `a`, upperUTF8('abc') AS `b`, trim(BOTH ' ' FROM '  a  ') AS `c`, trim(LEADING ' ' FROM '  a ') AS `d`, concat(ifNull(trim(TRAILING ' ' FROM ' a  '), ''), ifNull('|', '')) AS `e`, trim(BOTH 'x' FROM 'xxaxx') AS `f`, CAST(substringUTF8('hello', if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL)), 'Nullable(String)') AS `g`, CAST(substringUTF8('hello', if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL), if(isFinite(3), toInt64(if(isFinite(3), 3, 0)), NULL)), 'Nullable(String)') AS `h`, CAST(substringUTF8('hello', if(isFinite((-(3))), toInt64(if(isFinite((-(3))), (-(3)), 0)), NULL)), 'Nullable(String)') AS `i`, replaceRegexpAll('a1b2', '[0-9]', '_') AS `j`, decodeURLFormComponent('a%20b+c') AS `k`, lower(hex(MD5('a'))) AS `l`, lower(hex(SHA1('a'))) AS `m`, lower(hex(SHA256('a'))) AS `n`, toString(5) AS `o`, CAST(if((1 = 1) IS NULL, NULL, if((1 = 1), 'true', 'false')), 'Nullable(String)') AS `p`
    FROM (
        SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
        FROM (SELECT number AS `__row` FROM numbers(1))
    ) AS t1
) AS t2
