// The field-shaping steps: fields and table, rename, sort, fillnull,
// mvexpand and the search-time field operations.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>

#include "internal/base/text.h"
#include "internal/exec/sort.h"
#include "internal/exec/steps.h"
#include "internal/exec/tick.h"
#include "internal/spl/wildcard.h"

namespace orvanel::exec {

// ---- search-time fields ----

base::Result<Table> SearchTimeFields::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  // Only names the query itself uses are kept. They are out of reach of the operations below, both
  // as a source and as a target.
  absl::flat_hash_set<std::string> kept(Columns.begin(), Columns.end());
  std::set<std::string> noted;
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    // The entries the query does not name go to a scratch mapping; the
    // operations work there, sorted by name for each operation afresh.
    std::map<std::string, Value> scratch;
    auto& entries = row.mutable_entries();
    std::vector<Entry> stay;
    stay.reserve(entries.size());
    for (Entry& e : entries) {
      if (kept.contains(e.name)) {
        stay.push_back(std::move(e));
      } else {
        // If a row holds the same unkept name twice, the later entry wins.
        scratch[std::move(e.name)] = std::move(e.value);
      }
    }
    entries = std::move(stay);
    for (const FieldOp& op : Ops) {
      // An operation with a Remove pattern only removes; its From and To are not read.
      if (!op.Remove.empty()) {
        for (auto it = scratch.begin(); it != scratch.end();) {
          it = globMatch(op.Remove, it->first) ? scratch.erase(it) : std::next(it);
        }
        continue;
      }
      // Renamed entries wait here until the pass over scratch ends. Written straight back, a name
      // such as x1 renamed by x* to xx* could be met again as xx1 and renamed twice in one
      // operation.
      std::map<std::string, Value> made;
      for (auto it = scratch.begin(); it != scratch.end();) {
        auto [to, ok] = spl::WildcardRename(op.From, op.To, it->first);
        if (!ok) {
          ++it;
          continue;
        }
        // The old name goes in any case, but a null value or an empty target leaves nothing under
        // the new name. When several names map to one target, the last in name order stays.
        if (!it->second.is_null() && !to.empty()) made[to] = std::move(it->second);
        it = scratch.erase(it);
      }
      // A renamed value replaces one already held under the target name, so this must follow the
      // erasing loop.
      for (auto& [name, v] : made) scratch[name] = std::move(v);
    }
    for (auto& [name, v] : scratch) {
      if (kept.contains(name)) continue;  // the query's own field wins
      // A name counts as a column even where its value is null. The set also sorts the added
      // columns and holds each once, whatever the order of the rows.
      noted.insert(name);
      row.mutable_entries().push_back(Entry{name, std::move(v)});
    }
  }
  Table out;
  // Kept columns stay in the table's order. One that the query names but the table does not list
  // gets no column here.
  for (const std::string& c : t.Columns) {
    if (kept.contains(c)) out.Columns.push_back(c);
  }
  for (const std::string& n : noted) out.Columns.push_back(n);
  out.Rows = std::move(t.Rows);
  return out;
}

std::string SearchTimeFields::Describe() const {
  std::vector<std::string> ops;
  for (const FieldOp& op : Ops) ops.push_back(op.String());
  return "search-time fields: " + absl::StrJoin(ops, ", ");
}

// ---- fields and table ----

base::Result<Table> Fields::Apply(const base::Context& ctx, Table t) {
  std::vector<std::string> chosen;
  if (Remove) {
    for (const std::string& c : t.Columns) {
      // Removal keeps the table's own column order, whereas the other branch follows the order of
      // Names.
      if (!matchAny(Names, c)) chosen.push_back(c);
    }
  } else {
    // A column may match several patterns. It must be chosen once, because Take empties the entry
    // and a second pass would add a null duplicate.
    absl::flat_hash_set<std::string> seen;
    // Over events a plain name is kept even where no row holds it, as SQL
    // keeps it from the events' fields; table gives it a column anyway.
    const bool every_name = Strict || t.Events;
    // The fields form keeps the underscore columns and puts them first; table keeps them only if
    // asked.
    if (!Strict) {
      for (const std::string& c : t.Columns) {
        if (c.starts_with("_") && seen.insert(c).second) chosen.push_back(c);
      }
    }
    // Patterns lead and columns follow: for columns a1, b2, a3 the names b*, a* give b2, a1, a3.
    for (const std::string& p : Names) {
      bool matched = false;
      for (const std::string& c : t.Columns) {
        if (!globMatch(p, c)) continue;
        matched = true;
        if (seen.insert(c).second) chosen.push_back(c);
      }
      if (!matched && every_name && p.find('*') == std::string::npos && seen.insert(p).second) chosen.push_back(p);
    }
  }
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    // Each row is rebuilt with exactly the chosen columns in order, null where it had no value.
    // Entries that no column lists are dropped too, even when removing.
    Row next;
    next.reserve(chosen.size());
    for (const std::string& c : chosen) {
      std::optional<Value> v = row.Take(c);
      next.mutable_entries().push_back(Entry{c, v ? std::move(*v) : Value()});
    }
    row = std::move(next);
  }
  Table out;
  out.Columns = std::move(chosen);
  out.Rows = std::move(t.Rows);
  // Later steps over events get a note of the names removed, as patterns and not as the columns
  // they matched. The new table does not carry the Events flag on.
  if (Remove && t.Events) {
    out.Gone = std::move(t.Gone);
    for (const std::string& n : Names) out.Gone.push_back({n, "", ""});
  }
  return out;
}

