SELECT * EXCEPT (`_time`)
FROM (
    SELECT *, arrayFilter(__mv -> ifNull((toFloat64OrNull(__mv) > 1), 0), t3.`t`) AS `big`, arrayFilter(__mv -> ifNull((__mv = 'x'), 0), if(t3.`one` IS NULL, CAST([], 'Array(String)'), [t3.`one`])) AS `single`, CAST([], 'Array(String)') AS `empty`
    FROM (
        SELECT *, length(t2.`s`) AS `n`, arrayElementOrNull(t2.`s`, if(if(isFinite(if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1)), toInt64(if(isFinite(if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1)), if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1), 0)), NULL) >= 1, if(isFinite(if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1)), toInt64(if(isFinite(if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1)), if((-(1)) < 0, length(t2.`s`) + (-(1)) + 1, (-(1)) + 1), 0)), NULL), 0)) AS `last`, arrayElementOrNull(t2.`s`, if(if(isFinite(if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1)), toInt64(if(isFinite(if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1)), if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1), 0)), NULL) >= 1, if(isFinite(if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1)), toInt64(if(isFinite(if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1)), if(0 < 0, length(t2.`s`) + 0 + 1, 0 + 1), 0)), NULL), 0)) AS `first`, arrayElementOrNull(t2.`s`, if(if(isFinite(if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1)), toInt64(if(isFinite(if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1)), if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1), 0)), NULL) >= 1, if(isFinite(if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1)), toInt64(if(isFinite(if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1)), if(5 < 0, length(t2.`s`) + 5 + 1, 5 + 1), 0)), NULL), 0)) AS `out`, arrayStringConcat(t2.`s`, ';') AS `j`, 'x' AS `one`, if(isNull(NULL), NULL, 1) AS `none`, splitByString(',', '1,2,3') AS `t`
        FROM (
            SELECT *, splitByString(',', 'a,b,c') AS `s`
            FROM (
                SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
                FROM (SELECT arrayJoin(range(1)) AS `__row`)
            ) AS t1
        ) AS t2
    ) AS t3
) AS t4
