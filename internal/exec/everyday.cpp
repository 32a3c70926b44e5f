// The everyday commands: tail, reverse, makemv, nomv, delta, accum,
// addtotals and addcoltotals, regex, strcat, addinfo, rangemap, convert and
// foreach.
#include <algorithm>

#include <absl/strings/str_join.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/exec/regex_replace.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/printer.h"
#include "internal/spl/wildcard.h"

namespace orvanel::exec {

// The reading of a cell shared by delta, accum and addtotals. Nulls and lists are turned away
// before ToNumber, so such a cell counts as having no number, while a text like "8" still counts
// as 8.
std::optional<double> number(const Value& v) {
  if (v.is_null() || v.is_list()) return std::nullopt;
  return ToNumber(v);
}

base::Result<Table> Tail::Apply(const base::Context&, Table t) {
  // N is raised to 0 before the cast, since a negative number would become a huge unsigned one.
  // The row count then caps it, which also keeps the index in the loop from running below zero.
  size_t keep = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(N, 0)), t.Rows.size());
  std::vector<Row> out;
  out.reserve(keep);
  // Rows are taken from the end backwards, so the last row comes out first: of rows 1 to 5, tail 2
  // gives 5, then 4.
  for (size_t i = 0; i < keep; i++) out.push_back(std::move(t.Rows[t.Rows.size() - 1 - i]));
  // A new table is filled with the columns and rows alone, so Events and Gone of the input are not
  // carried over.
  Table res;
  res.Columns = std::move(t.Columns);
  res.Rows = std::move(out);
  return res;
}

std::string Tail::Describe() const { return fmt::format("tail {}", N); }

base::Result<Table> Reverse::Apply(const base::Context&, Table t) {
  std::reverse(t.Rows.begin(), t.Rows.end());
  Table res;
  res.Columns = std::move(t.Columns);
  res.Rows = std::move(t.Rows);
  return res;
}

// The assignments depend on which columns arrive, so they can only be built here and not when the
// step is made. Build must read t.Columns before t is moved into the Eval step.
base::Result<Table> ExpandEval::Apply(const base::Context& ctx, Table t) {
  auto cmd = Build(t.Columns);
  if (!cmd) return base::Fail(std::move(cmd).error());
  Eval step((*cmd)->Assigns, env);
  return step.Apply(ctx, std::move(t));
}

base::Result<Table> Makemv::Apply(const base::Context& ctx, Table t) {
  std::unique_ptr<RE2> tok;
  // The pattern is compiled once, ahead of the rows and of the column check, so a bad tokenizer
  // fails even when the table is empty or lacks the field.
  if (!Cmd->Tokenizer.empty()) {
    RE2::Options o;
    // The message is returned in the step's error, so RE2 need not log it as well.
    o.set_log_errors(false);
    tok = std::make_unique<RE2>(Cmd->Tokenizer, o);
    if (!tok->ok()) return base::Failf("makemv tokenizer: {}", tok->error());
  }
  // Over events any name may be one of their fields, as in SQL, but one a
  // step took away; a rename from a name they may hold brings it back.
  const bool gone = spl::ResolveAt(t.Gone, Cmd->Field, t.Gone.size()).empty();
  // A table without the field is passed through untouched, except events whose name was not taken
  // away: there the rows may hold a field that the columns do not list.
  if (!hasColumn(t.Columns, Cmd->Field) && (!t.Events || gone)) return t;
  addColumn(t, Cmd->Field);
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const Value& v = row.Get(Cmd->Field);
    // A cell that is already a list keeps its values and is not split again.
    if (v.is_list()) continue;
    Value::List pieces;
    // A null cell skips the splitting but still reaches the Set below, so it becomes an empty list
    // and not a null.
    if (!v.is_null()) {
      const std::string text = ToStringOrEmpty(v);
      // Both ways of splitting pass their pieces through here, so AllowEmpty acts alike on both:
      // a,,b split at commas gives a and b, or a, an empty text and b when it is set.
      auto keep = [&](std::string_view p) {
        if (!p.empty() || Cmd->AllowEmpty) pieces.emplace_back(p);
      };
      if (tok) {
        // With a capturing group the piece is the first group's text, otherwise the whole match:
        // on x1y22, (\d+) gives 1 and 22, while \d gives 1, 2 and 2.
        const bool groups = tok->NumberOfCapturingGroups() > 0;
        ForEachMatch(*tok, text, 0, [&](const std::vector<re2::StringPiece>& m) {
          // A group that took no part in the match has a null data pointer, which is replaced by
          // an empty text before the view is made.
          const auto& g = groups ? m[1] : m[0];
          keep(std::string_view(g.data() ? g.data() : "", g.size()));
        });
      } else {
        std::string_view s = text;
        for (size_t at; (at = s.find(Cmd->Delim)) != std::string_view::npos;) {
          keep(s.substr(0, at));
          s.remove_prefix(at + Cmd->Delim.size());
        }
        // What follows the last delimiter is a piece too, so a text without the delimiter becomes
        // a list of one.
        keep(s);
      }
    }
    row.Set(Cmd->Field, Value(pieces));
  }
  // The input table itself is returned, so Events and Gone survive this step.
  return t;
}

