SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, if(toFloat64OrNull(NULL) IS NULL, NULL, concat(if(intDiv(if(isFinite(floor(toFloat64OrNull(NULL))), toInt64(if(isFinite(floor(toFloat64OrNull(NULL))), floor(toFloat64OrNull(NULL)), 0)), NULL), 86400) > 0, concat(toString(intDiv(if(isFinite(floor(toFloat64OrNull(NULL))), toInt64(if(isFinite(floor(toFloat64OrNull(NULL))), floor(toFloat64OrNull(NULL)), 0)), NULL), 86400)), '+'), ''), leftPad(toString(intDiv((if(isFinite(floor(toFloat64OrNull(NULL))), toInt64(if(isFinite(floor(toFloat64OrNull(NULL))), floor(toFloat64OrNull(NULL)), 0)), NULL) % 86400), 3600)), 2, '0'), ':', leftPad(toString(intDiv((if(isFinite(floor(toFloat64OrNull(NULL))), toInt64(if(isFinite(floor(toFloat64OrNull(NULL))), floor(toFloat64OrNull(NULL)), 0)), NULL) % 86400) % 3600, 60)), 2, '0'), ':', leftPad(toString((if(isFinite(floor(toFloat64OrNull(NULL))), toInt64(if(isFinite(floor(toFloat64OrNull(NULL))), floor(toFloat64OrNull(NULL)), 0)), NULL) % 86400) % 60), 2, '0'))) AS `k`
    FROM (
        SELECT *, if(toFloat64OrNull(NULL) IS NULL, NULL, concat(if(round(toFloat64OrNull(NULL), 2) < 0, '-', ''), reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(splitByChar('.', toString(abs(round(toFloat64OrNull(NULL), 2))))[1]), __i, 3), range(1, length(splitByChar('.', toString(abs(round(toFloat64OrNull(NULL), 2))))[1]) + 1, 3)), ',')), if(position(toString(abs(round(toFloat64OrNull(NULL), 2))), '.') > 0, concat('.', splitByChar('.', toString(abs(round(toFloat64OrNull(NULL), 2))))[2]), ''))) AS `i`
        FROM (
            SELECT *, if(toFloat64OrNull(NULL) IS NULL, NULL, concat('0x', if(trim(LEADING '0' FROM hex(if(isFinite(toFloat64OrNull(NULL)), toInt64(if(isFinite(toFloat64OrNull(NULL)), toFloat64OrNull(NULL), 0)), NULL))) = '', '0', trim(LEADING '0' FROM hex(if(isFinite(toFloat64OrNull(NULL)), toInt64(if(isFinite(toFloat64OrNull(NULL)), toFloat64OrNull(NULL), 0)), NULL)))))) AS `h`
            FROM (
                SELECT *, if(59 IS NULL, NULL, concat(if(intDiv(if(isFinite(floor(59)), toInt64(if(isFinite(floor(59)), floor(59), 0)), NULL), 86400) > 0, concat(toString(intDiv(if(isFinite(floor(59)), toInt64(if(isFinite(floor(59)), floor(59), 0)), NULL), 86400)), '+'), ''), leftPad(toString(intDiv((if(isFinite(floor(59)), toInt64(if(isFinite(floor(59)), floor(59), 0)), NULL) % 86400), 3600)), 2, '0'), ':', leftPad(toString(intDiv((if(isFinite(floor(59)), toInt64(if(isFinite(floor(59)), floor(59), 0)), NULL) % 86400) % 3600, 60)), 2, '0'), ':', leftPad(toString((if(isFinite(floor(59)), toInt64(if(isFinite(floor(59)), floor(59), 0)), NULL) % 86400) % 60), 2, '0'))) AS `g`
                FROM (
                    SELECT *, if(90061 IS NULL, NULL, concat(if(intDiv(if(isFinite(floor(90061)), toInt64(if(isFinite(floor(90061)), floor(90061), 0)), NULL), 86400) > 0, concat(toString(intDiv(if(isFinite(floor(90061)), toInt64(if(isFinite(floor(90061)), floor(90061), 0)), NULL), 86400)), '+'), ''), leftPad(toString(intDiv((if(isFinite(floor(90061)), toInt64(if(isFinite(floor(90061)), floor(90061), 0)), NULL) % 86400), 3600)), 2, '0'), ':', leftPad(toString(intDiv((if(isFinite(floor(90061)), toInt64(if(isFinite(floor(90061)), floor(90061), 0)), NULL) % 86400) % 3600, 60)), 2, '0'), ':', leftPad(toString((if(isFinite(floor(90061)), toInt64(if(isFinite(floor(90061)), floor(90061), 0)), NULL) % 86400) % 60), 2, '0'))) AS `f`
                    FROM (
                        SELECT *, if(12 IS NULL, NULL, concat(if(round(12, 2) < 0, '-', ''), reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(splitByChar('.', toString(abs(round(12, 2))))[1]), __i, 3), range(1, length(splitByChar('.', toString(abs(round(12, 2))))[1]) + 1, 3)), ',')), if(position(toString(abs(round(12, 2))), '.') > 0, concat('.', splitByChar('.', toString(abs(round(12, 2))))[2]), ''))) AS `e`
                        FROM (
                            SELECT *, if((-(1234.5)) IS NULL, NULL, concat(if(round((-(1234.5)), 2) < 0, '-', ''), reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(splitByChar('.', toString(abs(round((-(1234.5)), 2))))[1]), __i, 3), range(1, length(splitByChar('.', toString(abs(round((-(1234.5)), 2))))[1]) + 1, 3)), ',')), if(position(toString(abs(round((-(1234.5)), 2))), '.') > 0, concat('.', splitByChar('.', toString(abs(round((-(1234.5)), 2))))[2]), ''))) AS `d`
                            FROM (
                                SELECT *, if(1234567.891 IS NULL, NULL, concat(if(round(1234567.891, 2) < 0, '-', ''), reverse(arrayStringConcat(arrayMap(__i -> substring(reverse(splitByChar('.', toString(abs(round(1234567.891, 2))))[1]), __i, 3), range(1, length(splitByChar('.', toString(abs(round(1234567.891, 2))))[1]) + 1, 3)), ',')), if(position(toString(abs(round(1234567.891, 2))), '.') > 0, concat('.', splitByChar('.', toString(abs(round(1234567.891, 2))))[2]), ''))) AS `c`
                                FROM (
                                    SELECT *, if(0 IS NULL, NULL, concat('0x', if(trim(LEADING '0' FROM hex(if(isFinite(0), toInt64(if(isFinite(0), 0, 0)), NULL))) = '', '0', trim(LEADING '0' FROM hex(if(isFinite(0), toInt64(if(isFinite(0), 0, 0)), NULL)))))) AS `b`
                                    FROM (
                                        SELECT *, if(255 IS NULL, NULL, concat('0x', if(trim(LEADING '0' FROM hex(if(isFinite(255), toInt64(if(isFinite(255), 255, 0)), NULL))) = '', '0', trim(LEADING '0' FROM hex(if(isFinite(255), toInt64(if(isFinite(255), 255, 0)), NULL)))))) AS `a`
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