std::string Fields::Describe() const {
  std::string names = absl::StrJoin(Names, ", ");
  if (Strict) return "table " + names;
  if (Remove) return "fields - " + names;
  return "fields + " + names;
}

// ---- rename ----

base::Result<Table> Rename::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  std::vector<std::string> cols = t.Columns;
  // Pairs run one after another on the names left by the previous pair, so a AS b, b AS c takes a
  // to c.
  for (const spl::RenamePair& p : Pairs) {
    std::vector<std::pair<std::string, std::string>> moves;
    for (std::string& c : cols) {
      auto [to, ok] = spl::WildcardRename(p.From, p.To, c);
      if (!ok || to == c || to.empty()) continue;
      // The move has to be noted before c is overwritten, as the rows still use the old name.
      moves.emplace_back(c, to);
      c = to;
    }
    if (moves.empty()) continue;
    // Renaming onto an existing column leaves the name twice: b, a with a AS b becomes b, b, then
    // b.
    cols = dedupe(cols);
    for (Row& row : t.Rows) {
      if (tick()) return base::Fail(tick.Err());
      // All values are taken before any is set. With x* AS xx*, x1 becomes xx1 while xx1 becomes
      // xxx1; setting at once would overwrite the old xx1 before it was taken.
      std::vector<std::pair<std::string, Value>> noted;
      for (const auto& [from, to] : moves) {
        std::optional<Value> v = row.Take(from);
        // A null entry is no value: the new name keeps its own, as where
        // the row lacks the old name.
        if (!v || v->is_null()) continue;
        auto it = std::find_if(noted.begin(), noted.end(), [&](const auto& n) { return n.first == to; });
        if (it != noted.end()) {
          // Two old names with one new name: the later in column order wins.
          it->second = std::move(*v);
        } else {
          noted.emplace_back(to, std::move(*v));
        }
      }
      for (auto& [to, v] : noted) row.Set(to, std::move(v));
    }
  }
  Table out;
  out.Columns = std::move(cols);
  out.Rows = std::move(t.Rows);
  if (t.Events) {
    out.Gone = std::move(t.Gone);
    for (const spl::RenamePair& p : Pairs) {
      // Pairs are recorded as written, whether or not a column matched.
      if (p.From != p.To) out.Gone.push_back({"", p.From, p.To});
    }
  }
  return out;
}

std::string Rename::Describe() const {
  std::vector<std::string> pairs;
  for (const auto& p : Pairs) pairs.push_back(p.From + " AS " + p.To);
  return "rename " + absl::StrJoin(pairs, ", ");
}

// ---- sort ----

base::Status SortRows(const base::Context& ctx, std::vector<Row>& rows,
                      const std::vector<spl::SortKey>& keys) {
  if (rows.size() < 2 || keys.empty()) return base::kOk;
  Ticker tick(ctx);
  const size_t n = rows.size(), k = keys.size();
  // One flat array holds the readings, row i and key j at i * k + j: with two keys, row 3's second
  // key is at 7. Values are read once here and not at each comparison.
  std::vector<SortReading> vals(n * k);
  for (size_t i = 0; i < n; i++) {
    if (tick()) return base::Fail(tick.Err());
    for (size_t j = 0; j < k; j++) {
      vals[i * k + j] = ReadForSort(rows[i].Get(keys[j].Field));
    }
  }
  std::vector<uint32_t> order = SortedOrder(n, [&](uint32_t a, uint32_t b) {
    for (size_t j = 0; j < k; j++) {
      int c = compare(vals[a * k + j], vals[b * k + j]);
      // Descending flips the test, not the finished order, so rows equal on every key are still
      // equal and keep their input order.
      if (c != 0) return keys[j].Desc ? c > 0 : c < 0;
    }
    return false;
  });
  // Checked before Permute, so a cancelled sort returns with the rows in their old order.
  if (ctx.Done()) return base::Fail(ctx.Err());
  Permute(rows, order);
  return base::kOk;
}

