/*
 * Turns a rule's firings into stored inbox items. The store's entry points meet in recordAll,
 * which lists the items once under a lock, maps open and closed ones by key, and hands each firing
 * to recordOne with those maps. recordOne splits the rows into entity groups, folds what exceeds
 * the limits into one overflow group, then updates the open item with the group's key or creates a
 * new one. Both roads go through addFiring, which uses row prints to tell new events from those
 * the previous firing already brought. Group keys and prints are compared with stored ones, so
 * their text has to stay stable between runs.
 */
#include "internal/inbox/record.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/hash.h"
#include "internal/inbox/change.h"
#include "internal/inbox/store.h"

namespace orvanel::inbox {

namespace {

// In order of preference: DefaultGroupBy takes the first one present, whatever the order of the
// columns.
constexpr std::string_view kUserFields[] = {"user", "src_user", "dest_user", "user_name", "account"};
constexpr std::string_view kHostFields[] = {"src_ip", "src", "dest_ip", "dest", "dest_host", "host",
                                            "dvc"};
// EntitySummary reports its fields in this order.
constexpr std::string_view kSummaryFields[] = {
    "user",        "src_user",      "dest_user", "src_ip",     "src",         "dest_ip",
    "dest",        "dest_port",     "host",      "dvc",        "process",     "process_name",
    "Image",       "parent_process", "ParentImage", "CommandLine", "command",  "url",
    "action",      "status",        "signature", "file_name",  "sourcetype",  "index"};

// Keys and prints are both written with this escaping. Changing it would alter their text, and
// rows would stop matching the items and prints already stored.
const json::EncodeOptions kEscaped{.escape_html = true};

std::string fieldText(const FiringRow& row, const std::string& field) {
  auto it = row.find(field);
  return it == row.end() ? std::string() : valueText(it->second);
}

}  // namespace

// Null and the empty string both give "", which callers treat as an absent field. The number 5 and
// the string "5" give the same text, so they fall into one group although their prints differ.
std::string valueText(const json::Value& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.AsString();
  if (v.is_number()) return v.number_text();
  return json::Encode(v);
}

// Quoting keeps the field=value pairs of a label apart: a=b becomes "a=b" with its quotes, while
// plain stays bare.
std::string quoteLabel(std::string_view value) {
  if (value.find_first_of(" \"=") != std::string_view::npos) return json::QuoteString(value, true);
  return std::string(value);
}

// Gives at most one user field and one host field, user first. With columns user and host and no
// rows it returns both; with neither kind present it returns nothing, and groupRows then makes a
// single group.
std::vector<std::string> DefaultGroupBy(const std::vector<std::string>& columns,
                                        const std::vector<FiringRow>& rows) {
  // A listed column counts as present even if no row has a value for it; a field found in the rows
  // needs a non-empty one. The transparent comparator allows lookups by string_view.
  std::set<std::string, std::less<>> present(columns.begin(), columns.end());
  for (size_t i = 0; i < rows.size() && i < 200; ++i) {
    for (const auto& [k, v] : rows[i]) {
      if (!valueText(v).empty()) present.insert(k);
    }
  }
  std::vector<std::string> out;
  for (auto f : kUserFields) {
    if (present.contains(f)) {
      out.emplace_back(f);
      break;
    }
  }
  for (auto f : kHostFields) {
    if (present.contains(f)) {
      out.emplace_back(f);
      break;
    }
  }
  return out;
}

// Groups come out in the order of their first rows, and keep pointers into rows, so the caller's
// vector must outlive them unchanged.
std::vector<group> groupRows(std::string_view rule, const std::vector<FiringRow>& rows,
                             const std::vector<std::string>& groupBy) {
  std::vector<group> out;
  // A firing without rows still gets one group, so that its bare count has an item to go to.
  if (groupBy.empty() || rows.empty()) {
    group g{.key = std::string(rule)};
    for (const auto& r : rows) g.rows.push_back(&r);
    out.push_back(std::move(g));
    return out;
  }
  // A row's key is its entity map's Marshal text, written straight: the map
  // and its encoding for each of 100,000 rows cost more than the filing. The
  // map and the label are made for a group's first row alone.
  const std::set<std::string> fields(groupBy.begin(), groupBy.end());
  std::unordered_map<std::string, size_t> byKey;
  std::string key;
  for (const FiringRow& row : rows) {
    key.assign(rule);
    // Length of the rule alone. For "brute" it is 5, and 7 once " {" is added; a key still 7 long
    // after the loop has had no field written, so it needs no comma yet and at the end is cut back
    // to "brute".
    const size_t bare = key.size();
    key += " {";
    for (const std::string& f : fields) {
      std::string t = fieldText(row, f);
      if (t.empty()) continue;
      if (key.size() > bare + 2) key += ',';
      json::AppendQuotedString(&key, f, kEscaped.escape_html);
      key += ':';
      json::AppendQuotedString(&key, t, kEscaped.escape_html);
    }
    if (key.size() == bare + 2) {
      key.resize(bare);
    } else {
      key += '}';
    }
    auto at = byKey.find(key);
    if (at == byKey.end()) {
      group g{.key = key};
      for (const std::string& f : groupBy) {
        std::string t = fieldText(row, f);
        if (t.empty()) continue;
        if (!g.label.empty()) g.label += ' ';
        g.label += f + "=" + quoteLabel(t);
        g.entity[f] = std::move(t);
      }
      at = byKey.emplace(key, out.size()).first;
      out.push_back(std::move(g));
    }
    out[at->second].rows.push_back(&row);
  }
  return out;
}

// A single row with a missing or wildcard index voids the whole answer, since the names found
// would then not cover all the rows.
std::vector<std::string> rowIndexes(const std::vector<const FiringRow*>& rows) {
  if (rows.empty()) return {};
  std::set<std::string> names;
  for (const FiringRow* r : rows) {
    std::string t = fieldText(*r, "index");
    if (t.empty() || t.find_first_of("*?") != std::string::npos) return {};
    names.insert(std::move(t));
  }
  return {names.begin(), names.end()};
}

FiringRow keepRow(const FiringRow& row) {
  FiringRow out;
  for (const auto& [k, v] : row) {
    // Cutting twice changes nothing: a cut value is again over the limit, and its first
    // kMaxRowValue bytes are the same. Values that are not strings are kept whole.
    if (v.is_string() && v.AsString().size() > kMaxRowValue) {
      out.emplace(k, json::Value(v.AsString().substr(0, kMaxRowValue) + "…"));
    } else {
      out.emplace(k, v);
    }
  }
  return out;
}

namespace {

// Marshal's text of the row, written member by member: Marshal first copies
// the whole row into one Value, which cost more than the encoding. The text
// must stay Marshal's, or the prints the last firing kept no longer meet
// this one's.
std::string printOf(const FiringRow& row) {
  // The buffer is reused across rows on the same thread, so its capacity survives clear(). The
  // map's sorted order makes equal rows give equal text.
  thread_local std::string text;
  text.clear();
  text.push_back('{');
  for (const auto& [k, v] : row) {
    // A size of 1 is the opening brace alone, so the first member gets no comma.
    if (text.size() > 1) text.push_back(',');
    json::AppendQuotedString(&text, k, kEscaped.escape_html);
    text.push_back(':');
    json::EncodeTo(&text, v, kEscaped);
  }
  text.push_back('}');
  std::string print = base::ShortPrint(text);
  if (text.capacity() > (size_t{1} << 16)) std::string().swap(text);  // a rare wide row's buffer is not kept
  return print;
}

}  // namespace

std::string rowPrint(const FiringRow& row) {
  // Most rows hold no value to cut, and a copy of each cost more than its
  // encoding: only those that do are printed from their kept form.
  bool cut = std::any_of(row.begin(), row.end(), [](const auto& kv) {
    return kv.second.is_string() && kv.second.AsString().size() > kMaxRowValue;
  });
  return cut ? printOf(keepRow(row)) : printOf(row);
}

std::vector<std::string> rowPrints(const std::vector<FiringRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const FiringRow& r : rows) out.push_back(rowPrint(r));
  return out;
}

