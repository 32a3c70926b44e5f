#include "internal/intel/browse.h"

#include <algorithm>
#include <future>
#include <set>

#include <absl/strings/ascii.h>
#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include "internal/base/unicode.h"
#include "internal/chsql/builder.h"
#include "internal/intel/dicts.h"
#include "internal/intel/indicator.h"
#include "internal/intel/sightings.h"
#include "internal/intel/tables.h"

namespace orvanel::intel {

namespace {

std::string table(std::string_view db, std::string_view name) { return q(db) + "." + q(name); }

base::Result<ch::Result> query(const base::Context& ctx, const ch::Client& c, const std::string& sql) {
  return c.QueryWith(ctx, sql, "", 0, {});
}

// The statements' answers in their order. They run side by side, each on a
// thread of its own (the client takes concurrent calls), so a page costs its
// slowest statement rather than the sum of them.
std::vector<base::Result<ch::Result>> queryAll(const base::Context& ctx, const ch::Client& c,
                                               const std::vector<std::string>& sqls) {
  std::vector<std::future<base::Result<ch::Result>>> rest;
  rest.reserve(sqls.size());
  for (size_t i = 1; i < sqls.size(); ++i)
    rest.push_back(std::async(std::launch::async, [&ctx, &c, &sql = sqls[i]] { return query(ctx, c, sql); }));
  std::vector<base::Result<ch::Result>> out;
  out.reserve(sqls.size());
  if (!sqls.empty()) out.push_back(query(ctx, c, sqls[0]));
  for (auto& f : rest) out.push_back(f.get());
  return out;
}

std::vector<std::string> splitList(const std::string& s) {
  if (s.empty()) return {};
  return absl::StrSplit(s, ',');
}

std::optional<base::Time> when(int64_t seconds) {
  if (seconds <= 0) return std::nullopt;
  return fromUnix(seconds);
}

const std::vector<std::string> kFacets = {"type", "feed", "confidence", "expiry"};

std::string inList(const std::vector<std::string>& texts) { return "(" + absl::StrJoin(quoteAll(texts), ", ") + ")"; }

// The filter of the browser, less the selection of the facet skip names.
std::string filter(const IndicatorQuery& iq, int64_t version, std::string_view skip, const std::string& seen) {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("`version` = {}", version));
  const std::string text(base::TrimSpace(iq.Text));
  if (!text.empty()) {
    parts.push_back(fmt::format("({} OR {} OR {})", chsql::HoldsFolded("`value`", text),
                                chsql::HoldsFolded("`threat`", text), chsql::HoldsFolded("`tags`", text)));
  }
  if (skip != "type" && !iq.Types.empty()) parts.push_back("`type` IN " + inList(iq.Types));
  if (skip != "feed" && !iq.Feeds.empty()) parts.push_back("hasAny(splitByChar(',', `feeds`), " + lits(iq.Feeds) + ")");
  if (skip != "confidence" && !iq.Confidence.empty())
    parts.push_back(confidenceBand() + " IN " + inList(iq.Confidence));
  if (skip != "expiry" && !iq.Expiry.empty()) parts.push_back(expiryBand() + " IN " + inList(iq.Expiry));
  if (iq.Matched) parts.push_back("`value` IN (SELECT `indicator` FROM (" + seen + "))");
  return absl::StrJoin(parts, " AND ");
}

std::string orderOf(const IndicatorQuery& iq) {
  static const std::map<std::string, std::string, std::less<>> kOrders = {
      {"type", "`type`, `value`"},           {"confidence", "`confidence`, `value`"},
      {"first_seen", "`first_seen`, `value`"}, {"last_seen", "`last_seen`, `value`"},
      {"expires", "`expires`, `value`"},     {"matches", "`n`, `value`"}};
  auto it = kOrders.find(iq.Sort);
  std::string order = it == kOrders.end() ? "`value`" : it->second;
  if (iq.Desc) order = absl::StrReplaceAll(order, {{",", " DESC,"}}) + " DESC";
  return order;
}

std::string facetExpr(std::string_view facet) {
  if (facet == "type") return "`type`";
  // Grouping the joined ids is cheaper than splitting every row's.
  if (facet == "feed") return "`feeds`";
  if (facet == "confidence") return confidenceBand();
  return expiryBand();
}

// "('feed', 3), ('other', 9)": the batches of the build, for IN.
std::string batchPairs(const std::vector<FeedBatch>& batches) {
  std::vector<std::string> pairs;
  pairs.reserve(batches.size());
  for (const auto& b : batches) pairs.push_back(fmt::format("({}, {})", lit(b.Feed), b.Batch));
  return absl::StrJoin(pairs, ", ");
}

// The feeds' current batches: those a refresh wrote last.
std::vector<FeedBatch> currentBatches(const std::vector<Feed>& feeds) {
  std::vector<FeedBatch> out;
  for (const auto& f : feeds)
    if (f.Status.Batch != 0) out.push_back(FeedBatch{.Feed = f.ID, .Batch = f.Status.Batch});
  return out;
}

bool holds(const std::vector<FeedBatch>& batches, std::string_view feed, int64_t batch) {
  return std::any_of(batches.begin(), batches.end(),
                     [&](const FeedBatch& b) { return b.Feed == feed && b.Batch == batch; });
}

// The stored rows of values in batches, by value, then feed. The batches
// pick partitions as feeds and batch numbers apart, which is cheaper for
// the server than a test of each row's pair; the reader keeps only the
// rows of the pairs it asked for.
std::string listingSQL(std::string_view db, const std::vector<FeedBatch>& batches,
                       const std::vector<std::string>& values) {
  std::set<std::string> feeds;
  std::set<uint32_t> numbers;
  for (const auto& b : batches) feeds.insert(b.Feed), numbers.insert(b.Batch);
  return fmt::format(
      "SELECT `value`, `feed`, `confidence`, `threat`, `tags`, `ref`, toUnixTimestamp(`first_seen`), "
      "toUnixTimestamp(`last_seen`), toUnixTimestamp(`valid_until`), `batch` FROM {} WHERE `value` IN ({}) AND "
      "`feed` IN ({}) AND `batch` IN ({}) ORDER BY `value`, `feed`",
      table(db, kIndicatorsTable), chsql::litList(values), chsql::litList({feeds.begin(), feeds.end()}),
      absl::StrJoin(numbers, ", "));
}

// The same rows from the build's own listings, whose batches are the
// build's: one part ordered by value, where 100 values cost a few small
// reads rather than some in each batch.
std::string builtListingSQL(std::string_view db, int64_t version, const std::vector<std::string>& values) {
  return fmt::format(
      "SELECT `value`, l.1, l.2, l.3, l.4, l.5, l.6, l.7, l.8, l.9 FROM (SELECT `value`, JSONExtract(`listing`, {}) "
      "AS l FROM {} WHERE `version` = {} AND `value` IN ({})) ORDER BY `value`, l.1",
      lit(kListingTuple), table(db, kListingsTable), version, chsql::litList(values));
}

struct Said {
  std::map<std::string, std::vector<Listing>> said;
  std::map<std::string, std::vector<std::string>> held;
};

// What the build's feeds say of each listed value (said), and which feeds'
// current batches (stored) hold each unmatched value (held), from reads of
// listingSQL's form that cover those values in those batches. Rows of other
// values or batches are passed over.
Said listings(const std::vector<ch::Result>& reads, const std::vector<std::string>& listed,
              const std::vector<std::string>& unmatched, const std::map<std::string, std::string>& names,
              const Active& active, const std::vector<FeedBatch>& stored) {
  Said out;
  const bool say = !active.Feeds.empty() && !listed.empty(), hold = !stored.empty() && !unmatched.empty();
  const std::set<std::string_view> isListed(listed.begin(), listed.end()),
      isUnmatched(unmatched.begin(), unmatched.end());
  for (const auto& r : reads) {
    for (const auto& row : r.rows) {
      if (row.size() < 10) continue;
      const std::string value = str(row[0]), feed = str(row[1]);
      const int64_t batch = toInt(row[9]);
      // The exact stored value only: no network containment, no parent domain.
      if (hold && isUnmatched.contains(value) && holds(stored, feed, batch)) out.held[value].push_back(feed);
      if (!say || !isListed.contains(value) || !holds(active.Feeds, feed, batch)) continue;
      Listing l;
      l.Feed = feed;
      if (auto it = names.find(l.Feed); it != names.end()) l.Name = it->second;
      auto b = std::find_if(active.Feeds.begin(), active.Feeds.end(),
                            [&](const FeedBatch& fb) { return fb.Feed == l.Feed; });
      l.Confidence = b == active.Feeds.end() ? 0 : b->Confidence;
      if (const int64_t own = toInt(row[2]); own > 0 && b != active.Feeds.end() && b->SourceConfidence)
        l.Confidence = own;
      l.Threat = str(row[3]);
      l.Tags = splitList(str(row[4]));
      l.Ref = str(row[5]);
      l.FirstSeen = when(toInt(row[6]));
      l.LastSeen = when(toInt(row[7]));
      l.ValidUntil = when(toInt(row[8]));
      out.said[value].push_back(std::move(l));
    }
  }
  // In feed order, each once, whichever read a feed's batch came from.
  for (auto& [value, feeds] : out.held) {
    std::sort(feeds.begin(), feeds.end());
    feeds.erase(std::unique(feeds.begin(), feeds.end()), feeds.end());
  }
  return out;
}

std::string hostPart(std::string_view type, std::string_view value) {
  if (type == "url") {
    size_t at = value.find("://");
    if (at == std::string_view::npos) return std::string(value);
    std::string_view rest = value.substr(at + 3);
    return std::string(rest.substr(0, rest.find_first_of("/?#:")));
  }
  if (type == "email") {
    size_t at = value.rfind('@');
    return std::string(at == std::string_view::npos ? value : value.substr(at + 1));
  }
  return std::string(value);
}

std::string how(const Verdict& v, const Row& r) {
  if (v.Value == r.Value) return "listed as it is";
  if (r.Type == "cidr") return "inside the listed network " + r.Value;
  if (v.Type == "url" && (r.Type == "domain" || r.Type == "ip")) return "the URL's host is listed: " + r.Value;
  if (v.Type == "email") return "the address's domain is listed: " + r.Value;
  if (r.Type == "domain") return "a parent domain is listed: " + r.Value;
  return "matches " + r.Value;
}

// A range literal for isIPAddressInRange, or none when the entry is no
// address or network (ClickHouse would refuse the whole count).
std::optional<std::string> rangeOf(const intel::Allow& e) {
  auto c = Classify(e.Value);
  if (!c || (c->type != "ip" && c->type != "cidr")) return std::nullopt;
  if (c->type == "cidr") return c->value;
  return c->value + (c->value.find(':') != std::string::npos ? "/128" : "/32");
}

std::string effectExpr(const intel::Allow& e) {
  if (e.Type == "domain") {
    const std::string h =
        "multiIf(`type` = 'url', domain(`value`), `type` = 'email', splitByChar('@', `value`)[-1], `value`)";
    return fmt::format(
        "uniqExactIf(`value`, `type` IN ('domain', 'url', 'email') AND ({0} = {1} OR endsWith({0}, {2})))", h,
        lit(e.Value), lit("." + e.Value));
  }
  if (e.Type == "ip" || e.Type == "cidr") {
    auto range = rangeOf(e);
    if (!range) return "toUInt64(0)";
    return fmt::format(
        "uniqExactIf(`value`, `type` IN ('ip', 'cidr') AND isIPAddressInRange(splitByChar('/', `value`)[1], {}))",
        lit(*range));
  }
  return fmt::format("uniqExactIf(`value`, `value` = {})", lit(e.Value));
}

}  // namespace

