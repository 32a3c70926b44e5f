#include "internal/intel/dicts.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/ch/dictionary.h"
#include "internal/intel/tables.h"

namespace orvanel::intel {

namespace {

std::string Table(std::string_view database, std::string_view table) { return q(database) + "." + q(table); }

void SortUnique(std::vector<std::string>* v) {
  std::sort(v->begin(), v->end());
  v->erase(std::unique(v->begin(), v->end()), v->end());
}

constexpr std::string_view kNever = "toDateTime(0, 'UTC')";

}  // namespace

AllowParts allowParts(const std::vector<Allow>& allow, base::Time t) {
  AllowParts p;
  for (const auto& a : allow) {
    if (!a.Active(t)) continue;
    if (a.Type == "ip") {
      p.values.push_back(a.Value);
      p.networks.push_back(a.Value + (a.Value.find(':') == std::string::npos ? "/32" : "/128"));
    } else if (a.Type == "cidr") {
      p.networks.push_back(a.Value);
    } else if (a.Type == "domain") {
      p.domains.push_back(a.Value);
    } else {
      p.values.push_back(a.Value);
    }
  }
  std::sort(p.values.begin(), p.values.end());
  std::sort(p.networks.begin(), p.networks.end());
  std::sort(p.domains.begin(), p.domains.end());
  return p;
}

std::string mergeSQL(std::string_view database, int64_t version, const std::vector<FeedBatch>& batches,
                     const std::vector<Allow>& allow, base::Time t) {
  std::vector<std::string> feeds, confs, days, source, pairs;
  for (const auto& b : batches) {
    feeds.push_back(lit(b.Feed));
    confs.push_back(std::to_string(b.Confidence));
    days.push_back(std::to_string(b.ExpireDays));
    if (b.SourceConfidence) source.push_back(lit(b.Feed));
    pairs.push_back(fmt::format("({}, {})", lit(b.Feed), b.Batch));
  }
  const std::string f = "[" + absl::StrJoin(feeds, ", ") + "]";
  std::string conf = fmt::format("transform(`feed`, {}, [{}], 70)", f, absl::StrJoin(confs, ", "));
  if (!source.empty())
    conf = fmt::format("if(`confidence` > 0 AND has([{}], `feed`), `confidence`, {})", absl::StrJoin(source, ", "),
                       conf);
  const std::string e = fmt::format("transform(`feed`, {}, [{}], 0)", f, absl::StrJoin(days, ", "));
  const std::string exp = fmt::format(
      "if(`valid_until` > {0}, `valid_until`, if({1} > 0, `last_seen` + toIntervalDay({1}), {0}))", kNever, e);

  std::string filter = fmt::format("(`feed`, `batch`) IN ({}) AND (`exp` = {} OR `exp` > now())",
                                   absl::StrJoin(pairs, ", "), kNever);
  AllowParts parts = allowParts(allow, t);
  std::vector<std::string> excl;
  if (!parts.values.empty()) excl.push_back("`value` IN (" + absl::StrJoin(quoteAll(parts.values), ", ") + ")");
  if (!parts.networks.empty())
    excl.push_back(
        "(`type` IN ('ip', 'cidr') AND arrayExists(n -> isIPAddressInRange(splitByChar('/', `value`)[1], n), " +
        lits(parts.networks) + "))");
  if (!parts.domains.empty()) {
    const std::string h =
        "multiIf(`type` = 'url', domain(`value`), `type` = 'email', splitByChar('@', `value`)[-1], `value`)";
    excl.push_back(fmt::format(
        "(`type` IN ('domain', 'url', 'email') AND arrayExists(d -> {0} = d OR endsWith({0}, concat('.', d)), {1}))",
        h, lits(parts.domains)));
  }
  if (!excl.empty()) filter += " AND NOT (" + absl::StrJoin(excl, " OR ") + ")";

  const std::string inner = fmt::format(
      "SELECT `feed` AS `fd`, `type` AS `ty`, `value` AS `v`, `prefix` AS `pf`, `threat` AS `th`, `tags` AS `tg`, "
      "`ref` AS `rf`,\n`first_seen` AS `fs`, `last_seen` AS `ls`, {} AS `conf`, {} AS `exp`\nFROM {}\nWHERE {}",
      conf, exp, Table(database, kIndicatorsTable), filter);
  const std::vector<std::string> cols = {
      fmt::format("{} AS `version`", version),
      "cityHash64(`v`) AS `id`",
      "any(`ty`) AS `type`",
      "`v` AS `value`",
      "any(`pf`) AS `prefix`",
      "arrayStringConcat(arraySort(groupUniqArray(`fd`)), ',') AS `feeds`",
      "toUInt16(uniqExact(`fd`)) AS `feed_count`",
      "toUInt8(max(`conf`)) AS `confidence`",
      "argMax(`th`, `conf`) AS `threat`",
      "argMax(`tg`, `conf`) AS `tags`",
      "argMax(`rf`, `conf`) AS `ref`",
      "min(`fs`) AS `first_seen`",
      "max(`ls`) AS `last_seen`",
      fmt::format("if(countIf(`exp` = {0}) > 0, {0}, max(`exp`)) AS `expires`", kNever),
  };
  return "SELECT " + absl::StrJoin(cols, ", ") + "\nFROM (\n" + inner + "\n)\nGROUP BY `v`";
}

std::string listingsSQL(std::string_view database, int64_t version, const std::vector<FeedBatch>& batches) {
  std::vector<std::string> pairs;
  pairs.reserve(batches.size());
  for (const auto& b : batches) pairs.push_back(fmt::format("({}, {})", lit(b.Feed), b.Batch));
  return fmt::format(
      "SELECT {} AS `version`, `value`, toJSONString((`feed`, `confidence`, `threat`, `tags`, `ref`, "
      "toUnixTimestamp(`first_seen`), toUnixTimestamp(`last_seen`), toUnixTimestamp(`valid_until`), `batch`)) AS "
      "`listing`\nFROM {}\nWHERE (`feed`, `batch`) IN ({})",
      version, Table(database, kIndicatorsTable), absl::StrJoin(pairs, ", "));
}

std::string NetDict(int64_t version) { return fmt::format("intel_v{}_net", version); }
std::string ValDict(int64_t version) { return fmt::format("intel_v{}_val", version); }
std::string IndDict(int64_t version) { return fmt::format("intel_v{}_ind", version); }
std::array<std::string, 3> dictNames(int64_t version) { return {NetDict(version), ValDict(version), IndDict(version)}; }

std::array<std::string, 3> dictDDL(const ch::Client* search, const ch::Client* engine, std::string_view database,
                                   int64_t version, const std::vector<Allow>& allow, base::Time t) {
  auto source = [&](const std::string& query) { return ch::DictionarySource(query, search, engine); };
  const std::string a = fmt::format("FROM {} WHERE `version` = {}", Table(database, kActiveTable), version);
  AllowParts parts = allowParts(allow, t);
  std::vector<std::string> keys;
  for (const auto& n : parts.networks) {
    std::string k = TriePrefix("cidr", n);
    if (k.empty())
      if (size_t slash = n.find('/'); slash != std::string::npos) k = TriePrefix("ip", n.substr(0, slash));
    if (!k.empty()) keys.push_back(std::move(k));
  }
  SortUnique(&keys);
  std::string net = "SELECT `prefix`, `id` " + a + " AND `prefix` != ''";
  if (!keys.empty())
    net += " UNION ALL SELECT p AS `prefix`, toUInt64(0) AS `id` FROM (SELECT arrayJoin(" + lits(keys) +
           ") AS p) WHERE p NOT IN (SELECT `prefix` " + a + ")";
  // The trie builds in well under half the time from rows in address order.
  net = "SELECT `prefix`, `id` FROM (" + net + ") ORDER BY IPv6StringToNumOrDefault(substringIndex(`prefix`, '/', 1))";
  std::string val = "SELECT `value`, `id` " + a + " AND `prefix` = ''";
  if (!parts.domains.empty())
    val += " UNION ALL SELECT d AS `value`, toUInt64(0) AS `id` FROM (SELECT arrayJoin(" + lits(parts.domains) +
           ") AS d) WHERE d NOT IN (SELECT `value` " + a + ")";
  const std::string ind =
      "SELECT `id`, `type`, `value`, `feeds`, `confidence`, `threat`, `tags`, `ref`, `first_seen`, `last_seen`, "
      "`expires` " +
      a;
  const std::string db = q(database);
  // The attributes' dictionary keeps them in arrays beside one table of ids
  // rather than a hash table each: a third of the memory, and its shards load
  // side by side, so a build waits a fraction of the time for it.
  return {
      fmt::format("CREATE DICTIONARY IF NOT EXISTS {}.{} (`prefix` String, `id` UInt64) PRIMARY KEY `prefix` {} "
                  "LAYOUT(IP_TRIE()) LIFETIME(0) COMMENT 'orvanel intel'",
                  db, q(NetDict(version)), source(net)),
      fmt::format("CREATE DICTIONARY IF NOT EXISTS {}.{} (`value` String, `id` UInt64) PRIMARY KEY `value` {} "
                  "LAYOUT(COMPLEX_KEY_HASHED()) LIFETIME(0) COMMENT 'orvanel intel'",
                  db, q(ValDict(version)), source(val)),
      fmt::format("CREATE DICTIONARY IF NOT EXISTS {}.{} (`id` UInt64, `type` String, `value` String, `feeds` String, "
                  "`confidence` UInt8, `threat` String, `tags` String, `ref` String, `first_seen` DateTime('UTC'), "
                  "`last_seen` DateTime('UTC'), `expires` DateTime('UTC')) PRIMARY KEY `id` {} "
                  "LAYOUT(HASHED_ARRAY(SHARDS 4)) LIFETIME(0) COMMENT 'orvanel intel'",
                  db, q(IndDict(version)), source(ind)),
  };
}

base::Result<std::pair<std::string, std::string>> dictState(const base::Context& ctx, const ch::Client& c,
                                                            std::string_view database, std::string_view name) {
  auto r = ORV_TRY(c.Query(ctx, "SELECT status, last_exception FROM system.dictionaries WHERE database = " +
                                    lit(database) + " AND name = " + lit(name)));
  if (r.rows.empty() || r.rows[0].empty()) return std::pair<std::string, std::string>{};
  const auto& row = r.rows[0];
  return std::pair{str(row[0]), row.size() > 1 ? str(row[1]) : std::string()};
}

base::Result<bool> ready(const base::Context& ctx, const ch::Client& c, std::string_view database, int64_t version) {
  const auto names = dictNames(version);
  // Every search that checks asks this first: all three loaded is one
  // statement; anything else is looked at one by one below.
  {
    std::vector<std::string> listed;
    for (const auto& name : names) listed.push_back(lit(name));
    auto r = ORV_TRY(c.Query(ctx, "SELECT count() FROM system.dictionaries WHERE database = " + lit(database) +
                                      " AND name IN (" + absl::StrJoin(listed, ", ") +
                                      ") AND status IN ('LOADED', 'LOADED_AND_RELOADING')"));
    if (!r.rows.empty() && !r.rows[0].empty() && toInt(r.rows[0][0]) == static_cast<int64_t>(names.size()))
      return true;
  }
  for (const auto& name : names) {
    auto st = ORV_TRY(dictState(ctx, c, database, name));
    if (st.first == "LOADED" || st.first == "LOADED_AND_RELOADING") continue;
    if (st.first != "LOADING" && st.first != "NOT_LOADED") return false;
    if (!c.Exec(ctx, "SYSTEM RELOAD DICTIONARY " + q(database) + "." + q(name))) return false;
    auto again = ORV_TRY(dictState(ctx, c, database, name));
    if (again.first != "LOADED") return false;
  }
  return true;
}

base::Status prepare(const base::Context& ctx, const Node& node, std::string_view database, int64_t version,
                     int64_t rows, bool replicated, const std::vector<Allow>& allow, base::Time t) {
  if (!node.Client) return base::kOk;
  const ch::Client& c = *node.Client;
  ORV_CHECK(ensureTables(ctx, c, database, replicated));
  int64_t have = ORV_TRY(activeCount(ctx, c, database, version));
  if (have != rows && replicated) {
    if (auto st = c.Exec(ctx, "SYSTEM SYNC REPLICA " + Table(database, kActiveTable)); !st)
      return base::Wrapf(st.error(), "waiting for the indicators' replica");
    have = ORV_TRY(activeCount(ctx, c, database, version));
  }
  if (have != rows) return base::Failf("the indicators table here holds {} of the build's {} rows", have, rows);
  const auto ddl = dictDDL(node.Search ? &*node.Search : nullptr, &c, database, version, allow, t);
  const auto names = dictNames(version);
  auto load = [&](const base::Context& lctx, size_t i) -> base::Status {
    const std::string full = q(database) + "." + q(names[i]);
    ORV_CHECK(c.Exec(lctx, "DROP DICTIONARY IF EXISTS " + full + " SYNC"));
    ORV_CHECK(c.Exec(lctx, ddl[i]));
    if (auto st = c.Exec(lctx, "SYSTEM RELOAD DICTIONARY " + full); !st)
      return base::Wrapf(st.error(), "loading the dictionary {}", names[i]);
    auto state = ORV_TRY(dictState(lctx, c, database, names[i]));
    if (state.first != "LOADED")
      return base::Failf("the dictionary {} did not load ({}): {}", names[i], state.first, state.second);
    return base::kOk;
  };
  // Each load keeps one ClickHouse thread busy for most of a build, so the
  // three go side by side. The first failing one in order is the answer, as
  // if they had gone one after another; the ones after it are called off,
  // and the caller removes whatever they made.
  constexpr size_t n = std::tuple_size_v<decltype(names)>;
  std::array<base::Status, n> done;
  std::vector<std::pair<base::Context, base::Context::CancelFunc>> ctxs;
  for (size_t i = 0; i < n; ++i) ctxs.push_back(ctx.WithCancel());
  auto run = [&](size_t i) {
    done[i] = load(ctxs[i].first, i);
    if (!done[i])
      for (size_t j = i + 1; j < n; ++j) ctxs[j].second();
  };
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < n; ++i) others.emplace_back(run, i);
    run(0);
  }
  for (auto& st : done)
    if (!st) return st;
  return base::kOk;
}

