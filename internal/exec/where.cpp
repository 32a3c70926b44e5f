// The eval, where and search steps.
#include "internal/exec/eval.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/printer.h"

namespace orvanel::exec {

base::Result<Table> Eval::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  // Each assignment runs over every row before the next starts, so later
  // ones see the fields the earlier wrote.
  ch::TextPool texts;
  for (const spl::Assign& a : Assigns) {
    addColumn(t, a.Field);
    for (Row& r : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      evaluator ev(&env, &r);
      ev.texts = &texts;
      Value v = ORV_TRY(ev.eval(a.Expr.get()));
      r.Set(a.Field, Normalize(std::move(v)));
    }
  }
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