std::string Makemv::Describe() const { return spl::FormatCommand(*Cmd); }

base::Result<Table> Delta::Apply(const base::Context& ctx, Table t) {
  // Holds only the numbers seen so far, so P counts back over numeric cells and not over rows.
  std::vector<double> history;
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto n = number(row.Get(Field));
    Value out;
    if (n) {
      // The current number is appended after the lookup, so history.size() - P is the P-th number
      // before it. For 5, null, 8, 10 and P = 2, the last row finds {5, 8} and gives 10 - 5 = 5.
      if (history.size() >= static_cast<size_t>(P)) out = Value(*n - history[history.size() - P]);
      history.push_back(*n);
    }
    // Set on each row, with null where there is no number or too little history. The field was
    // read before this, so Output may be the same name.
    row.Set(Output, std::move(out));
  }
  Table res;
  res.Columns = withColumn(t.Columns, Output);
  res.Rows = std::move(t.Rows);
  return res;
}

std::string Delta::Describe() const { return fmt::format("delta {} AS {} p={}", Field, Output, P); }

base::Result<Table> Accum::Apply(const base::Context& ctx, Table t) {
  double sum = 0;
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    auto n = number(row.Get(Field));
    if (n) {
      sum += *n;
      row.Set(Output, Value(sum));
    } else if (Output != Field) {
      // A cell without a number gets a null total, but when the field is summed in place its own
      // value stays: 1, text, 2 becomes 1, text, 3. The running sum is not reset in either case.
      row.Set(Output, Value());
    }
  }
  Table res;
  res.Columns = withColumn(t.Columns, Output);
  res.Rows = std::move(t.Rows);
  return res;
}

std::string Accum::Describe() const { return fmt::format("accum {} AS {}", Field, Output); }

bool Addtotals::summed(std::string_view column) const {
  // Names that start with an underscore are left out only when no fields are given; a listed
  // pattern can still pick them.
  if (Cmd->Fields.empty()) return !column.starts_with("_");
  for (const std::string& p : Cmd->Fields) {
    // One capture set is enough to know that the pattern matches; the captured texts are not used.
    if (!spl::WildcardCaptures(p, column, 1).empty()) return true;
  }
  return false;
}

base::Result<Table> Addtotals::Apply(const base::Context& ctx, Table t) {
  const spl::AddtotalsCmd& c = *Cmd;
  Ticker tick(ctx);
  if (c.Row) {
    // Added in the order of their names: the columns' own order is each
    // road's, and a sum of floats in another order parts by a last digit.
    std::vector<std::string> cols;
    for (const std::string& col : t.Columns) {
      // A column that already has the total's name is left out, so an older total is not added
      // into the new one.
      if (col != c.FieldName && summed(col)) cols.push_back(col);
    }
    std::sort(cols.begin(), cols.end());
    for (Row& row : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      double sum = 0;
      // Tells a sum that came to 0 from a row without a single number, which gets a null total.
      bool any = false;
      for (const std::string& col : cols) {
        if (auto n = number(row.Get(col))) {
          sum += *n;
          any = true;
        }
      }
      row.Set(c.FieldName, any ? Value(sum) : Value());
    }
    // Added before the column totals are worked out, so the last row also sums the row totals.
    addColumn(t, c.FieldName);
  }
  if (c.Col) {
    // The label column must be in place before the loop, which makes one cell for each column; it
    // is not summed even if its cells are numbers.
    if (!c.LabelField.empty()) addColumn(t, c.LabelField);
    Row total;
    for (const std::string& col : t.Columns) {
      Value cell;
      if (col != c.LabelField && summed(col)) {
        double sum = 0;
        bool any = false;
        for (const Row& row : t.Rows) {
          if (auto n = number(row.Get(col))) {
            sum += *n;
            any = true;
          }
        }
        if (any) cell = Value(sum);
      }
      total.Set(col, std::move(cell));
    }
    // Replaces the null cell that the loop stored under the label's name.
    if (!c.LabelField.empty()) total.Set(c.LabelField, Value(c.Label));
    // Appended after the sums, so the new row does not count itself. An empty table still gets
    // this row, with no sums in it.
    t.Rows.push_back(std::move(total));
  }
  Table res;
  res.Columns = std::move(t.Columns);
  res.Rows = std::move(t.Rows);
  return res;
}

std::string Addtotals::Describe() const {
  const spl::AddtotalsCmd& c = *Cmd;
  // A step with column totals alone is printed as addcoltotals, the command that fromEveryday
  // turns into this same step.
  if (c.Col && !c.Row) {
    std::string out = "addcoltotals";
    if (!c.LabelField.empty()) out += fmt::format(" labelfield={} label={}", c.LabelField, base::Quote(c.Label));
    if (!c.Fields.empty()) out += " " + absl::StrJoin(c.Fields, ", ");
    return out;
  }
  return spl::FormatCommand(c);
}

