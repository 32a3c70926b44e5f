/*
 * Compares an `events` table with the design by reading ClickHouse's system tables, and turns the
 * differences into ALTER statements. Plan only reads and builds text, and Reconcile runs what Plan
 * gave, one statement after another. Pending reads the mutations such statements can leave
 * running, and Describe turns their commands into a sentence. No state is kept between calls: each
 * Plan reads the table afresh.
 */
#include "internal/schema/reconcile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/schema/events.h"

namespace orvanel::schema {

namespace detail {

namespace {

// The words are views into s and must not outlive it.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsASCIISpace(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !base::IsASCIISpace(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

}  // namespace

// An entry may hold several commands, each in parentheses. " (A b), (C (d)) " is cut at "), ("
// into "(A b" and "C (d))"; each then loses the outer parenthesis it has left, which gives "A b"
// and "C (d)". Blank entries and empty pieces are dropped, so no command in the result is empty;
// Describe relies on that.
std::vector<std::string> SplitCommands(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    std::string_view t = base::TrimASCIISpace(c);
    if (t.empty()) continue;
    // Without a leading parenthesis the entry is one command and is kept whole, whatever brackets
    // it has inside.
    if (!t.starts_with("(")) {
      out.emplace_back(t);
      continue;
    }
    size_t pos = 0;
    while (true) {
      size_t cut = t.find("), (", pos);
      std::string_view piece = t.substr(pos, cut == std::string_view::npos ? t.npos : cut - pos);
      if (piece.starts_with("(")) piece.remove_prefix(1);
      if (piece.ends_with(")")) piece.remove_suffix(1);
      piece = base::TrimASCIISpace(piece);
      if (!piece.empty()) out.emplace_back(piece);
      if (cut == std::string_view::npos) break;
      // Skips the four characters of "), (", so the next piece starts after its opening
      // parenthesis.
      pos = cut + 4;
    }
  }
  return out;
}

std::string FirstWords(std::string_view text, size_t n) {
  auto words = Words(text);
  std::string out;
  for (size_t i = 0; i < words.size() && i < n; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

std::string NameOf(std::string_view text) {
  auto words = Words(text);
  if (words.empty()) return "";
  std::string_view w = words[0];
  while (!w.empty() && w.front() == '`') w.remove_prefix(1);
  while (!w.empty() && w.back() == '`') w.remove_suffix(1);
  return std::string(w);
}

// Ignores spaces and backticks, so that a spelling reported by ClickHouse can differ from the
// design's without causing an ALTER: lower(`_raw`) equals lower(_raw). Letter case still counts.
bool Same(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != ' ' && c != '`') out.push_back(c);
    }
    return out;
  };
  return strip(a) == strip(b);
}

// Builds an SQL string literal. The backslash is escaped as well as the quote, since a backslash
// at the end of s would otherwise escape the closing quote.
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

