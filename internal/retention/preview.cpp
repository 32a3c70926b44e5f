/*
 * Counts what a policy would remove from the events table without changing it. previewEntries
 * lists the rules, the named indexes and the default in the order they are tried; previewSQL
 * builds one query that gives each event the number of its entry and groups by it; RunPreview puts
 * the rows back on the entries by that number. The entries' order therefore ties the SQL to the
 * result and must not change between the two. Print turns the filled preview into a table and a
 * summary.
 */
#include "internal/retention/preview.h"

#include <charconv>
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/chsql/builder.h"
#include "internal/retention/ttl.h"

namespace orvanel::retention {

namespace {

// "multiIf(c0, v0, c1, v1, ..., last)"
std::string multiIf(const std::vector<std::string>& conds, const std::vector<std::string>& values,
                    const std::string& last) {
  // There must be a value for each condition; ClickHouse takes the first condition that holds.
  std::string out = "multiIf(";
  for (size_t i = 0; i < conds.size(); ++i) out += conds[i] + ", " + values[i] + ", ";
  return out + last + ")";
}

int64_t whole(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) return static_cast<int64_t>(v.number());
  if (v.is_text()) {
    std::string_view t = v.text();
    int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Text counts only if it is a number to its last character; anything else reads as 0.
    return ec == std::errc() && end == t.data() + t.size() ? n : 0;
  }
  return 0;
}

std::string keeps(int64_t days) { return days == 0 ? "forever" : fmt::format("{} days", days); }

}  // namespace

// Returns one condition fewer than entries, as the default entry at the end has none. With default
// 30, web at 10 and both web and ex exported, the entries are ex 33, web 13 and the default 30.
std::pair<std::vector<PreviewEntry>, std::vector<std::string>> previewEntries(const Policy& policy) {
  std::vector<PreviewEntry> entries;
  std::vector<std::string> conds;
  for (size_t i = 0; i < policy.Rules.size(); ++i) {
    const Rule& r = policy.Rules[i];
    entries.push_back({.Kind = "rule", .Describe = r.Describe(), .Index = r.Index, .Rule = int64_t(i), .Days = r.Days});
    conds.push_back(cond(r));
  }
  std::set<std::string> named;
  for (const auto& [name, days] : policy.Indexes) named.insert(name);
  // An exported index without days of its own needs an entry too, because its export days set it
  // apart from the default.
  for (const std::string& name : policy.Export) named.insert(name);
  for (const std::string& name : named) {
    auto own = policy.Indexes.find(name);
    int64_t days = own != policy.Indexes.end() ? own->second : policy.DefaultDays;
    entries.push_back({.Kind = "index", .Describe = name, .Index = name, .Days = policy.keptDays(name, days)});
    conds.push_back("`index` = " + quote(name));
  }
  entries.push_back({.Kind = "default", .Describe = "every other index", .Days = policy.DefaultDays});
  return {std::move(entries), std::move(conds)};
}

std::pair<std::string, std::vector<PreviewEntry>> previewSQL(const Policy& policy, std::string_view database,
                                                             std::string_view table) {
  auto [entries, conds] = previewEntries(policy);
  // The default entry is there even for an empty policy, so the subtraction cannot wrap.
  size_t last = entries.size() - 1;
  // Each event's entry: the rules in their order, then one transform of the
  // index over the named indexes, which ClickHouse works out once per
  // distinct index rather than once per event; the entry's days are looked
  // up by its number. A chain of every condition, rules and names alike, cost
  // a third more of the preview.
  size_t rules = 0;
  while (rules < entries.size() && entries[rules].Kind == "rule") ++rules;
  // Built from the inside out, starting with the default's number. With one rule and the names ex
  // and web, it becomes multiIf(rule, 0, transform(index, names, [1, 2], 3)).
  std::string who = std::to_string(last);
  if (rules < last) {
    std::vector<std::string> names, numbers;
    for (size_t i = rules; i < last; ++i) {
      names.push_back(quote(entries[i].Index));
      numbers.push_back(std::to_string(i));
    }
    who = fmt::format("transform(`index`, [{}], CAST([{}] AS Array(UInt32)), toUInt32({}))", fmt::join(names, ", "),
                      fmt::join(numbers, ", "), last);
  }
  if (rules > 0) {
    std::vector<std::string> numbers;
    for (size_t i = 0; i < rules; ++i) numbers.push_back(std::to_string(i));
    who = multiIf(std::vector<std::string>(conds.begin(), conds.begin() + rules), numbers, who);
  }
  std::vector<std::string> kept;
  // Position i holds entry i's days. ClickHouse arrays count from 1, hence the who + 1 in the
  // query; the d > 0 there keeps entries without a limit out of both counts, which do not overlap.
  for (const PreviewEntry& e : entries) kept.push_back(std::to_string(e.Days));
  std::string sql = fmt::format(
      "SELECT who, count(), countIf(d > 0 AND addDays(t, d) <= now()), countIf(d > 0 AND addDays(t, d) > now() AND "
      "addDays(t, d) <= now() + INTERVAL 1 DAY), toString(min(t))\n"
      "FROM (SELECT toUInt32({}) AS who, toUInt32([{}][who + 1]) AS d, toDateTime(_time) AS t FROM {}.{})\n"
      "GROUP BY who ORDER BY who",
      who, fmt::join(kept, ", "), chsql::Quote(database), chsql::Quote(table));
  return {std::move(sql), std::move(entries)};
}

