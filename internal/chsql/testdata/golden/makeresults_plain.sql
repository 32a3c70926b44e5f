SELECT fromUnixTimestamp64Milli(1704153600000, 'UTC') AS `_time`
FROM (SELECT arrayJoin(range(1)) AS `__row`)
