SELECT `user`, `fullname`, `level`
FROM `chsql_it`.`lookup_users`
ORDER BY `__row`
LIMIT 4294967295 OFFSET 2
