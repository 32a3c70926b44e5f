SELECT `user`, `fullname`, `level`
FROM `chsql_it`.`lookup_users`
ORDER BY `__row`
