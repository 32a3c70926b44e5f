// The aggregation machinery under stats, eventstats, streamstats, chart,
// timechart and dedup: the accumulator of one aggregation, the function
// rules, grouping by field values and the typed order of groups.
//
//   auto aggs = ORV_TRY(newAggs("stats", cmd.Aggs, &env));
//   for (const group& g : groupRows(table, by)) {
//     Row out = ORV_TRY(aggregate(aggs, RowsOf(table, g)));
//   }
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/exec/step.h"
#include "internal/exec/value.h"
#include "internal/spl/ast.h"

namespace orvanel::exec {

// An integer as a double: the parts above and below 2^53, each an exact
// double while it is below 2^106, added once, as SQL converts its Int128.
double exactDouble(__int128 x);

// Whether x takes the place of best as min (or max): -0 orders before 0,
// as a group key does, so a zero's sign is no pick of whichever came first.
inline bool picks(double x, double best, bool want_max) {
  if (x == best) return x == 0 && std::signbit(x) != want_max;
  return want_max ? x > best : x < best;
}

// sumsq of times: a time is whole milliseconds, so the squares of the
// milliseconds sum to an exact integer, as SQL sums them in Int128; both
// roads turn it into seconds squared by the same roundings.
struct timeSquares {
  __int128 ms2 = 0;
  void add(int64_t ms) { ms2 += static_cast<__int128>(ms) * ms; }
  void sub(int64_t ms) { ms2 -= static_cast<__int128>(ms) * ms; }
  double seconds() const;
};

// The spread of times, from their milliseconds' exact sums as SQL reckons
// it: var (sample) or varp, in seconds squared; none below two (one) times.
double timeSpread(const std::vector<int64_t>& ms, bool sample);

// The sum of numbers that are each an exact count of 2^104ths below 2^62
// (every number from 2^-52 on, and 0), exactly, whatever order they come
// in, rounded once as SQL rounds its Int256; none once another number
// (NaN, an infinity, one past 2^62 or a tiny one) was added.
class exactSum {
 public:
  void add(double x);
  std::optional<double> value() const;

 private:
  // The whole parts, the fractions' 2^52nds and the 2^104ths below them.
  __int128 wholes_ = 0, parts_ = 0, parts2_ = 0;
  bool inexact_ = false;
};

// The spread of numbers that are each an exact count of 2^104ths below
// 2^62 (every number from 2^-52 on, and 0), from exact sums of their parts
// and their products as SQL reckons it, so the order of the rows changes no
// digit; none otherwise.
std::optional<double> exactSpread(const std::vector<double>& ns, bool sample);

class agg {
 public:
  spl::Agg spec;
  std::string fn;    // the function after aliases are folded
  std::string name;  // the output column
  double perc = 0;   // percentile functions: the fraction, 0 to 1
  const Env* env = nullptr;
  int64_t n = 0;
  std::vector<Value> vals;
  std::vector<double> times;
  // Functions that read only the numbers keep just those.
  bool numeric_only = false;
  bool spread = false;  // stdev, stdevp, var, varp
  std::vector<double> numbers;
  timeSquares squares;  // sumsq: the times taken
  // sum, avg and the spreads: the times' milliseconds, beside their
  // seconds in numbers.
  bool keeps_ms = false;
  std::vector<int64_t> time_ms;

  base::Status add(const Row& row);
  // add of a plain field's value already read from the row (no expression).
  void addField(const Row& row, const Value& field);
  base::Result<Value> result() const;
  void reset() {
    n = 0;
    vals.clear();
    times.clear();
    numbers.clear();
    squares = {};
    time_ms.clear();
  }
  std::vector<double> nums() const;
  std::vector<std::string> strs() const;
  // values and list give an empty list where a result is missing.
  Value Missing() const;

 private:
  void take(const Row& row, const Value& v);
};

base::Result<agg> newAgg(const spl::Agg& a, const Env* env);
// rate reads each value's _time: where the kinds the SQL gives the fields
// hold _time for no time (or none), it is refused before any row, as the
// SQL refuses it, rather than at the first value that comes.
base::Status rateNeedsTime(const std::vector<spl::Agg>& aggs, const TimeKind& kinds);
base::Result<std::vector<agg>> newAggs(std::string_view command, const std::vector<spl::Agg>& aggs,
                                       const Env* env);

// Each field's text and a NUL byte; false when a field has no value.
std::pair<std::string, bool> groupKey(const Row& row, const std::vector<std::string>& fields);

struct group {
  std::string key;
  std::vector<Value> vals;          // the group fields' values of its first row
  std::vector<const Row*> rows;     // in table order
  std::vector<agg> aggs;            // groupAggregate's accumulators
};

// A multivalue by-field puts the row in the group of each of its values, as
// SQL's arrayJoin does (the product of them over several such fields); a row
// whose list is empty is in no group. The table as it is when none has one.
// keys are the fields to group by: by itself, or the copies of it that hold
// each value while the by fields keep their rows' lists.
Table eachValueOfBy(Table t, const std::vector<std::string>& by, std::vector<std::string>& keys);

// In order of first appearance; none when a field is not a column.
std::vector<group> groupRows(const Table& t, const std::vector<std::string>& fields);

// True when every aggregation reads a plain field or counts rows, so that
// groupAggregate can feed them row by row.
bool streamable(const std::vector<agg>& aggs);
// groupRows and aggregate in one pass: each group's accumulators (a copy of
// aggs each) take its rows in table order as they come; each row is freed
// once read. With no fields, one group of every row (also of none).
base::Result<std::vector<group>> groupAggregate(const base::Context& ctx, Table t,
                                                const std::vector<std::string>& fields,
                                                const std::vector<agg>& aggs);

// 5 and "5" are one key value wherever it meets other keys: a key whose
// value is the text alone, at a place where another key holds the number of
// that text, holds the number, as SQL's groups do (and so orders among the
// numbers, not among the texts after 10).
void holdKeyNumbers(const std::vector<std::vector<Value>*>& keys);

// Absent first; booleans, times and numbers by value; else texts.
int compareTyped(const Value& a, const Value& b);

// The order of groups by their keys. Comparing two numbers as numbers and
// a number with a text as texts is no order where a text falls between two
// numbers (9 and 10 beside the text "5x": 9 < 10 < "5x" < 9), so SQL's rule
// decides, and the order is one whatever order the groups came in: a
// number after the numbers below it, a text after as many numbers as have
// texts below its own, counted over the rows SQL holds there (weights, one
// each when none); within those places compareTyped.
class KeyOrder {
 public:
  explicit KeyOrder(std::vector<const std::vector<Value>*> keys, std::span<const int64_t> weights = {});
  // Negative, zero or positive as group x's keys come before group y's.
  int Compare(uint32_t x, uint32_t y) const;

 private:
  std::vector<const std::vector<Value>*> keys_;
  size_t width_ = 0;
  std::vector<int64_t> slot_;  // group x's key i at x * width_ + i
};

// Ascending by vals, stably, through the engine's sort.
void sortGroups(std::vector<group>& groups);

// One result row: each aggregation's result under its name.
base::Result<Row> aggregate(std::vector<agg>& aggs, const std::vector<const Row*>& rows);

// "count, avg(x) AS y"-style names, each DefaultName, joined with ", ".
std::string describeAggs(const std::vector<spl::Agg>& aggs);

}  // namespace orvanel::exec