namespace {

template <typename T>
const T* As(const spl::Command& c) {
  // The pointer form of dynamic_cast gives null for another type instead of throwing, which the
  // chain of tests in fromEveryday relies on.
  return dynamic_cast<const T*>(&c);
}

// A command that has a copy of itself kept for its step.
template <typename T>
std::shared_ptr<const T> Keep(const T& c) {
  return std::make_shared<const T>(c);
}

StepPtr EvalOf(const std::shared_ptr<const spl::EvalCmd>& e, const Env& env) {
  return std::make_unique<Eval>(e->Assigns, env);
}

}  // namespace

// The flag says whether the command was recognised: true comes with a step, false with a null one
// so that the caller can look elsewhere, and an error means that the command is known but cannot
// be used here.
base::Result<std::pair<StepPtr, bool>> fromEveryday(const spl::Command& c, const Env& env) {
  using Out = std::pair<StepPtr, bool>;
  if (const auto* f = As<spl::ForeachCmd>(c)) {
    auto step = std::make_unique<ExpandEval>();
    step->Name = spl::FormatCommand(c);
    auto cmd = Keep(*f);
    // The lambda owns a share of the copied command, so the step can call Build after c is gone.
    step->Build = [cmd](const std::vector<std::string>& cols) { return cmd->Eval(cols); };
    step->env = env;
    return Out{std::move(step), true};
  }
  if (As<spl::ReverseCmd>(c)) return Out{std::make_unique<Reverse>(), true};
  if (const auto* v = As<spl::ConvertCmd>(c)) {
    auto step = std::make_unique<ExpandEval>();
    step->Name = spl::FormatCommand(c);
    auto cmd = Keep(*v);
    step->Build = [cmd](const std::vector<std::string>& cols)
        -> base::Result<std::shared_ptr<const spl::EvalCmd>> { return cmd->Eval(cols); };
    step->env = env;
    return Out{std::move(step), true};
  }
  if (const auto* a = As<spl::AddtotalsCmd>(c)) {
    auto step = std::make_unique<Addtotals>();
    step->Cmd = Keep(*a);
    return Out{std::move(step), true};
  }
  if (const auto* r = As<spl::RegexCmd>(c)) return Out{std::make_unique<Where>(r->Where(), env), true};
  if (const auto* a = As<spl::AddinfoCmd>(c)) {
    // The three times are taken from env when the step is made, so all rows of a run get the same
    // values.
    return Out{EvalOf(a->Eval(env.Earliest, env.Latest, env.Now), env), true};
  }
  if (As<spl::MakeresultsCmd>(c) || As<spl::EventcountCmd>(c)) {
    return base::Failf("{} is only allowed as the first command", c.Name());
  }
  if (const auto* a = As<spl::AccumCmd>(c)) {
    auto step = std::make_unique<Accum>();
    step->Field = a->Field;
    step->Output = a->Output();
    return Out{std::move(step), true};
  }
  if (const auto* n = As<spl::NomvCmd>(c)) return Out{EvalOf(n->Eval(), env), true};
  if (const auto* d = As<spl::DeltaCmd>(c)) {
    auto step = std::make_unique<Delta>();
    step->Field = d->Field;
    step->Output = d->Output();
    step->P = d->P;
    return Out{std::move(step), true};
  }
  if (const auto* r = As<spl::RangemapCmd>(c)) return Out{EvalOf(r->Eval(), env), true};
  if (const auto* t = As<spl::TailCmd>(c)) {
    auto step = std::make_unique<Tail>();
    step->N = t->N;
    return Out{std::move(step), true};
  }
  if (const auto* a = As<spl::AddcoltotalsCmd>(c)) {
    auto cmd = std::make_shared<spl::AddtotalsCmd>();
    cmd->Row = false;
    cmd->Col = true;
    cmd->LabelField = a->LabelField;
    cmd->Label = a->Label;
    cmd->Fields = a->Fields;
    // Row is off, so Apply never reads this name and no row total column is added.
    cmd->FieldName.clear();
    auto step = std::make_unique<Addtotals>();
    step->Cmd = cmd;
    return Out{std::move(step), true};
  }
  if (const auto* s = As<spl::StrcatCmd>(c)) return Out{EvalOf(s->Eval(), env), true};
  if (const auto* w = As<spl::TimewrapCmd>(c)) return Out{ORV_TRY(newTimewrap(*w, env)), true};
  if (const auto* f = As<spl::FieldsummaryCmd>(c)) {
    auto step = std::make_unique<Fieldsummary>();
    step->Cmd = Keep(*f);
    return Out{std::move(step), true};
  }
  if (const auto* m = As<spl::MakemvCmd>(c)) {
    auto step = std::make_unique<Makemv>();
    step->Cmd = Keep(*m);
    return Out{std::move(step), true};
  }
  return Out{nullptr, false};
}

}  // namespace orvanel::exec
