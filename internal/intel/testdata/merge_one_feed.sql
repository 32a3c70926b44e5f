SELECT 3 AS `version`, cityHash64(`v`) AS `id`, any(`ty`) AS `type`, `v` AS `value`, any(`pf`) AS `prefix`, arrayStringConcat(arraySort(groupUniqArray(`fd`)), ',') AS `feeds`, toUInt16(uniqExact(`fd`)) AS `feed_count`, toUInt8(max(`conf`)) AS `confidence`, argMax(`th`, `conf`) AS `threat`, argMax(`tg`, `conf`) AS `tags`, argMax(`rf`, `conf`) AS `ref`, min(`fs`) AS `first_seen`, max(`ls`) AS `last_seen`, if(countIf(`exp` = toDateTime(0, 'UTC')) > 0, toDateTime(0, 'UTC'), max(`exp`)) AS `expires`
FROM (
SELECT `feed` AS `fd`, `type` AS `ty`, `value` AS `v`, `prefix` AS `pf`, `threat` AS `th`, `tags` AS `tg`, `ref` AS `rf`,
`first_seen` AS `fs`, `last_seen` AS `ls`, transform(`feed`, ['alpha'], [90], 70) AS `conf`, if(`valid_until` > toDateTime(0, 'UTC'), `valid_until`, if(transform(`feed`, ['alpha'], [0], 0) > 0, `last_seen` + toIntervalDay(transform(`feed`, ['alpha'], [0], 0)), toDateTime(0, 'UTC'))) AS `exp`
FROM `orv`.`intel_indicators`
WHERE (`feed`, `batch`) IN (('alpha', 1)) AND (`exp` = toDateTime(0, 'UTC') OR `exp` > now())
)
GROUP BY `v`