std::string confidenceBand() {
  return "multiIf(`confidence` >= 90, '90', `confidence` >= 70, '70', `confidence` >= 40, '40', '0')";
}

std::string expiryBand() {
  return "multiIf(`expires` = toDateTime(0, 'UTC'), 'never', `expires` <= now() + INTERVAL 1 DAY, '1d', "
         "`expires` <= now() + INTERVAL 7 DAY, '7d', `expires` <= now() + INTERVAL 30 DAY, '30d', 'later')";
}

Row rowOf(std::span<const ch::Value> cells) {
  Row r;
  if (cells.size() < 10) return r;
  r.Value = str(cells[0]);
  r.Type = str(cells[1]);
  r.Feeds = splitList(str(cells[2]));
  r.Confidence = toInt(cells[3]);
  r.Threat = str(cells[4]);
  r.Tags = splitList(str(cells[5]));
  r.Ref = str(cells[6]);
  r.FirstSeen = when(toInt(cells[7]));
  r.LastSeen = when(toInt(cells[8]));
  r.Expires = when(toInt(cells[9]));
  if (cells.size() > 11) {
    r.Matches = toInt(cells[10]);
    r.LastMatch = when(toInt(cells[11]));
  }
  return r;
}

std::optional<intel::Allow> allowedBy(const std::vector<intel::Allow>& allow, std::string_view type,
                                      std::string_view value, base::Time now) {
  const std::string host = hostPart(type, value);
  for (const auto& e : allow) {
    if (!e.Active(now)) continue;
    if (e.Type == "cidr") {
      if (NetworkHolds(e.Value, value)) return e;
    } else if (e.Type == "domain") {
      if (host == e.Value || (host.size() > e.Value.size() && host.ends_with("." + e.Value))) return e;
    } else if (value == e.Value || (e.Type == "ip" && host == e.Value)) {
      return e;
    }
  }
  return std::nullopt;
}

