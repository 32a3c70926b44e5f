// head and dedup.
#include <absl/container/flat_hash_map.h>
#include <absl/strings/str_join.h>

#include "internal/exec/agg.h"
#include "internal/exec/eval.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/printer.h"

namespace orvanel::exec {

// Counts how many leading rows to keep, then cuts the table once. With a condition, the count ends
// at the first row that fails it, and later rows aren't evaluated.
base::Result<Table> Head::Apply(const base::Context& ctx, Table t) {
  size_t keep = t.Rows.size();
  if (Expr) {
    Ticker tick(ctx);
    keep = 0;
    for (const Row& r : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      evaluator ev(&env, &r);
      Value v = ORV_TRY(ev.eval(Expr.get()));
      // A condition that is neither true nor false, as over a missing field, takes the value of
      // the Null option.
      bool truth = Truth(v).value_or(Null);
      if (!truth) {
        // The row that ended the run is counted too: for x<5 over 1, 3, 7, 2 this keeps 1, 3 and
        // 7.
        if (KeepLast) keep++;
        break;
      }
      keep++;
    }
  }
  // A negative N means no limit. With both a limit and a condition, the smaller count wins.
  if (N >= 0 && static_cast<size_t>(N) < keep) keep = static_cast<size_t>(N);
  t.Rows.resize(keep);
  Table out;
  out.Columns = std::move(t.Columns);
  out.Rows = std::move(t.Rows);
  return out;
}

std::string Head::Describe() const {
  if (!Expr) return fmt::format("head {}", N);
  std::string out = N < 0 ? "head " + spl::FormatExpr(Expr) : fmt::format("head {} {}", N, spl::FormatExpr(Expr));
  if (KeepLast) out += " keeplast";
  if (Null) out += " null";
  return out;
}

base::Result<Table> Dedup::Apply(const base::Context& ctx, Table t) {
  Table out;
  out.Columns = t.Columns;
  for (const std::string& f : Fields) {
    if (!hasColumn(t.Columns, f) && !KeepEmpty && !KeepEvents) return out;
  }
  // sortby orders as sort does: numeric texts as numbers.
  ORV_CHECK(SortRows(ctx, t.Rows, SortBy));
  Ticker tick(ctx);
  absl::flat_hash_map<std::string, int64_t> seen;
  const bool plain = !KeepEvents && !KeepEmpty && !Consecutive;
  std::optional<std::string> last_key;
  int64_t run = 0;
  for (Row& r : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto [key, ok] = groupKey(r, Fields);
    if (!ok) {
      if (!plain && (KeepEmpty || KeepEvents)) out.Rows.push_back(std::move(r));
      continue;
    }
    bool dup;
    if (Consecutive) {
      // Only the previous key matters here, so a key that returns after another one starts again
      // at 1.
      run = last_key && *last_key == key ? run + 1 : 1;
      last_key = key;
      dup = run > Count;
    } else {
      dup = ++seen[key] > Count;
    }
    if (!dup) {
      out.Rows.push_back(std::move(r));
    } else if (KeepEvents) {
      // With KeepEvents a duplicate stays as a row and loses only the fields compared.
      for (const std::string& f : Fields) r.Set(f, Value());
      out.Rows.push_back(std::move(r));
    }
  }
  return out;
}

std::string Dedup::Describe() const {
  std::string out = fmt::format("dedup {} {}", Count, absl::StrJoin(Fields, ", "));
  if (KeepEvents) out += " keepevents=true";
  if (KeepEmpty) out += " keepempty=true";
  if (Consecutive) out += " consecutive=true";
  if (!SortBy.empty()) out += " sortby " + spl::FormatSortKeys(SortBy);
  return out;
}

}  // namespace orvanel::exec