base::Result<Preview> RunPreview(const base::Context& ctx, const ch::Client& client, std::string_view database,
                                 std::string_view table, const Policy& policy) {
  Policy n = policy.Normalized();
  // Has to come before the SQL is built: a negative number of days would not survive the query's
  // toUInt32 as a limit.
  ORV_CHECK(n.Validate());
  auto [sql, entries] = previewSQL(n, database, table.empty() ? std::string_view("events") : table);
  auto result = client.Query(ctx, sql);
  Preview out;
  out.Entries = std::move(entries);
  out.WholeDays = n.DropsWholeParts();
  // Taken once the query has returned, also when the table turns out to be unknown.
  out.At = absl::Now();
  // No events table yet holds no events: nothing to keep or drop.
  if (!result && ch::IsUnknownTable(result.error())) return out;
  if (!result) return base::Fail(std::move(result).error());
  for (const auto& row : result->rows) {
    if (row.size() < 5) continue;
    int64_t who = whole(row[0]);
    // The number is used as an index into Entries just below, so one outside the list is skipped.
    if (who < 0 || who >= int64_t(out.Entries.size())) continue;
    // Entries that matched no event get no row and keep their initial counts.
    PreviewEntry& e = out.Entries[who];
    e.Events = whole(row[1]);
    e.Due = whole(row[2]);
    e.NextDay = whole(row[3]);
    out.Events += e.Events;
    out.Due += e.Due;
    out.NextDay += e.NextDay;
    if (row[4].is_text() && e.Events > 0) e.Oldest = std::string(row[4].text());
  }
  return out;
}

void Preview::Print(std::string* out) const {
  *out += fmt::format("{:<44} {:<10} {:>12} {:>12} {:>12}  {}\n", "", "keeps", "events", "past it", "within a day",
                      "oldest");
  for (const PreviewEntry& e : Entries) {
    // The default's line is dropped only when it is empty and other entries hold events; for an
    // empty table it stays.
    if (e.Kind == "default" && e.Events == 0 && Events > 0) continue;
    // Rules are stored from 0 and shown from 1, the numbering Validate's messages use.
    std::string label = e.Kind == "rule"    ? fmt::format("rule {}: {}", e.Rule + 1, e.Describe)
                        : e.Kind == "index" ? "index " + e.Index
                                            : e.Describe;
    *out += fmt::format("{:<44} {:<10} {:>12} {:>12} {:>12}  {}\n", label, keeps(e.Days), e.Events, e.Due, e.NextDay,
                        e.Oldest.empty() ? "-" : e.Oldest);
  }
  *out += "\n";
  // One count above 0 is enough for this sentence, so it may say that 0 events are past their
  // retention.
  if (Due != 0 || NextDay != 0) {
    *out += fmt::format(
        "{} events are past their retention and leave at ClickHouse's next merge of their part; {} more reach it "
        "within a day.\n",
        Due, NextDay);
  } else {
    *out += "Nothing in the table is past its retention, and nothing reaches it within a day.\n";
  }
  if (WholeDays) {
    *out += "The table drops a day once all of it has expired, so the first events of a day may stay up to a day "
            "longer.\n";
  }
}

}  // namespace orvanel::retention