base::Result<intel::Page> Manager::Indicators(const base::Context& ctx, const IndicatorQuery& iq) {
  const intel::Active active = ORV_TRY(ActiveDoc());
  intel::Page page;
  page.Version = active.Version;
  for (const auto& f : kFacets) page.Facets[f];
  if (active.Version == 0) return page;
  Node node = ORV_TRY(first());
  const ch::Client& c = *node.Client;
  const int64_t limit = iq.Limit >= 1 && iq.Limit <= kMaxPage ? iq.Limit : kDefaultPage;
  const int64_t offset = std::max<int64_t>(0, iq.Offset);
  const std::string t = table(DB, kActiveTable);
  const std::string seen = fmt::format(
      "SELECT `indicator`, sum(`count`) AS `n`, max(`last`) AS `at` FROM {} WHERE `time` > now() - INTERVAL {} DAY "
      "AND {} GROUP BY `indicator`",
      table(DB, kSightingsTable), kSeenDays, sightingsCondition(iq.Indexes));
  const std::string all = filter(iq, active.Version, "", seen);

  const std::string order = orderOf(iq);
  const std::string cols =
      "`value`, `type`, `feeds`, `confidence`, `threat`, `tags`, `ref`, `first_seen`, `last_seen`, `expires`";
  // Unless the page is ordered by its matches, it is cut before the join, so
  // only its own rows meet the sightings.
  const std::string a =
      iq.Sort == "matches"
          ? fmt::format("(SELECT {} FROM {} WHERE {})", cols, t, all)
          : fmt::format("(SELECT {} FROM {} WHERE {} ORDER BY {} LIMIT {} OFFSET {})", cols, t, all, order, limit,
                        offset);
  const std::string page_cut = iq.Sort == "matches" ? fmt::format(" LIMIT {} OFFSET {}", limit, offset) : "";
  std::vector<std::string> sqls = {
      fmt::format("SELECT count() FROM {} WHERE {}", t, all),
      fmt::format("SELECT a.`value`, a.`type`, a.`feeds`, a.`confidence`, a.`threat`, a.`tags`, a.`ref`, "
                  "toUnixTimestamp(a.`first_seen`), toUnixTimestamp(a.`last_seen`), toUnixTimestamp(a.`expires`), "
                  "s.`n`, toUnixTimestamp(s.`at`) FROM {} AS a LEFT JOIN ({}) AS s ON s.`indicator` = a.`value` "
                  "ORDER BY {}{}",
                  a, seen, order, page_cut)};
  for (const auto& f : kFacets)
    sqls.push_back(fmt::format("SELECT {} AS k, count() FROM {} WHERE {} GROUP BY k", facetExpr(f), t,
                               filter(iq, active.Version, f, seen)));
  auto answers = queryAll(ctx, c, sqls);
  for (auto& r : answers)
    if (!r) return std::unexpected(std::move(r).error());

  const ch::Result& total = *answers[0];
  if (total.rows.size() == 1 && !total.rows[0].empty()) page.Total = toInt(total.rows[0][0]);
  const ch::Result& rows = *answers[1];
  page.Rows.reserve(rows.rows.size());
  for (const auto& row : rows.rows) page.Rows.push_back(rowOf(std::span(row.begin(), row.size())));

  for (size_t i = 0; i < kFacets.size(); ++i) {
    const std::string& f = kFacets[i];
    auto& facet = page.Facets[f];
    for (const auto& row : answers[2 + i]->rows) {
      if (row.size() < 2) continue;
      if (f != "feed") {
        facet[str(row[0])] = toInt(row[1]);
        continue;
      }
      // Counted per set of feeds, then once under each feed of the set.
      for (const auto& id : absl::StrSplit(str(row[0]), ',')) facet[std::string(id)] += toInt(row[1]);
    }
  }
  return page;
}

