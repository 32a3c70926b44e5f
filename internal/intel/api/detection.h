// The threat-intel detection and the search side of threat intelligence: the
// built-in detection "threat-intel" (carried by the saved search
// "intel-match") whose text follows the matching settings, the step that
// brings it in line after a change, its page view, the sightings kept from
// its firings, and the resolver that gives every search the active build's
// dictionaries, made ready on the nodes the search reads.
//
//   registerIntelDetection(manager);               // before EnsureBuiltins
//   auto [text, problems] = intelDetectionQuery(manager.get(), detection);
//   intelChanged(manager.get(), detectionDeps, "ann");   // after a build
//   auto def = intelResolver(manager, ctx, "local", writer, search, false)();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/detections/api/api.h"
#include "internal/detections/model.h"
#include "internal/geoip/clickhouse.h"
#include "internal/inbox/record.h"
#include "internal/inbox/sink/sink.h"
#include "internal/intel/manager.h"
#include "internal/intel/sightings.h"
#include "internal/json/json.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::intel::api {

inline constexpr std::string_view kDetectionID = inbox::sink::kIntelDetection;  // "threat-intel"
inline constexpr std::string_view kDetectionSearch = "intel-match";

// Registers the built-in detection. The registry outlives managers, so it
// holds m weakly: once m is gone the detection converts with the problem of
// an engine without threat intelligence.
void registerIntelDetection(const std::weak_ptr<Manager>& m);

// The detection's search text from the settings and the detection's index
// scope, and the problems that keep it from running (m null: no threat
// intelligence here). A text is given with the problem of an empty build.
std::pair<std::string, std::vector<std::string>> intelDetectionQuery(Manager* m, const detections::Detection& d);

// Brings the detection and its saved search in step with the settings and
// the active build; an enabled detection whose text gains a problem is
// turned off. Reads d's Detections, Saved and Log; logs and never fails.
void intelChanged(const detections::api::Deps& d, std::string_view by);

// The detection's page view, or null without a detections store, saved
// searches, a scheduler (d.States) or on any read failure.
json::Value intelDetectionView(const detections::api::Deps& d);

// The inbox group-by of a firing of the detection (the sink's own rule).
std::vector<std::string> intelGroupBy(const std::optional<std::vector<std::string>>& given,
                                      const saved::Result& result);

// Keeps a firing's rows as sightings, each tied to the inbox item of its
// entity (items: what the sink filed, none when it filed nothing). Only the
// rows the rule's last firing did not have count, so windows that overlap
// count each event once; the prints of the last firing's rows are kept in
// kSightingsSeenDoc. prints: inbox::rowPrint of each row, as the sink made
// them for the inbox too; empty (or not one a row): printed here. Never
// fails the firing: a failed insert is logged.
inline constexpr std::string_view kSightingsSeenDoc = "intel/sightings-seen.json";
void recordIntelSightings(Manager* m, const base::Context& ctx, const std::vector<std::string>& groupBy,
                          const std::vector<inbox::RecordedItem>& items, const saved::Search& s,
                          const saved::Run& run, const saved::Result& result,
                          const std::vector<std::string>& prints = {});

// The entity text ("user=bob src=10.0.0.5": the group-by's fields but
// ioc_value, those with a value) and the inbox item of one row: the item
// whose entity map holds exactly the row's group-by values, 0 when none.
EntityFn sightingEntity(const std::vector<std::string>& groupBy, const std::vector<inbox::RecordedItem>& items);

// The inbox sink's seam over recordIntelSightings; holds m weakly.
std::shared_ptr<inbox::sink::IntelSightings> sightingsSink(std::weak_ptr<Manager> m);

// One search's dictionary resolver. It resolves on its first call and gives
// that answer to every later one (the ioc step and the enrichment of the
// results both ask). shards: every node of m's Nodes; else the search's own
// node (name "local" when empty) with the given clients. m null: ErrNoIntel.
using IntelFunc = std::function<base::Result<chsql::IntelDef>()>;
IntelFunc intelResolver(std::shared_ptr<Manager> m, const base::Context& ctx, std::string_view node,
                        std::optional<ch::Client> client, std::optional<ch::Client> search, bool shards);
// The search area's resolver over the manager while it lives.
std::function<IntelFunc(const base::Context& ctx, std::string_view node, const std::optional<ch::Client>& client,
                        const std::optional<ch::Client>& search, bool shards)>
searchResolver(std::weak_ptr<Manager> m);

// The nodes the indicator dictionaries live on: the GeoIP nodes, with the
// same names and clients.
std::vector<Node> intelNodes(const std::vector<geoip::Node>& geoipNodes);

}  // namespace orvanel::intel::api