void addFiring(Item& it, const group& g, const NewFiring& f, base::Time at, const std::string& severity,
               int64_t size) {
  it.RuleTitle = f.Title;
  it.Detection = f.Detection;
  it.Attack = f.Attack;
  // A firing can raise an item's severity but not lower it.
  if (SeverityRank(it.Severity) < SeverityRank(severity)) it.Severity = severity;
  it.LastSeen = at;
  it.Message = f.Message;
  it.LastVia = f.Via;
  // The named field of the group's first row replaces the firing's message, with the label in
  // front when there is one. A missing, empty or non-string value leaves the message as it was.
  if (!f.MessageField.empty() && !g.rows.empty()) {
    auto v = g.rows[0]->find(f.MessageField);
    if (v != g.rows[0]->end() && v->second.is_string() && !v->second.AsString().empty()) {
      it.Message = g.label.empty() ? v->second.AsString() : g.label + ": " + v->second.AsString();
    }
  }
  // A run the throttle holds still files here, and its window shares events
  // with the run before: only those not in the last firing are counted and
  // kept. A firing without rows brings only its count, which is taken whole.
  std::vector<std::string> prints;
  prints.reserve(g.rows.size());
  // Supplied prints are used only when there is one for every row; the row's offset in f.Rows then
  // picks its print. Any other row is printed here.
  const bool given = f.Prints.size() == f.Rows.size();
  for (const FiringRow* r : g.rows) {
    bool ours = given && r >= f.Rows.data() && r < f.Rows.data() + f.Rows.size();
    prints.push_back(ours ? f.Prints[static_cast<size_t>(r - f.Rows.data())] : rowPrint(*r));
  }
  // Must come before Seen is replaced below, as it compares this firing with the last. Five rows
  // repeated in six runs add 5 events once, while Count reaches 6.
  std::vector<bool> fresh = base::FreshPrints(it.Seen, prints);
  int64_t added = g.rows.empty() ? size : std::count(fresh.begin(), fresh.end(), true);
  it.Seen = base::KeepPrints(std::move(prints), kMaxSeen);
  it.Count++;
  it.Events += added;
  // The hit records everything its own run found, repeats included, unlike Events.
  it.Hits.push_back(Hit{.At = at, .Count = size, .Via = f.Via});
  it.Query = f.Query;
  it.Earliest = f.Earliest;
  it.Latest = f.Latest;
  it.Health = f.Health;
  it.Host = f.Host;
  it.Link = f.Link;
  // A firing without Indexes clears the item's list. Otherwise the names found in the rows win
  // over the firing's own, if every row gives a definite one.
  it.Indexes = f.Indexes.value_or(std::vector<std::string>{});
  if (f.Indexes) {
    if (auto names = rowIndexes(g.rows); !names.empty()) it.Indexes = std::move(names);
  }
  if (!g.rows.empty()) {
    for (const std::string& c : f.Columns) {
      if (std::find(it.Columns.begin(), it.Columns.end(), c) == it.Columns.end()) {
        it.Columns.push_back(c);
      }
    }
    if (it.Columns.size() > kMaxColumns) it.Columns.resize(kMaxColumns);
    std::vector<Row> kept;
    // fresh runs parallel to g.rows, so i indexes both. Stopping at kMaxRows bounds the copying
    // for a huge group; the new rows then go in front of the older ones.
    for (size_t i = 0; i < g.rows.size() && kept.size() < kMaxRows; ++i) {
      if (fresh[i]) kept.push_back(Row{.At = at, .Fields = keepRow(*g.rows[i])});
    }
    it.Rows.insert(it.Rows.begin(), std::make_move_iterator(kept.begin()),
                   std::make_move_iterator(kept.end()));
  }
  trimItem(it);
}