base::Result<std::vector<Verdict>> Manager::Check(const base::Context& ctx, const std::vector<std::string>& values) {
  const size_t n = std::min(values.size(), kMaxCheck);
  std::vector<Verdict> out(n);
  const auto allow = ORV_TRY(Allowlist());
  const base::Time t = now();
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    Verdict& v = out[i];
    v.Input = std::string(base::TrimSpace(values[i]));
    auto c = Classify(v.Input);
    if (!c) continue;
    v.Type = c->type, v.Value = c->value, v.Valid = true;
    keys.push_back(v.Value);
    v.Allowed = allowedBy(allow, v.Type, v.Value, t);
  }
  const intel::Active active = ORV_TRY(ActiveDoc());
  if (active.Version == 0 || keys.empty()) return out;
  Node node = ORV_TRY(first());
  const ch::Client& c = *node.Client;
  const auto feeds = ORV_TRY(Feeds());

  const std::string net = lit(DB + "." + NetDict(active.Version));
  const std::string val = lit(DB + "." + ValDict(active.Version));
  const std::string ind = lit(DB + "." + IndDict(active.Version));
  // The attributes come as one tuple and the expiry test is made here on the
  // server's clock: a dictGet each, and the test a level of its own, cost
  // the server a third more than the look-up itself.
  const std::string lookup = fmt::format(
      "SELECT k, id, toUnixTimestamp(now()), CAST(dictGet({}, ('value', 'type', 'feeds', 'confidence', 'threat', "
      "'tags', 'ref', 'first_seen', 'last_seen', 'expires'), id), 'Tuple(String, String, String, UInt8, String, "
      "String, String, UInt32, UInt32, UInt32)') FROM (SELECT k, {} AS id FROM (SELECT k, {} AS h FROM (SELECT "
      "arrayJoin([{}]) AS k)))",
      ind, chsql::IocMatch(net, val, "k", "h"), chsql::IocHost("k"), chsql::litList(keys));
  // Every listing a check can show is of a checked value itself, except a
  // match through a network or a parent domain: the values' own listings
  // are read beside the look-up, and only those matches wait for a second
  // read after it. The build's listings hold its batches; a feed's current
  // batch outside it (the feed is off, or refreshed since) is read from the
  // feeds' batches, as every batch is for a build from before the listings.
  const std::vector<FeedBatch> stored = currentBatches(feeds);
  std::vector<FeedBatch> batches;
  if (!active.Listings) batches = active.Feeds;
  for (const auto& b : stored)
    if (!holds(active.Feeds, b.Feed, b.Batch) && !holds(batches, b.Feed, b.Batch)) batches.push_back(b);
  auto listingsOf = [&](const std::vector<std::string>& values) {
    return active.Listings ? builtListingSQL(DB, active.Version, values) : listingSQL(DB, active.Feeds, values);
  };
  // The look-up takes the server longest, so it goes first, on this thread.
  std::vector<std::string> sqls = {lookup};
  if (active.Listings) sqls.push_back(listingsOf(keys));
  if (!batches.empty()) sqls.push_back(listingSQL(DB, batches, keys));
  auto answers = queryAll(ctx, c, sqls);
  if (!answers[0]) return base::Wrap(std::move(answers[0]).error(), "checking");

  std::map<std::string, Row> matched;
  for (const auto& row : answers[0]->rows) {
    if (row.size() < 4 || toInt(row[1]) == 0 || !row[3].is_list() || row[3].list().size() < 10) continue;
    // As the search's keep test: an indicator whose expiry has come matches nothing.
    const auto cells = row[3].list();
    if (const int64_t expires = toInt(cells[9]); expires >= 1 && expires <= toInt(row[2])) continue;
    matched.try_emplace(str(row[0]), rowOf(cells));
  }
  std::map<std::string, std::string> names;
  for (const auto& f : feeds) names[f.ID] = f.Name;
  std::vector<std::string> listed, unmatched;
  for (const auto& v : out) {
    if (!v.Valid) continue;
    if (auto it = matched.find(v.Value); it != matched.end()) {
      listed.push_back(it->second.Value);
    } else {
      unmatched.push_back(v.Value);
    }
  }
  std::vector<ch::Result> reads;
  for (size_t i = 1; i < answers.size(); ++i) reads.push_back(ORV_TRY(std::move(answers[i])));
  const std::set<std::string_view> isKey(keys.begin(), keys.end());
  std::set<std::string> beyond;
  for (const auto& l : listed)
    if (!isKey.contains(l)) beyond.insert(l);
  if (!active.Feeds.empty() && !beyond.empty())
    reads.push_back(ORV_TRY(query(ctx, c, listingsOf({beyond.begin(), beyond.end()}))));
  const auto [said, held] = listings(reads, listed, unmatched, names, active, stored);
  for (auto& v : out) {
    if (!v.Valid) continue;
    if (auto it = matched.find(v.Value); it != matched.end()) {
      v.Match = it->second;
      v.How = how(v, it->second);
      if (auto l = said.find(it->second.Value); l != said.end()) v.Listings = l->second;
    } else if (auto h = held.find(v.Value); h != held.end()) {
      v.Inactive = h->second;
    }
  }
  return out;
}

