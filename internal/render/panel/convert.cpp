// Results for drawing, built from the search's rows or from the JSON of its answer.
#include "internal/render/panel/convert.h"

namespace orvanel::render::panel {

// Nested lists and maps are converted by recursion, so the call depth follows the nesting of the
// value. Text and map keys are copied into strings the cell owns.
Cell FromValue(const exec::Value& v) {
  switch (v.kind()) {
    case exec::Value::Kind::kNull: return Cell();
    case exec::Value::Kind::kBool: return Cell(v.boolean());
    case exec::Value::Kind::kInt: return Cell(v.integer());
    case exec::Value::Kind::kFloat: return Cell(v.number());
    case exec::Value::Kind::kText: return Cell(std::string(v.text()));
    case exec::Value::Kind::kTime: return Cell(v.time());
    case exec::Value::Kind::kList: {
      CellList l;
      l.reserve(v.list().size());
      for (const auto& e : v.list()) l.push_back(FromValue(e));
      return Cell::List(std::move(l));
    }
    case exec::Value::Kind::kMap: {
      CellObject o;
      o.reserve(v.map().size());
      for (const auto& e : v.map()) o.emplace_back(std::string(e.key()), FromValue(e.value()));
      return Cell::Object(std::move(o));
    }
  }
  // Reached when the kind matches none of the cases above; such a value becomes a null cell.
  return Cell();
}

// Works like FromValue, with recursion into arrays and objects, but numbers are not parsed here:
// 1.10 stays "1.10" inside a NumberText.
Cell FromJSON(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull: return Cell();
    case json::Type::kBool: return Cell(v.AsBool());
    // The number stays text; toFloat reads it when a drawing needs it.
    case json::Type::kNumber: return Cell(NumberText{v.number_text()});
    case json::Type::kString: return Cell(v.AsString());
    case json::Type::kArray: {
      CellList l;
      l.reserve(v.items().size());
      for (const auto& e : v.items()) l.push_back(FromJSON(e));
      return Cell::List(std::move(l));
    }
    case json::Type::kObject: {
      CellObject o;
      o.reserve(v.members().size());
      // Members go into a vector of pairs, so they keep the order in which they are visited.
      for (const auto& [k, e] : v.members()) o.emplace_back(k, FromJSON(e));
      return Cell::Object(std::move(o));
    }
  }
  return Cell();
}

Result FromRows(std::vector<std::string> columns, std::span<const exec::Row> rows, bool events, bool limited) {
  Result r;
  r.Columns = std::move(columns);
  r.Events = events;
  r.Limited = limited;
  r.Rows.reserve(rows.size());
  for (const auto& row : rows) {
    Row out;
    // When a row carries the same name twice, the later entry replaces the earlier one.
    for (const auto& e : row.entries()) out.insert_or_assign(e.name, FromValue(e.value));
    r.Rows.push_back(std::move(out));
  }
  return r;
}

// Reads the answer leniently: a member that is missing or of the wrong type leaves the field at
// its default, and an answer that is not an object gives an empty Result.
Result FromAnswer(const json::Value& answer) {
  Result r;
  if (!answer.is_object()) return r;
  if (auto e = answer.Find("events"); e && e->is_bool()) r.Events = e->AsBool();
  if (auto l = answer.Find("limited"); l && l->is_bool()) r.Limited = l->AsBool();
  // Entries that are not strings are skipped, so Columns can be shorter than the array.
  if (auto c = answer.Find("columns"); c && c->is_array())
    for (const auto& name : c->items())
      if (name.is_string()) r.Columns.push_back(name.AsString());
  if (auto rows = answer.Find("rows"); rows && rows->is_array()) {
    r.Rows.reserve(rows->items().size());
    for (const auto& row : rows->items()) {
      Row out;
      if (row.is_object())
        for (const auto& [k, v] : row.members()) out.insert_or_assign(k, FromJSON(v));
      // A row that is not an object is still added, as an empty Row, so the row count matches the
      // answer.
      r.Rows.push_back(std::move(out));
    }
  }
  return r;
}

}  // namespace orvanel::render::panel
