/*
 * Builds the search behind the built-in threat intelligence detection, records what its firings
 * matched, and resolves indicator definitions for searches. A firing's rows pass through
 * recordIntelSightings, which drops those the rule's previous firing already had, ties the rest to
 * inbox items and hands them to the Manager. The prints of each rule's last firing live in one
 * shared state document keyed by rule ID, written only after the sightings are recorded. The
 * registered query, the sightings sink and the search resolver hold the Manager weakly, so each
 * has to cope with it being gone.
 */
#include "internal/intel/api/detection.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/hash.h"
#include "internal/detections/store.h"
#include "internal/intel/resolve.h"
#include "internal/intel/sightings.h"
#include "internal/logx/logx.h"
#include "internal/saved/store.h"
#include "internal/sigma/convert.h"
#include "internal/spl/parse.h"
#include "internal/state/json_helpers.h"

namespace orvanel::intel::api {

namespace {

constexpr std::string_view kNeedsIntel = "threat intelligence needs a state store and ClickHouse";
constexpr std::string_view kNoBuild = "no indicators yet: add a feed on the Threat Intel page";

}  // namespace

// The query callback locks the weak pointer on each call. The temporary shared_ptr lives until the
// return expression ends, so the raw pointer stays valid throughout intelDetectionQuery, and a
// Manager already gone arrives there as null.
void registerIntelDetection(const std::weak_ptr<Manager>& m) {
  detections::RegisterBuiltin(detections::Builtin{
      .ID = std::string(kDetectionID),
      .Kind = "intel",
      .Title = "Threat intel match",
      .Description = "Events whose addresses, domains, URLs, hashes or email addresses match an indicator of the "
                     "Threat Intel page's feeds, from the minutes since the last run. Each indicator and entity is "
                     "one item in the alert inbox.",
      .Level = "high",
      .Tags = {"threat-intel"},
      .SearchID = std::string(kDetectionSearch),
      .Every = 5,
      .ThrottleFields = std::vector<std::string>{"ioc_value"},
      .Query = [m](const detections::Detection& d) { return intelDetectionQuery(m.lock().get(), d); },
  });
}

// Returns the search text and the problems that stop it from running; no problems means it can
// run. An empty text means no valid search could be built, while text together with a problem
// means the search parses but the indicators cannot be used yet.
std::pair<std::string, std::vector<std::string>> intelDetectionQuery(Manager* m, const detections::Detection& d) {
  if (m == nullptr) return {"", {std::string(kNeedsIntel)}};
  auto settings = m->Settings();
  if (!settings) return {"", {settings.error().message()}};
  auto index = sigma::IndexClause(d.Effective().Index);
  if (!index) return {"", {index.error().message()}};
  std::string text = *index + " | ioc only=true";
  // Options at their defaults are left out of the text. With MinConfidence 50, types a and b and
  // match fields x and y, the clause reads "ioc only=true min_confidence=50 type=a,b x y": types
  // are joined by commas, fields by spaces.
  if (settings->MinConfidence >= 1) text += fmt::format(" min_confidence={}", settings->MinConfidence);
  if (!settings->Types.empty()) text += fmt::format(" type={}", fmt::join(settings->Types, ","));
  const std::vector<std::string>& fields = settings->MatchFields();
  if (fields.empty()) {
    text += fmt::format(" {}", fmt::join(kDefaultMatchFields, " "));
  } else {
    text += fmt::format(" {}", fmt::join(fields, " "));
  }
  // Settings are pasted into the text as they stand, so the whole search is parsed here and a
  // value that breaks the syntax comes back as a problem.
  if (auto parsed = spl::Parse(text); !parsed) return {"", {parsed.error().message()}};
  auto active = m->ActiveDoc();
  if (!active) return {text, {active.error().message()}};
  if (active->Version == 0) return {text, {std::string(kNoBuild)}};
  return {text, {}};
}

// Called with the name of whoever made the change, to bring the detection's saved search in line
// with it. It returns nothing: failures end up in the log, except a missing detection, which is
// passed over silently.
void intelChanged(const detections::api::Deps& d, std::string_view by) {
  if (!d.Detections || !d.Saved) return;
  auto log = d.Log ? d.Log : logx::Default();
  base::Status st = d.Detections->ResyncOne(kDetectionID, by);
  if (st) return;
  if (const auto* refused = detections::AsRefusedError(st.error())) {
    log->Info("intel: the threat intelligence detection was turned off",
              {{"reason", fmt::format("{}", fmt::join(refused->Problems, "; "))}});
    return;
  }
  if (st.error().Is(detections::ErrNoSuchDetection)) return;
  log->Warn("intel: the detection's saved search was not updated", {{"err", st.error()}});
}

// Each lookup that fails gives an empty value rather than an error, so the caller cannot tell a
// missing detection from a store that did not read.
json::Value intelDetectionView(const detections::api::Deps& d) {
  if (!d.Detections || !d.Saved || !d.States) return json::Value();
  auto det = d.Detections->Get(kDetectionID);
  if (!det) return json::Value();
  auto table = d.Detections->Table();
  if (!table) return json::Value();
  auto searches = detections::api::savedByID(d);
  if (!searches) return json::Value();
  return detections::api::detectionView(d, *table, nullptr, nullptr, nullptr, *searches, d.States(),
                                        std::move(*det), true);
}

std::vector<std::string> intelGroupBy(const std::optional<std::vector<std::string>>& given,
                                      const saved::Result& result) {
  return inbox::sink::intelGroupBy(given, result);
}

// Builds a function that gives a row's entity text and the ID of its inbox item. With groupBy
// host, ioc_value and a row host=web1, ioc_value=abc, the text is "host=web1" while the lookup key
// is {"ioc_value":"abc","host":"web1"} with its keys sorted, so host comes first. The indicator is
// left out of the text but must stay in the key, since items are grouped by it too.
EntityFn sightingEntity(const std::vector<std::string>& groupBy, const std::vector<inbox::RecordedItem>& items) {
  std::vector<std::string> entityFields;
  for (const auto& f : groupBy) {
    if (f != "ioc_value") entityFields.push_back(f);
  }
  // An item is found by its entity map's JSON, keys sorted, as the inbox
  // grouped the rows.
  auto itemOf = std::make_shared<std::unordered_map<std::string, int64_t>>();
  for (const auto& it : items) itemOf->emplace(json::Marshal(it.Entity).value_or("{}"), it.ID);
  // A row's side of it is written straight in Marshal's form (the fields in
  // a map's order, each once): a map and its encoding for each of 100,000
  // rows cost more than the rest of the sightings.
  std::set<std::string> sorted(groupBy.begin(), groupBy.end());
  std::vector<std::string> keyFields(sorted.begin(), sorted.end());
  // Everything is captured by value, so the function may outlive the arguments; its copies share
  // one item map through the shared_ptr.
  return [groupBy, entityFields, keyFields, itemOf](const ResultRow& row) -> std::pair<std::string, int64_t> {
    std::string entity;
    for (const auto& f : groupBy) {
      if (std::find(entityFields.begin(), entityFields.end(), f) == entityFields.end()) continue;
      auto at = row.find(f);
      if (at == row.end()) continue;
      std::string text = inbox::valueText(at->second);
      if (text.empty()) continue;
      if (!entity.empty()) entity += ' ';
      entity += f + "=" + text;
    }
    std::string key = "{";
    for (const auto& f : keyFields) {
      auto at = row.find(f);
      if (at == row.end()) continue;
      std::string text = inbox::valueText(at->second);
      // Absent and empty fields are both skipped, so a row with no values at all gives the key
      // "{}".
      if (text.empty()) continue;
      if (key.size() > 1) key += ',';
      json::AppendQuotedString(&key, f);
      key += ':';
      json::AppendQuotedString(&key, text);
    }
    key += '}';
    auto item = itemOf->find(key);
    // An ID of 0 means that no recorded item matches the row, as when the firing filed nothing.
    return {std::move(entity), item == itemOf->end() ? 0 : item->second};
  };
}

void recordIntelSightings(Manager* m, const base::Context& ctx, const std::vector<std::string>& groupBy,
                          const std::vector<inbox::RecordedItem>& items, const saved::Search& s,
                          const saved::Run& run, const saved::Result& result,
                          const std::vector<std::string>& given) {
  if (m == nullptr || result.Rows.empty()) return;
  // A window longer than the schedule's step finds an event again at the
  // next runs, and every read sums the counts: only the rows the rule's last
  // firing did not have are sightings, judged as the inbox judges an item's
  // events. The prints are kept apart from the items, since a firing files
  // nothing with the inbox off and an item resolved between runs forgets
  // its own.
  std::vector<std::string> own;
  // Prints are matched to rows by position, so a given list of another length is unusable and the
  // prints are computed again from the rows.
  if (given.size() != result.Rows.size()) own = inbox::rowPrints(result.Rows);
  const std::vector<std::string>& prints = own.empty() ? given : own;
  std::map<std::string, std::string> seen;  // rule to its last firing's prints
  if (m->State) {
    // A failed read is only logged: counting a match twice is preferred to losing it.
    if (auto st = state::Get(*m->State, kSightingsSeenDoc, &seen); !st) {
      m->logger()->Warn("intel: the last firing's matches do not read; each match counts", {{"err", st.error()}});
    }
  }
  std::vector<bool> fresh = base::FreshPrints(seen[s.ID], prints);
  std::vector<Sighting> found = SightingsOf(result.Rows, run.At, s.ID, sightingEntity(groupBy, items), fresh);
  if (auto st = m->Record(ctx, found); !st) {
    // The prints stay those of the last firing kept, so the next firing
    // counts what this one could not keep.
    m->logger()->Warn("intel: the matches were not kept for the page", {{"err", st.error()}});
    return;
  }
  if (!m->State) return;
  // Only the first kMaxSeen are kept: copy no more.
  std::string kept = base::KeepPrints(
      std::vector<std::string>(prints.begin(), prints.begin() + std::min(prints.size(), inbox::kMaxSeen)),
      inbox::kMaxSeen);
  // The document is changed through an update instead of writing back the map read earlier, and
  // only this rule's entry is set, so entries other rules stored in the meantime survive.
  auto st = state::UpdateJSON<std::map<std::string, std::string>>(
      *m->State, kSightingsSeenDoc, [&](std::map<std::string, std::string>& doc) -> base::Status {
        doc[s.ID] = kept;
        return base::kOk;
      });
  if (!st) m->logger()->Warn("intel: the firing's matches were not kept for the next", {{"err", st.error()}});
}

namespace {

class sightings final : public inbox::sink::IntelSightings {
 public:
  explicit sightings(std::weak_ptr<Manager> m) : m_(std::move(m)) {}
  void Record(const base::Context& ctx, const std::vector<std::string>& groupBy,
              const std::vector<inbox::RecordedItem>& items, const saved::Search& s, const saved::Run& run,
              const saved::Result& result, const std::vector<std::string>& prints) override {
    // The lock keeps the Manager alive until recording ends; if it is already gone, the null
    // pointer makes the call do nothing.
    auto m = m_.lock();
    recordIntelSightings(m.get(), ctx, groupBy, items, s, run, result, prints);
  }