std::pair<std::vector<int64_t>, base::Status> Manager::AllowEffect(const base::Context& ctx,
                                                                  const std::vector<intel::Allow>& entries) {
  std::vector<int64_t> counts(entries.size(), 0);
  auto active = ActiveDoc();
  if (!active) return {counts, base::Fail(std::move(active).error())};
  if (active->Version == 0 || entries.empty() || active->Feeds.empty()) return {counts, base::kOk};
  auto node = first();
  if (!node) return {counts, base::Fail(std::move(node).error())};
  std::vector<std::string> exprs;
  exprs.reserve(entries.size());
  for (const auto& e : entries) exprs.push_back(effectExpr(e));
  // One scan of the build's batches counts every entry.
  auto r = query(ctx, *node->Client,
                 fmt::format("SELECT {} FROM {} WHERE (`feed`, `batch`) IN ({})", absl::StrJoin(exprs, ", "),
                             table(DB, kIndicatorsTable), batchPairs(active->Feeds)));
  if (!r) return {counts, base::Fail(std::move(r).error())};
  if (r->rows.size() == 1)
    for (size_t k = 0; k < counts.size() && k < r->rows[0].size(); ++k) counts[k] = toInt(r->rows[0][k]);
  return {counts, base::kOk};
}

}  // namespace orvanel::intel