base::Result<Table> Sort::Apply(const base::Context& ctx, Table t) {
  ORV_CHECK(SortRows(ctx, t.Rows, Keys));
  // The cut comes after the full sort, so it keeps the first rows of the sorted order. A limit of
  // 0 keeps all. The table itself is passed on, with its Events and Gone.
  if (Limit > 0 && static_cast<size_t>(Limit) < t.Rows.size()) t.Rows.resize(Limit);
  return t;
}

std::string Sort::Describe() const {
  std::vector<std::string> keys;
  for (const auto& k : Keys) keys.push_back((k.Desc ? "-" : "+") + k.Field);
  return fmt::format("sort {} {}", Limit, absl::StrJoin(keys, ", "));
}

// ---- fillnull ----

namespace {

// An optional -, digits, and optionally . and digits: a number.
bool IsPlainNumber(std::string_view s) {
  size_t i = s.starts_with("-") ? 1 : 0;
  size_t d = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // At least one digit must come first, so "-" and ".5" stay text.
  if (i == d) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  size_t f = ++i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  // Digits must follow the point as well: "1." is text.
  return i > f && i == s.size();
}

exec::Value FillValue(const std::string& s) {
  if (!IsPlainNumber(s)) return exec::Value(s);
  if (s.find('.') == std::string::npos) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // Digits too large for int64 fall through to the double: 99999999999999999999 becomes 1e20.
    if (ec == std::errc() && p == s.data() + s.size()) return exec::Value(n);
  }
  double f = 0;
  std::from_chars(s.data(), s.data() + s.size(), f);
  return exec::Value(f);
}

}  // namespace

base::Result<Table> FillNull::Apply(const base::Context& ctx, Table t) {
  std::vector<std::string> targets = Fields.empty() ? t.Columns : Fields;
  if (Fields.empty() && t.Events) {
    // Over events, the fields the rows have: a name only a row a filter
    // dropped held is no field of these rows (nor of the same rows read
    // back from SQL).
    std::erase_if(targets, [&](const std::string& f) {
      return std::none_of(t.Rows.begin(), t.Rows.end(), [&](const Row& row) {
        const exec::Value* v = row.Find(f);
        return v != nullptr && !v->is_null();
      });
    });
  }
  // Named fields become columns even if no row had them.
  for (const std::string& f : targets) addColumn(t, f);
  // The member Value hides the type of that name in this class, hence exec::Value throughout.
  const exec::Value fill = FillValue(Value);
  Ticker tick(ctx);
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    for (const std::string& f : targets) {
      exec::Value* v = row.Find(f);
      if (v == nullptr || v->is_null()) {
        row.Set(f, fill);
      } else if (v->is_list() && v->list().empty()) {
        *v = exec::Value(exec::Value::List{fill});
      }
    }
  }
  Table out;
  out.Columns = std::move(t.Columns);
  out.Rows = std::move(t.Rows);
  return out;
}

std::string FillNull::Describe() const {
  std::string out = "fillnull value=" + base::Quote(Value);
  if (!Fields.empty()) out += " " + absl::StrJoin(Fields, ", ");
  return out;
}

// ---- mvexpand ----

base::Result<Table> MvExpand::Apply(const base::Context& ctx, Table t) {
  Ticker tick(ctx);
  std::vector<Row> out;
  out.reserve(t.Rows.size());
  for (Row& row : t.Rows) {
    if (tick()) return base::Fail(tick.Err());
    const exec::Value* v = row.Find(Field);
    // Only lists expand; text with spaces or commas passes through as one row.
    if (v == nullptr || !v->is_list()) {
      out.push_back(std::move(row));
      continue;
    }
    exec::Value list = *v;  // the row's own entry changes below
    size_t n = list.list().size();
    if (n == 0) {
      // An empty list still gives one row, with a null field, so its other fields are not lost.
      row.Set(Field, exec::Value());
      out.push_back(std::move(row));
      continue;
    }
    // The limit holds for each input row, not for the whole result.
    if (Limit > 0 && static_cast<size_t>(Limit) < n) n = Limit;
    for (size_t i = 0; i < n; i++) {
      Row copy = copyRow(row);
      copy.Set(Field, list.list()[i]);
      out.push_back(std::move(copy));
    }
  }
  Table res;
  res.Columns = std::move(t.Columns);
  res.Rows = std::move(out);
  return res;
}

std::string MvExpand::Describe() const {
  if (Limit <= 0) return "mvexpand " + Field;
  return fmt::format("mvexpand {} limit={}", Field, Limit);
}

}  // namespace orvanel::exec