std::vector<FieldSummary> EntitySummary(const std::vector<Row>& rows) {
  std::vector<FieldSummary> out;
  for (auto field : kSummaryFields) {
    std::map<std::string, int64_t> counts;
    for (const Row& r : rows) {
      auto v = r.Fields.find(std::string(field));
      if (v == r.Fields.end()) continue;
      std::string t = valueText(v->second);
      if (!t.empty()) counts[t]++;
    }
    if (counts.empty()) continue;
    // Distinct is taken from the full map, before Top is cut to five. Values are counted by their
    // whole text and clipped just for display.
    FieldSummary s{.Field = std::string(field), .Distinct = static_cast<int64_t>(counts.size())};
    for (auto& [t, n] : counts) s.Top.push_back(ValueCount{.Value = clip(t, 300), .Count = n});
    // The map yields values in text order and the stable sort keeps it among equal counts: amy:2,
    // zed:2, bob:1.
    std::stable_sort(s.Top.begin(), s.Top.end(),
                     [](const ValueCount& a, const ValueCount& b) { return a.Count > b.Count; });
    if (s.Top.size() > 5) s.Top.resize(5);
    out.push_back(std::move(s));
  }
  return out;
}

base::Status Store::Record(const NewFiring& in, Recorded* out) {
  std::vector<Recorded> outs;
  std::vector<base::Status> errs;
  auto st = recordAll(base::Context::Background(), std::span<const NewFiring>(&in, 1), &outs, &errs);
  // Copied out before the status is checked, so the caller learns what was filed even when the
  // firing failed part-way.
  if (!outs.empty()) *out = std::move(outs.front());
  if (!st) return st;
  return errs.empty() ? base::Status(base::kOk) : errs.front();
}

