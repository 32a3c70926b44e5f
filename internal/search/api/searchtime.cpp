// Search-time fields for searches: the sourcetypes' rules in force for one
// actor, and what one sourcetype's rules add to a sample event.
#include <algorithm>

#include <absl/time/clock.h>

#include "internal/exec/steps.h"
#include "internal/ingest/searchtime.h"
#include "internal/ingest/sourcetype.h"
#include "internal/ingest/store.h"
#include "internal/logx/logx.h"
#include "internal/search/api/internal.h"

namespace orvanel::search::api {

namespace {

// An event's JSON value as a cell.
exec::Value cellOf(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return exec::Value();
    case json::Type::kBool: return exec::Value(v.AsBool());
    case json::Type::kNumber:
      // A number is tried as a 64-bit integer first, then as a double. One that gives neither
      // keeps its digits as text, so it still reaches the row.
      if (auto i = v.AsInt64()) return exec::Value(*i);
      if (auto f = v.AsDouble()) return exec::Value(*f);
      return exec::Value(v.number_text());
    case json::Type::kString: return exec::Value(v.AsString());
    case json::Type::kArray: {
      exec::Value::List l;
      for (const auto& x : v.items()) l.push_back(cellOf(x));
      return exec::Value(l);
    }
    case json::Type::kObject: {
      exec::Value::Map m;
      for (const auto& [k, x] : v.members()) m.emplace_back(k, cellOf(x));
      return exec::Value(std::move(m));
    }
  }
  return exec::Value();
}

}  // namespace

// Takes the stored sourcetypes, lets the Extractions hook rewrite them for this actor, and turns
// the outcome into the planner's definitions.
std::vector<plan::SearchTimeDef> searchTime(const Deps& d, const Actor& actor) {
  std::vector<ingest::Sourcetype> sourcetypes;
  if (d.Ingest) {
    auto got = d.Ingest->Sourcetypes();
    if (!got) {
      // A failed read does not fail the search. It goes on with no rules at all, since this return
      // also skips the Extractions hook.
      logOf(d).Warn("searching without search-time fields", {{"err", got.error().message()}});
      return {};
    }
    sourcetypes = std::move(*got);
  }
  // Runs without an ingest store too, then starting from an empty list. What it returns replaces
  // the list.
  if (d.Extractions) sourcetypes = d.Extractions(std::move(sourcetypes), actor);
  return SearchTimeDefs(sourcetypes);
}

// Extractions run first and calculated fields after them, because an expression may read an
// extracted field. The result holds only what the rules give, not the rest of the event.
std::map<std::string, json::Value> searchTimePreview(const ingest::SearchTime& rules,
                                                     const std::map<std::string, json::Value>& event) {
  std::string raw;
  // A missing _raw, or one that is not a string, leaves the text empty.
  if (auto it = event.find("_raw"); it != event.end() && it->second.is_string()) raw = it->second.AsString();
  std::map<std::string, json::Value> added = rules.Extracted(raw, event);
  if (rules.Calculated.empty()) return added;

  exec::Row row;
  for (const auto& [k, v] : event) row.Set(k, cellOf(v));
  // Set after the event's own fields, so an expression sees the extracted value where both have
  // the name.
  for (const auto& [k, v] : added) row.Set(k, cellOf(v));
  exec::Table t;
  // The names must be read before the row is moved into the table below.
  for (const auto& e : row.entries()) t.Columns.push_back(e.name);
  std::sort(t.Columns.begin(), t.Columns.end());
  t.Rows.push_back(std::move(row));

  // Calculated holds the names in byte order; those that do not parse are
  // left out of the preview.
  std::vector<spl::Assign> assigns;
  for (const auto& [name, expr] : rules.Calculated) {
    auto a = ingest::ParseCalculated(name, expr);
    if (a) assigns.push_back(spl::Assign{a->first, a->second});
  }
  exec::Env env;
  env.Now = absl::Now();
  exec::Eval eval(assigns, env);
  auto out = eval.Apply(base::Context::Background(), std::move(t));
  // If the evaluation fails, the preview still shows the extracted fields.
  if (!out || out->Rows.size() != 1) return added;
  for (const auto& a : assigns) {
    const exec::Value* v = out->Rows[0].Find(a.Field);
    // A null result adds nothing, and an extracted field of the same name keeps its value.
    if (v && !v->is_null()) added[a.Field] = jsonValue(*v, true);
  }
  return added;
}

}  // namespace orvanel::search::api