int64_t ToInt(const ch::Value& v) {
  if (v.is_int()) return v.integer();
  if (v.is_float()) {
    double d = std::trunc(v.number());
    // NaN fails both range comparisons below and would reach the cast, so it is caught first.
    if (std::isnan(d)) return 0;
    // Casting a double outside the range of int64_t is undefined in C++, so the limits are tested
    // before it. 2^63 itself does not fit but -2^63 does, hence >= here and < on the next line.
    if (d >= 9.2233720368547758e18) return INT64_MIN;  // Go's conversion on amd64
    if (d < -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (v.is_text()) {
    std::string_view s = v.text();
    std::string_view t = s;
    if (t.starts_with("+")) t.remove_prefix(1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be a number that fits: "17" gives 17, "1x" gives 0. from_chars takes no
    // plus sign, so one is removed above; the last condition refuses "+-5", which would then read
    // as -5.
    if (ec != std::errc() || p != t.data() + t.size() || (s.starts_with("+") && t.starts_with("-"))) {
      return 0;
    }
    return out;
  }
  return 0;
}

}  // namespace detail

namespace {

using detail::Quote;
using detail::Same;
using detail::ToInt;

std::string TextOf(const ch::Value& v) { return v.String(); }

}  // namespace

// Statements come in a fixed order: indexes as SkipIndexes lists them, then the default of
// `_indextime`, then codecs as Codecs lists them. A missing table is no error here: the queries
// give no rows, so the plan adds the indexes, and the first ALTER fails when it is run.
base::Result<std::vector<std::string>> Plan(const base::Context& ctx, const ch::Client& client,
                                            std::string_view database) {
  std::string table = fmt::format("`{}`.`events`", database);
  std::string db = Quote(database);

  auto engine = client.Query(
      ctx, fmt::format("SELECT engine FROM system.tables WHERE database = {} AND name = 'events'", db));
  if (!engine) return base::Wrap(engine.error(), "reading the events table's engine");
  // A Distributed table stores no events itself, so it has no index or codec to alter.
  if (!engine->rows.empty() && !engine->rows[0].empty() &&
      TextOf(engine->rows[0][0]) == "Distributed") {
    return std::vector<std::string>{};
  }

  auto idx = client.Query(
      ctx, fmt::format("SELECT name, expr, type_full, granularity FROM system.data_skipping_indices "
                       "WHERE database = {} AND table = 'events'",
                       db));
  if (!idx) return base::Wrap(idx.error(), "reading the events table's indexes");
  // Looked up by the design's names only, so an index the design does not know is left alone.
  std::map<std::string, Index> existing;
  for (const auto& row : idx->rows) {
    if (row.size() < 4) continue;
    Index i{TextOf(row[0]), TextOf(row[1]), TextOf(row[2]), ToInt(row[3])};
    existing[i.name] = i;
  }

  std::vector<std::string> plan;
  for (const auto& want : SkipIndexes()) {
    auto it = existing.find(want.name);
    if (it != existing.end() && Same(it->second.expr, want.expr) &&
        Same(it->second.type, want.type) && it->second.granularity == want.granularity) {
      continue;
    }
    // The old index has to go first: ADD INDEX IF NOT EXISTS would find the name taken and leave
    // the old definition in place.
    if (it != existing.end()) {
      plan.push_back(fmt::format("ALTER TABLE {} DROP INDEX IF EXISTS {}", table, want.name));
    }
    plan.push_back(fmt::format("ALTER TABLE {} ADD INDEX IF NOT EXISTS {} {} TYPE {} GRANULARITY {}",
                               table, want.name, want.expr, want.type, want.granularity));
    // ADD INDEX covers only data written from then on; MATERIALIZE builds the index for the parts
    // already there, as a mutation.
    plan.push_back(fmt::format("ALTER TABLE {} MATERIALIZE INDEX {}", table, want.name));
  }

  auto cols = client.Query(
      ctx, fmt::format("SELECT name, compression_codec, default_kind, default_expression FROM system.columns "
                       "WHERE database = {} AND table = 'events'",
                       db));
  if (!cols) return base::Wrap(cols.error(), "reading the events table's columns");
  std::map<std::string, std::string> codecs;
  std::map<std::string, std::string> defaults;
  for (const auto& row : cols->rows) {
    if (row.size() < 2) continue;
    codecs[TextOf(row[0])] = TextOf(row[1]);
    // Kind and expression are joined to be compared as one text, "DEFAULT now64(3)". A column
    // without a default gives a single space, which differs and so gets its ALTER.
    if (row.size() >= 4) defaults[TextOf(row[0])] = TextOf(row[2]) + " " + TextOf(row[3]);
  }
  // Tables made before ClickHouse set the index time themselves.
  if (auto it = defaults.find("_indextime"); it != defaults.end() && !Same(it->second, "DEFAULT now64(3)")) {
    plan.push_back(fmt::format("ALTER TABLE {} MODIFY COLUMN `_indextime` DEFAULT now64(3)", table));
  }
  for (const auto& c : Codecs()) {
    auto it = codecs.find(std::string(c.column));
    // A column the table lacks is skipped, as there is nothing to modify.
    if (it == codecs.end()) continue;
    // ClickHouse reports the codec with its CODEC(...) wrapper, so the design's text is wrapped
    // before comparing.
    if (Same(it->second, fmt::format("CODEC({})", c.codec))) continue;
    plan.push_back(fmt::format("ALTER TABLE {} MODIFY COLUMN `{}` CODEC({})", table, c.column, c.codec));
  }
  return plan;
}

// Stops at the first statement that fails and gives that statement's text in front of the error.
// The statements before it have already taken effect and are not undone.
base::Result<std::vector<std::string>> Reconcile(const base::Context& ctx,
                                                 const ch::Client& client,
                                                 std::string_view database) {
  auto plan = ORV_TRY(Plan(ctx, client, database));
  for (const auto& sql : plan) {
    if (auto st = client.Exec(ctx, sql); !st) return base::Wrap(st.error(), sql);
  }
  return plan;
}

base::Result<PendingMutations> Pending(const base::Context& ctx, const ch::Client& client,
                                       std::string_view database) {
  auto r = client.Query(
      ctx, fmt::format("SELECT command, is_done, latest_fail_reason FROM system.mutations WHERE "
                       "database = {} AND table = 'events' ORDER BY create_time, mutation_id",
                       Quote(database)));
  if (!r) return base::Wrap(r.error(), "reading system.mutations");
  PendingMutations out;
  for (const auto& row : r->rows) {
    if (row.size() < 3) continue;
    // ToInt gives 0 for a value it cannot read, so such a mutation counts as unfinished.
    if (ToInt(row[1]) == 0) out.commands.push_back(TextOf(row[0]));
    // The rows come in order of creation, so this keeps the earliest reason that is not empty.
    if (out.fail_reason.empty()) out.fail_reason = TextOf(row[2]);
  }
  return out;
}

namespace {

// One phrase of the sentence. Either other holds a command no rule matched, or noun and verb are
// set and names gathers from the commands that share them.
struct Group {
  std::string noun, verb, plural;
  std::vector<std::string> names;
  std::string other;
};

// An empty plural marks a noun used without count or article, as in "events being deleted". names
// tells whether the command's third word is a name to show.
struct Rule {
  std::string_view noun, plural, verb;
  bool names;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Article(std::string_view noun) {
  if (!noun.empty() && std::string_view("aeiouAEIOU").find(noun[0]) != std::string_view::npos) {
    return "an";
  }
  return "a";
}

// head is the command's first two words in upper case. The result points to a static rule, or is
// null for an unknown command.
const Rule* Match(const std::string& head, const std::string& whole_upper) {
  static constexpr Rule kIndexBuild{"skip index", "skip indexes", "being built over the existing events", true};
  static constexpr Rule kTTL{"the retention TTL", "", "being re-applied", false};
  static constexpr Rule kColumnFill{"column", "columns", "being filled in", true};
  static constexpr Rule kProjectionBuild{"projection", "projections", "being built", true};
  static constexpr Rule kColumnChange{"column", "columns", "being changed", true};
  static constexpr Rule kColumnDrop{"column", "columns", "being dropped", true};
  static constexpr Rule kIndexDrop{"skip index", "skip indexes", "being dropped", true};
  static constexpr Rule kProjectionDrop{"projection", "projections", "being dropped", true};
  static constexpr Rule kColumnRename{"column", "columns", "being renamed", true};
  static constexpr Rule kDelete{"events", "", "being deleted", false};
  static constexpr Rule kUpdate{"events", "", "being updated", false};
  if (head == "MATERIALIZE INDEX") return &kIndexBuild;
  if (head == "MATERIALIZE TTL") return &kTTL;
  if (head == "MATERIALIZE COLUMN") return &kColumnFill;
  if (head == "MATERIALIZE PROJECTION") return &kProjectionBuild;
  if (head == "MODIFY COLUMN") return &kColumnChange;
  if (head == "DROP COLUMN" || head == "CLEAR COLUMN") return &kColumnDrop;
  if (head == "DROP INDEX" || head == "CLEAR INDEX") return &kIndexDrop;
  if (head == "DROP PROJECTION" || head == "CLEAR PROJECTION") return &kProjectionDrop;
  if (head == "RENAME COLUMN") return &kColumnRename;
  // A lightweight delete arrives as an UPDATE that sets _row_exists to 0. It needs more than two
  // words to be told apart, and must be tested before the general UPDATE below, which would match
  // it too.
  if (head == "APPLY DELETED" || head.starts_with("DELETE") ||
      whole_upper.starts_with("UPDATE _ROW_EXISTS = 0 ")) {
    return &kDelete;
  }
  if (head.starts_with("UPDATE")) return &kUpdate;
  return nullptr;
}

// The command after its first n words, trimmed.
std::string_view AfterWords(std::string_view s, size_t n) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  for (size_t w = 0; w < n; ++w) {
    while (i < s.size() && space(s[i])) ++i;
    while (i < s.size() && !space(s[i])) ++i;
  }
  // i never passes the end, so a command with fewer than n words gives an empty view.
  s = s.substr(i);
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Commands with the same noun and verb share one phrase, and phrases keep the order in which their
// first command came. "MATERIALIZE TTL", "DELETE WHERE ..." and "UPDATE _row_exists = 0 ..." give
// two phrases, because the last two are both events being deleted.
std::string Describe(const std::vector<std::string>& commands) {
  std::vector<Group> groups;
  for (const auto& cmd : detail::SplitCommands(commands)) {
    std::string head = Upper(detail::FirstWords(cmd, 2));
    std::string name = detail::NameOf(AfterWords(cmd, 2));
    const Rule* rule = Match(head, Upper(cmd));
    if (!rule) {
      groups.push_back(Group{.other = cmd});
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      // The test of other keeps unknown commands out; each of those has a group of its own.
      return g.other.empty() && g.noun == rule->noun && g.verb == rule->verb;
    });
    if (it == groups.end()) {
      groups.push_back(Group{std::string(rule->noun), std::string(rule->verb),
                             std::string(rule->plural), {}, ""});
      it = groups.end() - 1;
    }
    // Repeated names are kept, so one index in two mutations counts as 2.
    if (rule->names && !name.empty()) it->names.push_back(name);
  }
  std::vector<std::string> phrases;
  for (const auto& g : groups) {
    if (!g.other.empty()) {
      phrases.push_back(base::Quote(g.other));
    } else if (!g.plural.empty() && g.names.size() >= 2) {
      phrases.push_back(fmt::format("{} {} ({}) {}", g.names.size(), g.plural,
                                    fmt::join(g.names, ", "), g.verb));
    } else if (!g.plural.empty() && g.names.size() == 1) {
      phrases.push_back(fmt::format("the {} {} {}", g.noun, g.names[0], g.verb));
    } else if (!g.plural.empty()) {
      // Reached when the command named nothing: "drop index" gives "a skip index being dropped".
      phrases.push_back(fmt::format("{} {} {}", Article(g.noun), g.noun, g.verb));
    } else {
      phrases.push_back(fmt::format("{} {}", g.noun, g.verb));
    }
  }
  if (phrases.empty()) return "";
  if (phrases.size() == 1) return phrases[0];
  std::string out;
  // Commas join all but the last phrase, which follows "and": "a, b and c".
  for (size_t i = 0; i + 1 < phrases.size(); ++i) {
    if (i) out += ", ";
    out += phrases[i];
  }
  return out + " and " + phrases.back();
}

}  // namespace orvanel::schema