base::Status Store::RecordAll(const base::Context& ctx, const std::vector<NewFiring>& firings,
                              std::vector<Recorded>* outs, std::vector<base::Status>* errs) {
  return recordAll(ctx, firings, outs, errs);
}

base::Status Store::recordAll(const base::Context& ctx, std::span<const NewFiring> firings,
                              std::vector<Recorded>* outs, std::vector<base::Status>* errs) {
  // Held from the listing to the last write. Two filings running side by side could otherwise both
  // find no open item for a key and each create one.
  std::lock_guard lock(recordMu_);
  outs->clear();
  errs->clear();
  // One listing for them all: a listing per firing made a large batch
  // quadratic. Each firing's items go into the maps as they are filed.
  auto items = SharedItems();
  if (!items) return base::Fail(std::move(items).error());
  // Hook between the listing and the filing; the tests use it to close an item at that point.
  if (afterListing) afterListing();
  std::unordered_map<std::string, int64_t> openItem, lastClosed;
  int64_t openCount = 0;
  for (const auto& p : *items) {
    const inbox::Item& it = *p;
    if (it.Open()) {
      openCount++;
      openItem.emplace(it.Key, it.ID);
    } else {
      // The highest ID among the closed items of a key is what a new item will name as its
      // predecessor.
      int64_t& c = lastClosed[it.Key];
      c = std::max(c, it.ID);
    }
  }
  items->clear();
  for (const NewFiring& one : firings) {
    // Checked between firings, so one that has begun is finished. outs and errs then hold entries
    // just for the firings reached.
    if (ctx.Done()) return base::Fail(ctx.Cause());
    outs->emplace_back();
    // A failed firing leaves its error here and the batch goes on with the next.
    errs->push_back(recordOne(one, openItem, lastClosed, openCount, &outs->back()));
  }
  return base::kOk;
}

