SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, substringUTF8('hello', if(isFinite(1), toInt64(if(isFinite(1), 1, 0)), NULL), if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL)) AS `h`
    FROM (
        SELECT *, if(toFloat64OrNull('-inf') IS NULL, NULL, concat(if(round(toFloat64OrNull('-inf'), 2) < 0, '-', ''), reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(splitByChar('.', toString(abs(round(toFloat64OrNull('-inf'), 2))))[1]), __i, 3), range(1, length(splitByChar('.', toString(abs(round(toFloat64OrNull('-inf'), 2))))[1]) + 1, 3)), ',')), if(position(toString(abs(round(toFloat64OrNull('-inf'), 2))), '.') > 0, concat('.', splitByChar('.', toString(abs(round(toFloat64OrNull('-inf'), 2))))[2]), ''))) AS `g`
        FROM (
            SELECT *, if(toFloat64OrNull('nan') IS NULL, NULL, concat(if(intDiv(if(isFinite(floor(toFloat64OrNull('nan'))), toInt64(if(isFinite(floor(toFloat64OrNull('nan'))), floor(toFloat64OrNull('nan')), 0)), NULL), 86400) > 0, concat(toString(intDiv(if(isFinite(floor(toFloat64OrNull('nan'))), toInt64(if(isFinite(floor(toFloat64OrNull('nan'))), floor(toFloat64OrNull('nan')), 0)), NULL), 86400)), '+'), ''), leftPad(toString(intDiv((if(isFinite(floor(toFloat64OrNull('nan'))), toInt64(if(isFinite(floor(toFloat64OrNull('nan'))), floor(toFloat64OrNull('nan')), 0)), NULL) % 86400), 3600)), 2, '0'), ':', leftPad(toString(intDiv((if(isFinite(floor(toFloat64OrNull('nan'))), toInt64(if(isFinite(floor(toFloat64OrNull('nan'))), floor(toFloat64OrNull('nan')), 0)), NULL) % 86400) % 3600, 60)), 2, '0'), ':', leftPad(toString((if(isFinite(floor(toFloat64OrNull('nan'))), toInt64(if(isFinite(floor(toFloat64OrNull('nan'))), floor(toFloat64OrNull('nan')), 0)), NULL) % 86400) % 60), 2, '0'))) AS `f`
            FROM (
                SELECT *, if(toFloat64OrNull('inf') IS NULL, NULL, concat('0x', if(trim(LEADING '0' FROM hex(if(isFinite(toFloat64OrNull('inf')), toInt64(if(isFinite(toFloat64OrNull('inf')), toFloat64OrNull('inf'), 0)), NULL))) = '', '0', trim(LEADING '0' FROM hex(if(isFinite(toFloat64OrNull('inf')), toInt64(if(isFinite(toFloat64OrNull('inf')), toFloat64OrNull('inf'), 0)), NULL)))))) AS `e`
                FROM (
                    SELECT *, arrayElement(splitByString(',', 'a,b'), if(isFinite(if(toFloat64OrNull('inf') < 0, length(splitByString(',', 'a,b')) + toFloat64OrNull('inf') + 1, toFloat64OrNull('inf') + 1)), toInt64(if(isFinite(if(toFloat64OrNull('inf') < 0, length(splitByString(',', 'a,b')) + toFloat64OrNull('inf') + 1, toFloat64OrNull('inf') + 1)), if(toFloat64OrNull('inf') < 0, length(splitByString(',', 'a,b')) + toFloat64OrNull('inf') + 1, toFloat64OrNull('inf') + 1), 0)), NULL)) AS `d`
                    FROM (
                        SELECT *, substringUTF8('hello', if(isFinite(toFloat64OrNull('Infinity')), toInt64(if(isFinite(toFloat64OrNull('Infinity')), toFloat64OrNull('Infinity'), 0)), NULL), if(isFinite(2), toInt64(if(isFinite(2), 2, 0)), NULL)) AS `c`
                        FROM (
                            SELECT *, substringUTF8('hello', if(isFinite(1), toInt64(if(isFinite(1), 1, 0)), NULL), if(isFinite(toFloat64OrNull('nan')), toInt64(if(isFinite(toFloat64OrNull('nan')), toFloat64OrNull('nan'), 0)), NULL)) AS `b`
                            FROM (
                                SELECT *, substringUTF8('hello', if(isFinite(toFloat64OrNull('inf')), toInt64(if(isFinite(toFloat64OrNull('inf')), toFloat64OrNull('inf'), 0)), NULL)) AS `a`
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
