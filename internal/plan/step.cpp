// The planner's step builder: commands whose input is a second table get it
// from their subsearch while the plan is built.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/exec/steps.h"
#include "internal/plan/subsearch.h"
#include "internal/spl/commands.h"

namespace orvanel::plan {

namespace {

SubsearchLimits LimitsOf(int64_t max_out, int64_t max_time) {
  SubsearchLimits l;
  l.Rows = max_out;
  l.Timeout = std::chrono::seconds(max_time);
  return l;
}

// A command of any other type gives null, which is what lets step try one type after another.
template <typename T>
const T* As(const spl::Command& c) {
  return dynamic_cast<const T*>(&c);
}

// A search-time rule of one sourcetype in the engine: the inner step runs
// over that sourcetype's rows alone, which keep their places among the rest.
class Guarded final : public exec::Step {
 public:
  Guarded(exec::StepPtr inner, std::string sourcetype) : inner_(std::move(inner)), sourcetype_(std::move(sourcetype)) {}

  // Matching rows are lifted out, run through the inner step and put back by saved index. With a
  // guard on a and sourcetypes a, b, a, at holds 0 and 2, the inner step sees two rows, and row 1
  // stays as it was.
  base::Result<exec::Table> Apply(const base::Context& ctx, exec::Table t) override {
    exec::Table mine;
    mine.Columns = t.Columns;
    std::vector<size_t> at;
    for (size_t i = 0; i < t.Rows.size(); i++) {
      if (exec::Format(t.Rows[i].Get("sourcetype")) != sourcetype_) continue;
      at.push_back(i);
      // The move leaves a hollow row in t until it is refilled below. A failure in between drops t
      // whole, so no hollow row gets out.
      mine.Rows.push_back(std::move(t.Rows[i]));
    }
    auto out = inner_->Apply(ctx, std::move(mine));
    if (!out) return std::unexpected(out.error());
    // Rex and eval give one row for each row they were given.
    if (out->Rows.size() != at.size()) return base::Failf("{} changed the number of rows", inner_->Describe());
    // Pairing is by position, so an inner step has to keep the order of its rows as well as their
    // number.
    for (size_t j = 0; j < at.size(); j++) t.Rows[at[j]] = std::move(out->Rows[j]);
    // New columns go after the existing ones, whose order stays. This happens even when no row
    // matched, as the inner step runs on an empty table too.
    for (auto& c : out->Columns) {
      if (std::find(t.Columns.begin(), t.Columns.end(), c) == t.Columns.end()) t.Columns.push_back(std::move(c));
    }
    return t;
  }
  std::string Describe() const override { return inner_->Describe() + " where sourcetype=" + base::Quote(sourcetype_); }
  exec::Reads Needs() const override { return inner_->Needs(); }

