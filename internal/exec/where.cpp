// The eval, where and search steps.
#include <optional>
#include <vector>

#include "internal/exec/eval.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/printer.h"

namespace orvanel::exec {

base::Result<Table> Eval::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  for (const spl::Assign& a : Assigns) addColumn(t, a.Field);
  // Row by row, every assignment in turn, so a row is read once: later
  // assignments still see the fields the earlier wrote, as if each ran over
  // every row before the next. The error is the one that order meets first:
  // after a failure at assignment k, later rows run only those before k.
  ch::TextPool texts;
  size_t upto = Assigns.size();
  std::optional<base::Error> failed;
  std::vector<size_t> at(Assigns.size(), 0);
  for (Row& r : t.Rows) {
    for (size_t k = 0; k < upto; k++) {
      if (tick()) return base::Fail(tick.Err());
      evaluator ev(&env, &r);
      ev.texts = &texts;
      base::Result<Value> v = ev.eval(Assigns[k].Expr.get());
      if (!v) {
        failed = std::move(v).error();
        upto = k;
        break;
      }
      r.Set(Assigns[k].Field, Normalize(std::move(*v)), at[k]);
    }
    if (upto == 0) break;
  }
  if (failed) return base::Fail(std::move(*failed));
  return t;
}

std::string Eval::Describe() const {
  std::string out = "eval ";
  for (size_t i = 0; i < Assigns.size(); i++) {
    if (i > 0) out += ", ";
    out += Assigns[i].Field + " = " + spl::FormatExpr(Assigns[i].Expr);
  }
  return out;
}

base::Result<Table> Where::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  size_t kept = 0;
  for (size_t i = 0; i < t.Rows.size(); i++) {
    if (tick()) return base::Fail(tick.Err());
    evaluator ev(&env, &t.Rows[i]);
    Value v = ORV_TRY(ev.eval(Expr.get()));
    auto truth = Truth(v);
    if (truth && *truth) {
      if (kept != i) t.Rows[kept] = std::move(t.Rows[i]);
      kept++;
    }
  }
  t.Rows.resize(kept);
  return t;
}

std::string Where::Describe() const { return "where " + spl::FormatExpr(Expr); }

base::Result<Table> Search::Apply(const base::Context& ctx, Table t) {
  if (!Expr) return t;
  ORV_CHECK(checkTimesCompared(Expr.get(), Kinds));
  Ticker tick(ctx);
  size_t kept = 0;
  for (size_t i = 0; i < t.Rows.size(); i++) {
    if (tick()) return base::Fail(tick.Err());
    if (ORV_TRY(searchMatch(Expr.get(), t.Rows[i], t.Columns))) {
      if (kept != i) t.Rows[kept] = std::move(t.Rows[i]);
      kept++;
    }
  }
  t.Rows.resize(kept);
  return t;
}

std::string Search::Describe() const {
  if (!Expr) return "search *";
  return "search " + spl::FormatSearch(Expr);
}

}  // namespace orvanel::exec
