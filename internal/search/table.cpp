#include <algorithm>
#include <limits>
#include <set>

#include "internal/search/internal.h"

namespace orvanel::search {

namespace {

// A cell of the answer as the row keeps it: a text in the pool's shared
// blocks, anything else as it is.
ch::Value pooled(ch::TextPool& texts, const ch::Value& v) { return v.is_text() ? texts.Make(v.text()) : v; }

// A float column's infinity comes as the text inf (the client keeps it so):
// a float, as the engine's sum past the doubles' range is. Its whole numbers
// come without a point and read as integers, as a count must; past 2^53 one
// is a double's value, kept a float, or the steps after add it exactly and
// write every digit where the engine writes the double's shortest text
// (chart's OTHER of two sumsq over 2^62).
ch::Value cell(ch::TextPool& texts, const ch::Value& v, bool float_column) {
  constexpr int64_t kExact = int64_t{1} << 53;
  if (float_column && v.is_int() && (v.integer() > kExact || v.integer() < -kExact)) {
    return ch::Value(static_cast<double>(v.integer()));
  }
  if (float_column && v.is_text()) {
    if (v.text() == "inf") return ch::Value(std::numeric_limits<double>::infinity());
    if (v.text() == "-inf") return ch::Value(-std::numeric_limits<double>::infinity());
  }
  return pooled(texts, v);
}

// Spreads a `fields` mapping into the row: nested mappings give dotted names;
// a name the row already holds keeps its value, a NULL too (a step wrote
// no value there, whichever side of `fields` its column came). Walks with a stack of its own,
// so deep JSON cannot exhaust the thread's.
void flatten(exec::Row& row, const ch::Value& fields, std::set<std::string>& spread, ch::TextPool& texts) {
  struct Level {
    std::string prefix;
    std::span<const ch::MapEntry> entries;
    size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({"", fields.map()});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const ch::MapEntry& e = top.entries[top.next++];
    std::string name = top.prefix + std::string(e.key());
    if (e.value().is_map()) {
      auto entries = e.value().map();
      stack.push_back({name + ".", entries});
      continue;
    }
    if (row.Has(name)) continue;
    row.Set(name, pooled(texts, e.value()));
    spread.insert(std::move(name));
  }
}

}  // namespace

exec::Table ToTable(const ch::Result& r, bool events) {
  exec::Table t;
  t.Events = events;
  size_t fields_at = r.columns.size();
  for (size_t i = 0; i < r.columns.size(); ++i) {
    if (events && r.columns[i] == "fields") {
      fields_at = i;
      continue;
    }
    t.Columns.push_back(r.columns[i]);
  }
  std::vector<bool> floats(r.columns.size());
  for (size_t i = 0; i < r.types.size() && i < floats.size(); ++i) {
    floats[i] = r.types[i].find("Float") != std::string::npos;
  }
  std::set<std::string> spread;
  t.Rows.reserve(r.rows.size());
  // The answer's texts are copied into shared blocks, not an allocation
  // each, and every row has room for the fields the steps after add (an eval
  // moved every row's entries again): over 20,000 events, making and freeing
  // the rows this way took a third of the engine's time.
  ch::TextPool texts;
  constexpr size_t kRoom = 4;
  for (const ch::Row& in : r.rows) {
    exec::Row row;
    row.reserve(in.size() + kRoom);
    for (size_t i = 0; i < in.size() && i < r.columns.size(); ++i) {
      if (i != fields_at) row.Set(r.columns[i], cell(texts, in[i], floats[i]));
    }
    if (fields_at < in.size() && in[fields_at].is_map()) flatten(row, in[fields_at], spread, texts);
    t.Rows.push_back(std::move(row));
  }
  for (const auto& name : spread) {
    if (!exec::hasColumn(t.Columns, name)) t.Columns.push_back(name);
  }
  return t;
}

}  // namespace orvanel::search