 private:
  exec::StepPtr inner_;
  std::string sourcetype_;
};

}  // namespace

// The second table is already inside the step that is returned, so a failing subsearch or lookup
// read ends the build here, with the command's name in front of the error.
base::Result<exec::StepPtr> step(const Options& o, const spl::Command& c, const exec::Env& env) {
  if (const auto* l = As<spl::LookupCmd>(c)) return lookupStep(o, *l, "", env);
  // The sourcetype goes to the lookup step itself; there is no Guarded wrapper for lookups.
  if (const auto* g = As<chsql::GuardedLookup>(c)) return lookupStep(o, *g->LookupCmd, g->Sourcetype, env);
  if (const auto* g = As<chsql::GuardedRex>(c)) {
    auto inner = ORV_TRY(exec::FromCommand(*g->RexCmd, env));
    return exec::StepPtr(std::make_unique<Guarded>(std::move(inner), g->Sourcetype));
  }
  if (const auto* g = As<chsql::GuardedEval>(c)) {
    // The guarded form carries a single assignment, while FromCommand takes a command, so the
    // assignment is wrapped in an EvalCmd first.
    spl::EvalCmd e;
    e.Assigns = {g->Assign};
    auto inner = ORV_TRY(exec::FromCommand(e, env));
    return exec::StepPtr(std::make_unique<Guarded>(std::move(inner), g->Sourcetype));
  }
  if (const auto* in = As<spl::InputlookupCmd>(c)) {
    if (!in->Append) return base::Fail("inputlookup is only allowed as the first command, or with append=true");
    auto ref = resolve(o, in->Table);
    if (!ref) return base::Wrap(std::move(ref).error(), "inputlookup");
    auto table = ref->Read();
    // From here on the resolved name is known and goes into the error; a failed resolve can only
    // name the command.
    if (!table) return base::Wrapf(std::move(table).error(), "inputlookup {}", ref->Name);
    auto rows = lookupRows(*table, *in);
    if (!rows) return base::Wrapf(std::move(rows).error(), "inputlookup {}", ref->Name);
    auto s = std::make_unique<exec::Append>();
    s->Right = std::move(*rows);
    return exec::StepPtr(std::move(s));
  }
  if (const auto* a = As<spl::AppendcolsCmd>(c)) {
    auto t = subsearchWith(o, a->Pipeline, LimitsOf(a->MaxOut, a->MaxTime));
    if (!t) return base::Wrap(std::move(t).error(), "appendcols");
    auto s = std::make_unique<exec::AppendCols>();
    s->Override = a->Override;
    s->Right = std::move(*t);
    return exec::StepPtr(std::move(s));
  }
  if (const auto* a = As<spl::AppendCmd>(c)) {
    auto t = subsearchWith(o, a->Pipeline, LimitsOf(a->MaxOut, a->MaxTime));
    if (!t) return base::Wrap(std::move(t).error(), "append");
    auto s = std::make_unique<exec::Append>();
    s->Right = std::move(*t);
    return exec::StepPtr(std::move(s));
  }
  if (const auto* a = As<spl::AppendpipeCmd>(c)) {
    auto s = std::make_unique<exec::AppendPipe>();
    // The inner commands come back through step, so a join in here runs its own subsearch now, and
    // error prefixes stack up as in "appendpipe: join: ...".
    for (const auto& inner : a->Pipeline.Commands) {
      auto st = step(o, *inner, env);
      if (!st) return base::Wrap(std::move(st).error(), "appendpipe");
      s->Steps.push_back(std::move(*st));
    }
    return exec::StepPtr(std::move(s));
  }
  if (const auto* u = As<spl::UnionCmd>(c)) {
    auto s = std::make_unique<exec::Union>();
    s->Name = "union";
    for (size_t i = 0; i < u->Datasets.size(); i++) {
      auto t = subsearchWith(o, u->Datasets[i], LimitsOf(u->MaxOut, u->MaxTime));
      // The first dataset that fails ends the build. Searches are counted from one, so a failure
      // at i = 1 reads "union, search 2".
      if (!t) return base::Wrapf(std::move(t).error(), "union, search {}", i + 1);
      s->Datasets.push_back(std::move(*t));
    }
    return exec::StepPtr(std::move(s));
  }
  if (const auto* j = As<spl::JoinCmd>(c)) {
    // Unlike append, appendcols and union, join passes no limits of its own and runs under default
    // SubsearchLimits.
    auto t = subsearch(o, j->Pipeline);
    if (!t) return base::Wrap(std::move(t).error(), "join");
    auto s = std::make_unique<exec::Join>();
    s->Type = j->Type;
    s->Overwrite = j->Overwrite;
    s->Max = j->Max;
    s->UseTime = j->UseTime;
    s->Earlier = j->Earlier;
    s->Fields = j->Fields;
    s->Right = std::move(*t);
    s->env = env;
    return exec::StepPtr(std::move(s));
  }
  return exec::FromCommand(c, env);
}

base::Result<LookupRef> resolve(const Options& o, std::string_view name) {
  if (!o.Lookups) return base::Fail("no lookups are available here");
  // The resolver is asked for the cleaned name, so that "Out.csv" is looked up as "out".
  std::string clean = ORV_TRY(lookup::CleanName(name));
  return o.Lookups->Resolve(clean);
}

chsql::LookupDef lookupDef(const LookupRef& ref) {
  chsql::LookupDef d;
  d.Name = ref.Name;
  d.Fields = ref.Fields;
  d.Table = ref.Table;
  if (!ref.Def) return d;
  d.CaseInsensitive = ref.Def->CaseInsensitive;
  // The default value counts only when a minimum of matches is demanded: MinMatches 1 with
  // DefaultMatch "none" gives "none", MinMatches 0 leaves Default unset.
  if (ref.Def->MinMatches > 0) d.Default = ref.Def->DefaultMatch;
  // This is a reason in words, such as "the lookup gives more than one match" for MaxMatches 2.
  d.InProcess = ref.Def->SQLable().second;
  return d;
}

std::function<base::Result<chsql::LookupDef>(std::string_view)> chsqlLookup(const Options& o) {
  if (!o.Lookups) return nullptr;
  // Options is captured by copy, so the function can outlive the caller's object.
  return [o](std::string_view name) -> base::Result<chsql::LookupDef> {
    return lookupDef(ORV_TRY(resolve(o, name)));
  };
}

base::Result<exec::StepPtr> lookupStep(const Options& o, const spl::LookupCmd& c, std::string_view sourcetype,
                                       const exec::Env& env) {
  auto ref = resolve(o, c.Table);
  if (!ref) return base::Wrap(std::move(ref).error(), "lookup");
  auto table = ref->Read();
  if (!table) return base::Wrapf(std::move(table).error(), "lookup {}", ref->Name);
  // The resolver's definition is the one in force.
  if (!table->Def && ref->Def) table->Def = ref->Def;
  auto s = std::make_unique<exec::Lookup>();
  s->Keys = c.Keys;
  s->Outputs = c.Outputs;
  if (s->Outputs.empty()) {
    for (const std::string& f : table->Fields) {
      // Keys are compared by their name in the table, not in the event: for "uid AS user" over the
      // fields uid and name, uid is left out and name becomes the output.
      bool key = std::any_of(c.Keys.begin(), c.Keys.end(), [&](const spl::LookupField& k) { return k.Lookup == f; });
      if (!key) s->Outputs.push_back(spl::LookupField{f, f});
    }
  }
  s->OutputNew = c.OutputNew;
  s->Loc = env.Loc;
  s->Sourcetype = std::string(sourcetype);
  // The table is moved away here, so its fields must have been read before this point.
  s->LookupTable = std::make_shared<const lookup::Table>(std::move(*table));
  return exec::StepPtr(std::move(s));
}

base::Result<exec::Table> lookupRows(const lookup::Table& t, const spl::InputlookupCmd& c) {
  exec::Table out;
  out.Columns = t.Fields;
  // Clamping keeps end - start from wrapping below zero: start=20 over 12 rows becomes 12 and
  // gives no rows. A negative start counts as 0.
  size_t start = c.Start > 0 ? std::min<size_t>(static_cast<size_t>(c.Start), t.Rows.size()) : 0;
  size_t end = t.Rows.size();
  // With start=5 and max=10 over 12 rows, 7 are left, so end stays 12. Comparing the difference
  // avoids adding a large max to start. A max of 0 or less sets no cap.
  if (c.Max > 0 && end - start > static_cast<size_t>(c.Max)) end = start + static_cast<size_t>(c.Max);
  for (size_t r = start; r < end; r++) {
    exec::Row row;
    for (size_t i = 0; i < t.Fields.size(); i++) {
      // A row shorter than the field list is filled up with empty strings, so each column is set
      // in each row.
      row.Set(t.Fields[i], exec::Value(i < t.Rows[r].size() ? t.Rows[r][i] : std::string()));
    }
    out.Rows.push_back(std::move(row));
  }
  if (c.Where) {
    exec::Search s(c.Where);
    return s.Apply(base::Context::Background(), std::move(out));
  }
  return out;
}

base::Result<lookup::Table> LookupOf(std::string_view name, const exec::Table& t) {
  lookup::Table out;
  out.Name = ORV_TRY(lookup::CleanName(name));
  for (const std::string& c : t.Columns) {
    if (!c.starts_with("_") || c == "_key") out.Fields.push_back(c);
  }
  // A table with nothing but underscore columns, say _time and _raw, keeps them all instead of
  // ending up without fields.
  if (out.Fields.empty()) out.Fields = t.Columns;
  for (const exec::Row& r : t.Rows) {
    lookup::Row row;
    // Cells are stored by position, in the order of out.Fields. A missing value becomes an empty
    // string, and a list of a and b becomes one text with a newline between.
    for (const std::string& f : out.Fields) row.push_back(exec::Format(r.Get(f)));
    out.Rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvanel::plan