base::Status Store::recordOne(const NewFiring& in, std::unordered_map<std::string, int64_t>& openItem,
                              std::unordered_map<std::string, int64_t>& lastClosed, int64_t& openCount,
                              Recorded* out) {
  // The defaults are filled in beside the firing, not into a copy of it:
  // copying its rows cost a tenth of a firing of 100,000.
  const NewFiring& f = in;
  // Rounds the time to whole milliseconds.
  const base::Time at = absl::FromUnixMillis(absl::ToUnixMillis(f.At ? *f.At : now()));
  const std::string source = f.Source.empty() ? std::string("alert") : f.Source;
  const std::string severity = SeverityRank(f.Severity) < 0 ? std::string("medium") : f.Severity;
  std::vector<std::string> groupBy = f.GroupBy ? *f.GroupBy : DefaultGroupBy(f.Columns, f.Rows);
  if (groupBy.size() > kMaxGroupBy) groupBy.resize(kMaxGroupBy);
  std::vector<group> groups = groupRows(f.Rule, f.Rows, groupBy);

  std::vector<const group*> accepted;
  std::optional<group> other;
  size_t count = 0;
  // Two limits apply to groups with an entity: kMaxEntityItems per firing, and MaxOpen over all
  // open items, which spares a group that already has one. With 30 users and no ceiling, 25 are
  // accepted and the other 5 share the overflow group. A group without an entity passes both.
  for (const group& g : groups) {
    bool hasOpen = openItem.contains(g.key);
    if (!g.entity.empty() &&
        (count >= kMaxEntityItems || (!hasOpen && f.MaxOpen > 0 && openCount >= f.MaxOpen))) {
      if (!other) other = group{.label = std::string(kOtherEntities), .key = f.Rule + " *"};
      other->rows.insert(other->rows.end(), g.rows.begin(), g.rows.end());
      continue;
    }
    accepted.push_back(&g);
    count++;
    // Counted at once, so that later groups and later firings of the batch see the ceiling filling
    // up.
    if (!hasOpen) openCount++;
  }
  if (other) accepted.push_back(&*other);

  for (const group* g : accepted) {
    int64_t size = f.Rows.empty() ? f.Count : static_cast<int64_t>(g->rows.size());
    if (auto o = openItem.find(g->key); o != openItem.end()) {
      auto r = update(o->second, [&](inbox::Item& it) -> base::Status {
        // The item may have been closed since the listing, so its state is checked again inside
        // the update, before anything is changed.
        if (!it.Open()) return base::Fail(kErrClosedMeanwhile);
        addFiring(it, *g, f, at, severity, size);
        return base::kOk;
      });
      if (r) {
        out->Recurred.push_back(r->ID);
        out->Items.push_back(RecordedItem{
            .ID = r->ID, .Entity = r->Entity, .EntityLabel = r->EntityLabel, .Case = r->Case});
        continue;
      }
      if (!r.error().Is(kErrClosedMeanwhile)) return base::Fail(std::move(r).error());
      // The item just found closed becomes the predecessor, and control falls through to create a
      // new one. Other errors end the firing.
      lastClosed[g->key] = std::max(lastClosed[g->key], o->second);
    }
    auto id = next("item");
    if (!id) return base::Fail(std::move(id).error());
    inbox::Item it;
    it.ID = *id;
    it.Key = g->key;
    it.Source = source;
    it.Rule = f.Rule;
    it.Entity = g->entity;
    it.EntityLabel = g->label;
    it.GroupBy = groupBy;
    it.Overflow = g->key == f.Rule + " *";
    it.Status = "new";
    it.Severity = severity;
    it.FirstSeen = it.CreatedAt = at;
    it.Previous = lastClosed.contains(g->key) ? lastClosed[g->key] : 0;
    addFiring(it, *g, f, at, severity, size);
    it.UpdatedAt = at;
    std::string text = fmt::format("{} {}", size, size == 1 ? "row" : "rows");
    // Without rows the firing's message, such as "disk full", says more than a row count.
    if (f.Rows.empty() && !f.Message.empty()) text = f.Message;
    it.Activity.push_back(Activity{.At = at, .Kind = "created", .Text = std::move(text)});
    if (it.Previous > 0) {
      it.Activity.push_back(
          Activity{.At = at, .Kind = "recurred", .Text = fmt::format("#{}", it.Previous)});
    }
    auto w = writeItem("", it);
    if (!w) return base::Fail(std::move(w).error());
    openItem[g->key] = it.ID;  // a later firing of the batch recurs into it
    out->Created.push_back(it.ID);
    out->Items.push_back(
        RecordedItem{.ID = it.ID, .Entity = it.Entity, .EntityLabel = it.EntityLabel, .New = true});
  }
  return base::kOk;
}

}  // namespace orvanel::inbox
