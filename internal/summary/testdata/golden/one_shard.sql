-- table
CREATE TABLE IF NOT EXISTS `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel`
ENGINE = ReplicatedAggregatingMergeTree
PARTITION BY toYYYYMM(`_time`)
ORDER BY (`_time`, `status`)
SETTINGS allow_nullable_key = 1
EMPTY AS
SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 5 MINUTE, 'UTC'), 3, 'UTC') AS `_time`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`status`)], [dynamicType(CAST(t1.`fields`.`status`, 'Dynamic')) = 'Float64']), 1) AS `status`, countState() AS `__s1`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `orvanel`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(0, 'UTC') AND `_time` < fromUnixTimestamp64Milli(0, 'UTC')
      AND (`index` = 'web')
) AS t1
WHERE t1.`fields`.`status` IS NOT NULL
GROUP BY `_time`, `status`;
-- table, 30 days
CREATE TABLE IF NOT EXISTS `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel`
ENGINE = ReplicatedAggregatingMergeTree
PARTITION BY toYYYYMM(`_time`)
ORDER BY (`_time`, `status`)
TTL toDateTime(`_time`) + INTERVAL 30 DAY
SETTINGS allow_nullable_key = 1
EMPTY AS
SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 5 MINUTE, 'UTC'), 3, 'UTC') AS `_time`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`status`)], [dynamicType(CAST(t1.`fields`.`status`, 'Dynamic')) = 'Float64']), 1) AS `status`, countState() AS `__s1`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `orvanel`.`events`
    WHERE `_time` >= fromUnixTimestamp64Milli(0, 'UTC') AND `_time` < fromUnixTimestamp64Milli(0, 'UTC')
      AND (`index` = 'web')
) AS t1
WHERE t1.`fields`.`status` IS NOT NULL
GROUP BY `_time`, `status`;
-- distributed
CREATE TABLE IF NOT EXISTS `orvanel`.`summary_00c0ffee42_all` ON CLUSTER `orvanel` AS `orvanel`.`summary_00c0ffee42`
ENGINE = Distributed(`orvanel`, `orvanel`, `summary_00c0ffee42`, rand());
-- view
CREATE MATERIALIZED VIEW IF NOT EXISTS `orvanel`.`summary_00c0ffee42_mv` ON CLUSTER `orvanel` TO `orvanel`.`summary_00c0ffee42` AS
SELECT toDateTime64(toStartOfInterval(t1.`_time`, INTERVAL 5 MINUTE, 'UTC'), 3, 'UTC') AS `_time`, arrayElement(arrayMap((__t, __f) -> if(__f AND position(__t, 'e') > 0, concat(substring(__t, 1, startsWith(__t, '-')), if(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) < 0, concat('0.', leftPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(length(replaceRegexpAll(__t, '[-.]|e.*', '')) - toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) - 1), '0')), rightPad(replaceRegexpAll(__t, '[-.]|e.*', ''), toUInt32(toInt32OrZero(replaceRegexpOne(__t, '.*e', '')) + 1), '0'))), __t), [toString(t1.`fields`.`status`)], [dynamicType(CAST(t1.`fields`.`status`, 'Dynamic')) = 'Float64']), 1) AS `status`, countState() AS `__s1`
FROM (
    SELECT `_time`, `_raw`, `host`, `source`, `sourcetype`, `index`, `_indextime`, `fields`
    FROM `orvanel`.`events`
    WHERE getSetting('log_comment') != 'orvanel:moved'
      AND `_time` >= fromUnixTimestamp64Milli(1715346000000, 'UTC')
      AND (`index` = 'web')
) AS t1
WHERE t1.`fields`.`status` IS NOT NULL
GROUP BY `_time`, `status`;
-- drop
DROP TABLE IF EXISTS `orvanel`.`summary_00c0ffee42_mv` ON CLUSTER `orvanel` SYNC;
-- drop
DROP TABLE IF EXISTS `orvanel`.`summary_00c0ffee42_all` ON CLUSTER `orvanel` SYNC;
-- drop
DROP TABLE IF EXISTS `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel` SYNC;
-- delete
ALTER TABLE `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel` DELETE WHERE `_time` >= fromUnixTimestamp64Milli(1715335500000, 'UTC') SETTINGS mutations_sync = 2;
-- modify ttl
ALTER TABLE `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel` MODIFY TTL toDateTime(`_time`) + INTERVAL 30 DAY;
-- remove ttl
ALTER TABLE `orvanel`.`summary_00c0ffee42` ON CLUSTER `orvanel` REMOVE TTL;
-- read
`orvanel`.`summary_00c0ffee42`;

