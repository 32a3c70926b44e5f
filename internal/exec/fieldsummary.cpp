/*
 * Profiles the covered columns of a table in one pass over its rows. Apply tallies each column's
 * distinct texts and their counts, then SummaryRow turns each tally into one output row without
 * going back to the rows. Numeric figures come from the distinct texts weighted by count, so
 * memory grows with distinct values, not with rows. The ticker is asked at each row and can end
 * the pass with an error, in which case no partial table is returned.
 */
#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>

#include "internal/exec/agg.h"
#include "internal/exec/sort.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/json/json.h"
#include "internal/spl/printer.h"

namespace orvanel::exec {

namespace {

// Elements without a text form are skipped, so an empty result means the row has nothing to count
// for this field.
std::vector<std::string> fieldValues(const Value& v) {
  std::vector<std::string> out;
  if (v.is_list()) {
    for (const Value& e : v.list()) {
      if (auto s = ToString(e)) out.push_back(std::move(*s));
    }
  } else if (auto s = ToString(v)) {
    out.push_back(std::move(*s));
  }
  return out;
}

struct fieldStats {
  // Rows with at least one text, while counts tallies texts: a row holding the list a, a, b adds 1
  // here, 2 to a and 1 to b.
  int64_t events = 0;
  absl::flat_hash_map<std::string, int64_t> counts;
};

Row SummaryRow(const std::string& name, const fieldStats& st, int64_t max_vals) {
  int64_t n = 0;
  double sum = 0, lo = 0, hi = 0;
  std::vector<std::pair<double, int64_t>> nums;
  for (const auto& [text, count] : st.counts) {
    auto x = ToNumber(Value(text));
    if (!x) continue;
    // The map's order picks no sign.
    if (n == 0 || picks(*x, lo, false)) lo = *x;
    if (n == 0 || picks(*x, hi, true)) hi = *x;
    // Weighted by occurrence, so n counts numeric texts seen, not distinct ones.
    n += count;
    nums.emplace_back(*x, count);
  }
  // Summed by number then count, as SQL sums them: the last digit of the
  // mean and the spread is then the same on both roads, whatever order the
  // map gives.
  std::sort(nums.begin(), nums.end());
  for (const auto& [x, c] : nums) sum += x * static_cast<double>(c);
  Row r;
  r.Set("field", Value(name));
  r.Set("count", Value(st.events));
  r.Set("distinct_count", Value(static_cast<int64_t>(st.counts.size())));
  r.Set("is_exact", Value(int64_t{1}));
  // These stay null when no text of the field reads as a number.
  Value mx, mean, mn, sd;
  if (n > 0) {
    double m = sum / static_cast<double>(n);
    // Corrected by the mean of what the values leave over it: values far
    // from zero and close together keep their spread whatever order the
    // map gave them in, as in SQL.
    double left = 0;
    for (const auto& [x, c] : nums) left += static_cast<double>(c) * (x - m);
    if (std::isfinite(left)) m += left / static_cast<double>(n);
    mx = Value(hi);
    mn = Value(lo);
    mean = Value(m);
    if (n >= 2) {
      double sq = 0;
      for (const auto& [x, c] : nums) sq += static_cast<double>(c) * ((x - m) * (x - m));
      // Sample deviation, hence n - 1 and the need for two numbers. For 1 seen twice and 4 once,
      // the mean is 2, sq is 2 + 4 = 6 and the result is sqrt(3).
      sd = Value(std::sqrt(sq / static_cast<double>(n - 1)));
    }
  }
  r.Set("max", mx);
  r.Set("mean", mean);
  r.Set("min", mn);
  r.Set("numeric_count", Value(n));
  r.Set("stdev", sd);
  std::vector<std::pair<std::string, int64_t>> vals(st.counts.begin(), st.counts.end());
  Permute(vals, SortedOrder(vals.size(), [&](uint32_t a, uint32_t b) {
            if (vals[a].second != vals[b].second) return vals[a].second > vals[b].second;
            return vals[a].first < vals[b].first;
          }));
  // Cut after sorting, so the most frequent values stay; zero or a negative limit keeps them all.
  if (max_vals > 0 && static_cast<size_t>(max_vals) < vals.size()) vals.resize(max_vals);
  std::string json = "[";
  for (size_t i = 0; i < vals.size(); i++) {
    if (i) json += ',';
    json += "{\"value\":" + json::QuoteString(vals[i].first, true) + ",\"count\":" + std::to_string(vals[i].second) + "}";
  }
  json += ']';
  r.Set("values", Value(json));
  return r;
}

}  // namespace

base::Result<Table> Fieldsummary::Apply(const base::Context& ctx, Table t) {
  std::vector<std::string> fields;
  for (const std::string& c : t.Columns) {
    if (Cmd->Covers(c)) fields.push_back(c);
  }
  std::vector<fieldStats> stats(fields.size());
  Ticker tick(ctx);
  for (const Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    for (size_t i = 0; i < fields.size(); i++) {
      auto texts = fieldValues(row.Get(fields[i]));
      if (texts.empty()) continue;
      stats[i].events++;
      for (std::string& s : texts) stats[i].counts[std::move(s)]++;
    }
  }
  std::vector<size_t> order;
  for (size_t i = 0; i < fields.size(); i++) {
    if (stats[i].events > 0) order.push_back(i);
  }
  // Rows come out by field name, not in the table's column order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fields[a] < fields[b]; });
  Table out;
  out.Columns = {"field", "count", "distinct_count", "is_exact", "max", "mean", "min", "numeric_count", "stdev", "values"};
  for (size_t i : order) out.Rows.push_back(SummaryRow(fields[i], stats[i], Cmd->MaxVals));
  return out;
}

std::string Fieldsummary::Describe() const { return spl::FormatCommand(*Cmd); }

}  // namespace orvanel::exec
