// lookup in memory, over a table the planner has read.
#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/exec/timefmt.h"

namespace orvanel::exec {

namespace {

std::string Names(const std::vector<spl::LookupField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.String());
  return absl::StrJoin(out, ", ");
}

// A null value or an empty text counts as not filled, so OUTPUTNEW writes over it.
bool Filled(const Row& row, const std::string& name) {
  const Value* v = row.Find(name);
  return v != nullptr && !v->is_null() && !Format(*v).empty();
}

}  // namespace

// The comparison is exact, including case. A row that isn't taken passes through with its fields
// unchanged.
bool Lookup::takes(const Row& row) const {
  return Sourcetype.empty() || Format(row.Get("sourcetype")) == Sourcetype;
}

// A pair's Lookup name is a column of the lookup table and its Local name a field of the row. Both
// kinds of table names are resolved before the rows are walked, so an unknown one fails the step
// even when there are no rows.
base::Result<Table> Lookup::Apply(const base::Context& ctx, Table t) {
  const lookup::Table& lt = *LookupTable;
  std::vector<std::string> keys;
  for (const auto& k : Keys) keys.push_back(k.Lookup);
  auto index = ORV_TRY(lt.Index(keys));
  std::vector<size_t> outputs;
  for (const auto& o : Outputs) outputs.push_back(ORV_TRY(lt.FieldIndex(o.Lookup)));
  if (!lookup::IsZero(lt.Def ? &*lt.Def : nullptr)) return applyDefined(ctx, std::move(t), keys, outputs);
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    if (!takes(row)) continue;
    std::string key;
    for (size_t i = 0; i < Keys.size(); i++) {
      // The zero byte keeps key parts apart: "a","bc" and "ab","c" would otherwise be the same
      // key. The index must join its parts in the same way for find() to hit.
      if (i) key += '\0';
      key += Format(row.Get(Keys[i].Local));
    }
    auto it = index.find(key);
    for (size_t i = 0; i < Outputs.size(); i++) {
      const std::string& name = Outputs[i].Local;
      if (OutputNew && Filled(row, name)) continue;
      if (it != index.end()) {
        const lookup::Row& lr = lt.Rows[it->second];
        // A lookup row shorter than its header gives an empty text for the cells it lacks.
        row.Set(name, Value(outputs[i] < lr.size() ? lr[outputs[i]] : std::string()));
      } else if (!OutputNew) {
        // Without a match, OUTPUT clears the old value, while OUTPUTNEW leaves the row as it was.
        row.Remove(name);
      }
    }
  }
  // The columns are added after the loop, whether or not a row matched.
  for (const auto& o : Outputs) addColumn(t, o.Local);
  return t;
}

// Handles tables with a definition, where one row may have several matches and the output becomes
// a list.
base::Result<Table> Lookup::applyDefined(const base::Context& ctx, Table t, const std::vector<std::string>& keys,
                                         const std::vector<size_t>& outputs) {
  const lookup::Table& lt = *LookupTable;
  const lookup::Definition& def = *lt.Def;
  const absl::TimeZone zone = Loc ? *Loc : absl::UTCTimeZone();
  // Reads a cell as a number: with a format, as a time in seconds with milliseconds as the
  // fraction; without one, as trimmed numeric text.
  auto reader = [zone](std::string_view cell, std::string_view format) -> std::optional<double> {
    if (!format.empty()) {
      auto p = Strptime(cell, format, zone);
      if (!p) return std::nullopt;
      return static_cast<double>(absl::ToUnixMillis(p->time)) / 1000.0;
    }
    return toFloat(Value(base::TrimSpace(cell)));
  };
  auto matcher = ORV_TRY(lookup::NewMatcher(lt, &def, keys, reader));
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    if (!takes(row)) continue;
    std::vector<std::string> vals;
    for (const auto& k : Keys) vals.push_back(Format(row.Get(k.Local)));
    std::vector<const lookup::Row*> matches;
    auto at = toFloat(row.Get("_time"));
    // A definition with a time field needs a usable _time; without it the matches stay empty, yet
    // the padding below still applies. Without a time field, the 0 is only a filler.
    if (def.TimeField.empty() || (at && !std::isnan(*at))) matches = matcher.Match(vals, at.value_or(0));
    for (size_t i = 0; i < Outputs.size(); i++) {
      const std::string& name = Outputs[i].Local;
      if (OutputNew && Filled(row, name)) continue;
      // With MinMatches 2 and no match, the default is added twice. A single result is stored as a
      // plain value, not as a list of one.
      Value::List got;
      for (const lookup::Row* m : matches) got.emplace_back(outputs[i] < m->size() ? (*m)[outputs[i]] : std::string());
      while (static_cast<int64_t>(got.size()) < def.MinMatches) got.emplace_back(def.DefaultMatch);
      if (got.size() == 1) {
        row.Set(name, got[0]);
      } else if (got.size() > 1) {
        row.Set(name, Value(got));
      } else if (!OutputNew) {
        row.Remove(name);
      }
    }
  }
  for (const auto& o : Outputs) addColumn(t, o.Local);
  return t;
}

std::string Lookup::Describe() const {
  std::string out = "lookup " + LookupTable->Name;
  for (size_t i = 0; i < Keys.size(); i++) out += (i ? ", " : " ") + Keys[i].String();
  if (!Outputs.empty()) out += (OutputNew ? " OUTPUTNEW " : " OUTPUT ") + Names(Outputs);
  return out;
}

}  // namespace orvanel::exec
