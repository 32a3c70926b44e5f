// What the catalogue's files share.
#pragma once

#include <absl/strings/str_join.h>

#include "internal/catalogue/api/api.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"

namespace orvanel::catalogue::api {

// The quoted keys are what a reader of the JSON sees, so changing one changes the answer's format,
// while a member can be renamed here without touching it. A key without kOmitEmpty belongs to the
// fixed shape of its object. In IndexFields the index, sourcetype, time range and sample are such
// keys, while fields, field and values carry the flag, so a reader must allow for their absence. A
// new member stays out of the JSON until it is listed here.
ORV_JSON(fieldCount, F("name", &fieldCount::Name), F("count", &fieldCount::Count))
ORV_JSON(fieldValue, F("value", &fieldValue::Value), F("count", &fieldValue::Count))
ORV_JSON(IndexFields, F("index", &IndexFields::Index), F("sourcetype", &IndexFields::Sourcetype),
         F("earliest", &IndexFields::Earliest), F("latest", &IndexFields::Latest), F("sample", &IndexFields::Sample),
         F("fields", &IndexFields::Fields, kOmitEmpty), F("field", &IndexFields::Field, kOmitEmpty),
         F("values", &IndexFields::Values, kOmitEmpty))
ORV_JSON(sourceCount, F("name", &sourceCount::Name), F("count", &sourceCount::Count),
         F("last", &sourceCount::Last, kOmitEmpty))
ORV_JSON(dataIndex, F("name", &dataIndex::Name), F("count", &dataIndex::Count), F("last", &dataIndex::Last, kOmitEmpty),
         F("trend", &dataIndex::Trend), F("sourcetypes", &dataIndex::Sourcetypes), F("hosts", &dataIndex::Hosts),
         F("sources", &dataIndex::Sources))
ORV_JSON(DataSources, F("hours", &DataSources::Hours), F("buckets", &DataSources::Buckets),
         F("events", &DataSources::Events), F("indexes", &DataSources::Indexes),
         F("checked_at", &DataSources::CheckedAt))
ORV_JSON(indexMeta, F("description", &indexMeta::Description, kOmitEmpty), F("created_at", &indexMeta::CreatedAt),
         F("created_by", &indexMeta::CreatedBy, kOmitEmpty))
ORV_JSON(indexStat, F("name", &indexStat::Name), F("events", &indexStat::Events),
         F("raw_bytes", &indexStat::RawBytes), F("disk_bytes", &indexStat::DiskBytes),
         F("first", &indexStat::First, kOmitEmpty), F("last", &indexStat::Last, kOmitEmpty),
         F("builtin", &indexStat::Builtin, kOmitEmpty), F("made", &indexStat::Made, kOmitEmpty),
         F("description", &indexStat::Description, kOmitEmpty), F("created_at", &indexStat::CreatedAt, kOmitEmpty),
         F("created_by", &indexStat::CreatedBy, kOmitEmpty), F("readers", &indexStat::Readers),
         F("accounts", &indexStat::Accounts, kOmitEmpty))
ORV_JSON(indexTotals, F("events", &indexTotals::Events), F("disk_bytes", &indexTotals::DiskBytes),
         F("data_bytes", &indexTotals::DataBytes), F("raw_bytes", &indexTotals::RawBytes),
         F("parts", &indexTotals::Parts), F("oldest", &indexTotals::Oldest, kOmitEmpty),
         F("newest", &indexTotals::Newest, kOmitEmpty))
ORV_JSON(IndexesAnswer, F("indexes", &IndexesAnswer::Indexes), F("totals", &IndexesAnswer::Totals),
         F("counted", &IndexesAnswer::Counted), F("checked_at", &IndexesAnswer::CheckedAt),
         F("error", &IndexesAnswer::Error, kOmitEmpty))

const logx::Logger& logOf(const Deps& d);
// Handed out by reference: the caller does not own the client. Code that needs other credentials,
// another server or no timeout takes a changed copy through methods such as As, ForServer or
// Untimed, which leave this one as it is.
const ch::Client& searchClient(const Deps& d);
// The caller's index patterns; none outside a guarded request.
std::vector<std::string> patternsOf(const server::Request& r);
// A value of a row as text: texts as they are, anything else printed.
std::string textOf(const ch::Row& row, size_t i);
// True when the error says the events table is not there yet: an engine
// before its first load holds no events, which is no failure.
bool noEventsTable(const base::Error& err);

// A handler returns nothing, so its answer, and any failure it has to report, can reach the caller
// only through w.
void handleFields(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDataSources(const Deps& d, server::ResponseWriter& w, server::Request& r);
// Deps is not const here, unlike in the other four handlers, so this one can change what d holds.
// Whoever calls it needs a Deps that may be written to, not a const view of one.
void handleIndexes(Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutIndex(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteIndex(const Deps& d, server::ResponseWriter& w, server::Request& r);

}  // namespace orvanel::catalogue::api