 private:
  std::weak_ptr<Manager> m_;
};

}  // namespace

std::shared_ptr<inbox::sink::IntelSightings> sightingsSink(std::weak_ptr<Manager> m) {
  return std::make_shared<sightings>(std::move(m));
}

// Nothing is resolved until the returned function is first called, so a search that never needs
// indicators pays nothing. The context given here is the one used then.
IntelFunc intelResolver(std::shared_ptr<Manager> m, const base::Context& ctx, std::string_view node,
                        std::optional<ch::Client> client, std::optional<ch::Client> search, bool shards) {
  struct once {
    std::once_flag flag;
    std::optional<base::Result<chsql::IntelDef>> answer;
  };
  // Shared by all copies of the returned function, so they resolve once between them.
  auto state = std::make_shared<once>();
  // A dictionary's source never signs in with the writing account.
  if (search && client && search->Credentials() == client->Credentials()) search.reset();
  Node own{node.empty() ? std::string("local") : std::string(node), std::move(client), std::move(search)};
  return [state, m = std::move(m), ctx, own = std::move(own), shards]() -> base::Result<chsql::IntelDef> {
    // Concurrent callers wait here until the answer is stored. A failure is stored as well, so
    // later calls return the same error without trying again.
    std::call_once(state->flag, [&] {
      if (!m) {
        state->answer = base::Fail(chsql::ErrNoIntel);
        return;
      }
      std::vector<Node> nodes;
      // With shards set, the Manager's own node list is resolved and the single node built above
      // is not used.
      if (shards) {
        nodes = m->nodes();
      } else {
        nodes.push_back(own);
      }
      state->answer = m->Resolve(ctx, nodes);
    });
    return *state->answer;
  };
}

std::vector<Node> intelNodes(const std::vector<geoip::Node>& geoipNodes) {
  std::vector<Node> out;
  out.reserve(geoipNodes.size());
  for (const auto& n : geoipNodes) out.push_back(Node{n.Name, n.Client, n.Search, n.Unopened});
  return out;
}

// The returned function keeps only a weak reference, but each resolver it makes holds the Manager
// strongly for as long as that resolver lives. If the Manager is gone by then, the resolver
// answers ErrNoIntel.
std::function<IntelFunc(const base::Context& ctx, std::string_view node, const std::optional<ch::Client>& client,
                        const std::optional<ch::Client>& search, bool shards)>
searchResolver(std::weak_ptr<Manager> m) {
  return [m = std::move(m)](const base::Context& ctx, std::string_view node, const std::optional<ch::Client>& client,
                            const std::optional<ch::Client>& search, bool shards) {
    return intelResolver(m.lock(), ctx, node, client, search, shards);
  };
}

}  // namespace orvanel::intel::api