base::Status dropBelow(const base::Context& ctx, const ch::Client& c, std::string_view database, int64_t version,
                       bool partitions) {
  auto names = ORV_TRY(c.Query(ctx, "SELECT name FROM system.dictionaries WHERE database = " + lit(database) +
                                        " AND startsWith(name, 'intel_v')"));
  std::vector<std::string> failures;
  for (const auto& row : names.rows) {
    if (row.empty()) continue;
    std::string name = str(row[0]), digits;
    if (!RE2::FullMatch(name, tables().dictNameRe, &digits)) continue;
    int64_t n = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) continue;
    if (version != 0 && n >= version) continue;
    if (auto st = c.Exec(ctx, "DROP DICTIONARY IF EXISTS " + q(database) + "." + q(name)); !st)
      failures.push_back(st.error().message());
  }
  if (partitions) {
    for (const std::string_view table : {kActiveTable, kListingsTable}) {
      auto parts = c.Query(ctx, "SELECT DISTINCT partition FROM system.parts WHERE database = " + lit(database) +
                                    " AND table = " + lit(table) + " AND active");
      if (!parts) {
        failures.push_back(parts.error().message());
        continue;
      }
      for (const auto& row : parts->rows) {
        if (row.empty()) continue;
        std::string text = str(row[0]);
        int64_t n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (text.empty() || ec != std::errc() || p != text.data() + text.size()) continue;
        if (version != 0 && n >= version) continue;
        if (auto st = c.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION {}", Table(database, table), n)); !st)
          failures.push_back(st.error().message());
      }
    }
  }
  return gathered(failures);
}

}  // namespace orvanel::intel
