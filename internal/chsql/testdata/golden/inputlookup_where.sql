SELECT t2.`user` AS `user`, t2.`fullname` AS `fullname`
FROM (
    SELECT *
    FROM (
        SELECT `user`, `fullname`, `level`
        FROM `chsql_it`.`lookup_users`
        ORDER BY `__row`
    ) AS t1
    WHERE (t1.`level` IS NOT NULL AND (lower(t1.`level`) = 'staff'))
) AS t2
