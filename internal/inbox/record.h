// Filing firings: a firing's rows split by entity, each entity onto its open
// item or a new one, at most 25 entity items per firing and the rest onto the
// rule's "other entities" item.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/inbox/item.h"
#include "internal/json/json.h"

namespace orvanel::inbox {

// An open item that was closed between Record's listing and its update.
inline constexpr base::Kind kErrClosedMeanwhile{"closed_meanwhile", "closed meanwhile"};

// One result row: field name to value.
using FiringRow = std::map<std::string, json::Value>;

// One firing of one rule.
struct NewFiring {
  std::string Source;  // empty: "alert"
  std::string Rule;
  std::string Title;
  std::string Detection;
  std::vector<std::string> Attack;
  std::string Severity;  // anything but the five: "medium"
  std::string Message;
  std::optional<base::Time> At;  // unset: the store's now
  std::string Via;
  std::string Query;
  std::string Earliest;
  std::string Latest;
  std::string Health;
  std::string Host;
  std::string Link;
  std::optional<std::vector<std::string>> Indexes;  // absent for health checks
  std::vector<std::string> Columns;
  std::vector<FiringRow> Rows;
  int64_t Count = 0;
  std::optional<std::vector<std::string>> GroupBy;  // absent: DefaultGroupBy; empty: one item
  int64_t MaxOpen = 0;                              // 0 or less: no ceiling
  std::string MessageField;
  // The rows' rowPrint, one a row, from a caller that prints them for its
  // own use too (the threat-intel sightings); otherwise printed here.
  std::vector<std::string> Prints;
};

// One item a firing went to.
struct RecordedItem {
  int64_t ID = 0;
  std::map<std::string, std::string> Entity;
  std::string EntityLabel;
  int64_t Case = 0;
  bool New = false;
};
ORV_JSON(RecordedItem, F("id", &RecordedItem::ID), F("entity", &RecordedItem::Entity, kOmitEmpty),
         F("entity_label", &RecordedItem::EntityLabel, kOmitEmpty),
         F("case", &RecordedItem::Case, kOmitEmpty), F("new", &RecordedItem::New, kOmitEmpty))

// What Record filed; on an error part-way, what was filed before it.
struct Recorded {
  std::vector<int64_t> Created;
  std::vector<int64_t> Recurred;
  std::vector<RecordedItem> Items;
};

// One entity group of a firing; rows point into the firing.
struct group {
  std::map<std::string, std::string> entity;
  std::string label;
  std::string key;
  std::vector<const FiringRow*> rows;
};

inline constexpr size_t kMaxEntityItems = 25;
inline constexpr std::string_view kOtherEntities = "other entities";

// The group-by when the caller names none: the first user field and the
// first host field present in the columns or the first 200 rows.
std::vector<std::string> DefaultGroupBy(const std::vector<std::string>& columns,
                                        const std::vector<FiringRow>& rows);
std::vector<group> groupRows(std::string_view rule, const std::vector<FiringRow>& rows,
                             const std::vector<std::string>& groupBy);
// A value with a blank, a double quote or "=" in JSON quotes, else bare.
std::string quoteLabel(std::string_view value);
// f's rows into it; at and severity are f's with the store's defaults.
void addFiring(Item& it, const group& g, const NewFiring& f, base::Time at, const std::string& severity,
               int64_t size);
// The distinct index names of the rows, sorted; none when any row lacks one.
std::vector<std::string> rowIndexes(const std::vector<const FiringRow*>& rows);
// A copy with every string value over 1024 bytes cut to 1024 bytes and "…".
FiringRow keepRow(const FiringRow& row);
// A row's print (base::ShortPrint of its kept form), so the same event found
// by two runs prints the same and 5 prints apart from "5".
std::string rowPrint(const FiringRow& row);
// rowPrint of each row, in order.
std::vector<std::string> rowPrints(const std::vector<FiringRow>& rows);

struct ValueCount {
  std::string Value;
  int64_t Count = 0;
};
ORV_JSON(ValueCount, F("value", &ValueCount::Value), F("count", &ValueCount::Count))
struct FieldSummary {
  std::string Field;
  int64_t Distinct = 0;
  std::vector<ValueCount> Top;
};
ORV_JSON(FieldSummary, F("field", &FieldSummary::Field), F("distinct", &FieldSummary::Distinct),
         F("top", &FieldSummary::Top))
std::vector<FieldSummary> EntitySummary(const std::vector<Row>& rows);

// The text form of a row value; empty counts as absent.
std::string valueText(const json::Value& v);

}  // namespace orvanel::inbox
