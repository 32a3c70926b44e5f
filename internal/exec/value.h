// The in-process engine's data model: a Table of Rows, each row a mapping
// from field name to a ch::Value (absent, boolean, integer, float, text,
// time, list, object), and the conversions every step, the evaluator and the
// aggregations read values with.
//
//   Row r;
//   r.Set("status", Value(int64_t{404}));
//   ToNumber(r.Get("status"));          // 404
//   Format(Value(0.1 + 0.2));           // "0.30000000000000004"
//   compare(Value("9"), Value("10"));   // -1: both read as numbers
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/ch/value.h"
#include "internal/json/json.h"
#include "internal/spl/wildcard.h"

namespace orvanel::exec {

using Value = ch::Value;

// One field of a row. An entry whose value is absent (null) differs from a
// missing field only where a step walks a row's entries.
struct Entry {
  std::string name;
  Value value;
};

// A mapping from field name (bytes, compared exactly) to value. Entries keep
// the order they were added in, which carries no meaning.
class Row {
 public:
  Row() = default;
  Row(std::initializer_list<Entry> entries) : entries_(entries) {}
  // A copy keeps room for a few more fields, so the steps that add fields
  // (eval, rex, lookups) seldom move a row's entries again.
  Row(const Row& o) {
    entries_.reserve(o.entries_.size() + kSpare);
    entries_.insert(entries_.end(), o.entries_.begin(), o.entries_.end());
  }
  Row& operator=(const Row& o) {
    if (this != &o) *this = Row(o);
    return *this;
  }
  Row(Row&&) noexcept = default;
  Row& operator=(Row&&) noexcept = default;

  // The field's value; absent when the row lacks it.
  const Value& Get(std::string_view name) const {
    const Value* v = Find(name);
    return v ? *v : Absent();
  }
  // The entry's value, or null when the row has no entry of that name.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Sets the field, replacing an entry of the same name.
  void Set(std::string_view name, Value v);
  // Find and Set starting from a guess at the entry's place, which they
  // update. The rows of a table mostly hold their fields in one order: a
  // step naming a field in every row then reads one entry of each, not all
  // those before it (40k rows' entries outgrow the caches, and the scan
  // went to memory for each).
  const Value* Find(std::string_view name, size_t& at) const;
  Value* Find(std::string_view name, size_t& at);
  void Set(std::string_view name, Value v, size_t& at);
  // Asks the cache for the entry at that place: a step about to read rows
  // ahead of the one it is at hides their misses (the rows' blocks lie too
  // far apart for the hardware to guess).
  void Prefetch(size_t at) const {
    if (at < entries_.size()) __builtin_prefetch(entries_.data() + at);
  }
  // Removes the entry; false when there was none.
  bool Remove(std::string_view name);
  // Removes the entry and gives its value; nullopt when there was none.
  std::optional<Value> Take(std::string_view name);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::span<const Entry> entries() const { return entries_; }
  std::vector<Entry>& mutable_entries() { return entries_; }
  void reserve(size_t n) { entries_.reserve(n); }

  bool operator==(const Row&) const = default;
  static const Value& Absent();

 private:
  static constexpr size_t kSpare = 4;
  std::vector<Entry> entries_;
};

// How many rows ahead a pass over a table prefetches (Row::Prefetch): about
// a memory latency's worth of one row's work.
inline constexpr size_t kAhead = 8;

struct Table {
  std::vector<std::string> Columns;  // display order, each name once
  std::vector<Row> Rows;
  bool Events = false;  // the rows are stored events, not a computed result
  // Over events, the steps' removals and renames of names: the events'
  // fields may hold any name but one these took away (ResolveAt gives it
  // no name they held).
  std::vector<spl::FieldOp> Gone;
};

// ---- conversions ----

// A boolean is its own truth; a number is true when not zero (NaN is true);
// every other value has no truth value (nullopt).
std::optional<bool> Truth(const Value& v);
// Booleans 1 or 0, integers and floats (NaN and infinities too), texts
// trimmed of Unicode white space in Go's number syntax and finite, times as
// seconds with millisecond precision. nullopt: no number.
std::optional<double> ToNumber(const Value& v);
// The reading for ordering: as ToNumber, but texts are not trimmed and may be
// NaN, Inf and Infinity.
std::optional<double> toFloat(const Value& v);
// The text that eval functions see: lists joined with ",", times as epoch
// seconds. nullopt only for the absent value.
std::optional<std::string> ToString(const Value& v);
// ToString with the absent value as empty text.
std::string ToStringOrEmpty(const Value& v);
// The display text of a cell: lists one element per line, times as
// 2024-03-05T07:08:09.123Z, objects as map[k:v ...].
std::string Format(const Value& v);
// The instant in UTC to the millisecond, cut toward the past, as
// absl::FormatTime's "%Y-%m-%dT%H:%M:%E3SZ" gives it (base::FormatMillis):
// 2024-03-05T07:08:09.123Z. Every time cell is written so.
std::string MilliUTC(absl::Time t);
// The shortest float text without exponent: 3, 0.1, -0, NaN, +Inf.
std::string FormatNumber(double f);
// A boolean as the float 1 or 0; every other value unchanged.
Value Normalize(Value v);
// A decoded JSON value: a whole number (no fraction or exponent) that fits
// is an integer, kept exactly past 2^53; other numbers are floats; arrays are
// lists and objects maps.
Value FromJSON(const json::Value& v);
// Seconds since the epoch with millisecond precision (floored to whole ms).
double TimeSeconds(ch::Time t);

// One value's reading for the order of sort, made once so that comparing
// touches no row: absent or not, the toFloat number, and the Format text (a
// text's own bytes; other kinds formatted only when a comparison needs it).
// The value must outlive the reading.
struct SortReading {
  bool null = true;
  bool has_num = false;
  double num = 0;
  std::string_view text;
  const Value* v = nullptr;  // for the text of kinds other than text
  mutable std::optional<std::string> formatted;
  std::string_view Text() const {
    if (v == nullptr) return text;
    if (!formatted) formatted = Format(*v);
    return *formatted;
  }
};
SortReading ReadForSort(const Value& v);
// The order of sort, the one SQL's ORDER BY of a field gives: absent
// first, then the values that read as numbers (toFloat) by number, NaN
// after +Inf, then the rest by their Format texts byte by byte, a list by
// its values' texts one by one (a value beside it as a list of one). A
// strict weak order on any mix, so the order of mixed rows is not the
// input's.
int compare(const SortReading& a, const SortReading& b);
int compare(const Value& a, const Value& b);

// "*" matches any run of bytes; every other byte only itself.
bool globMatch(std::string_view pattern, std::string_view text);

// ---- rows and columns ----

Row copyRow(const Row& r);
bool hasColumn(std::span<const std::string> columns, std::string_view name);
void addColumn(Table& t, std::string_view name);
std::vector<std::string> withColumn(const std::vector<std::string>& columns, std::string_view name);
std::vector<std::string> dedupe(std::span<const std::string> names);
bool matchAny(std::span<const std::string> patterns, std::string_view name);
std::vector<std::string> sortedKeys(std::span<const std::string> names);
std::vector<Row> reversed(const std::vector<Row>& rows);
bool isNumber(const Value& v);
bool isNumeric(const Value& v);

}  // namespace orvanel::exec
