// How the engine plugs the summary manager into the rest of it: the fields
// the manager takes from the engine, the definitions every search is offered,
// the counting of their use, who may read a summary, and the status row.
//
//   summary::api::Wiring w{.Manager = m, .Client = client, .Database = "orvanel"};
//   summary::api::wireSummaries(w);
//   deps.Summaries = [&w](auto user, const auto& idx) { return summaryDefs(w, user, idx); };
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ch/client.h"
#include "internal/logx/logx.h"
#include "internal/plan/plan.h"
#include "internal/search/api/api.h"
#include "internal/summary/summary.h"

namespace orvanel::summary::api {

// What of the engine the wiring reads; every call reads it afresh.
struct Wiring {
  std::shared_ptr<summary::Manager> Manager;  // absent: the engine has no summaries
  std::optional<ch::Client> Client;
  std::string Database;
  std::shared_ptr<logx::Logger> Logger;
  std::shared_ptr<search::api::Picker> Replicas;  // absent: one host
  // The search area's deps, for the search-time fields of an owner.
  std::weak_ptr<const search::api::Deps> Search;
  // True while the resource guard holds ingestion or sheds load; absent
  // while the engine has no guard.
  std::function<bool()> Hold;

  // The summary tables' rows and bytes as last read, shared by the lists.
  struct TableSizes {
    std::mutex Mu;
    absl::Time Read = absl::InfinitePast();
    uint64_t Changes = 0;  // the manager's TableChanges at Read
    std::map<std::string, std::pair<int64_t, int64_t>> Sizes;
  };
  std::shared_ptr<TableSizes> Sizes = std::make_shared<TableSizes>();

  // Each owner's matching of the lists' readers, with the compileKey of the
  // options it was made under: a change of them makes a new one.
  struct Matchers {
    std::mutex Mu;
    std::map<std::string, std::pair<std::string, std::shared_ptr<const plan::SummaryMatches>>, std::less<>> ByOwner;
  };
  std::shared_ptr<Matchers> Matches = std::make_shared<Matchers>();

  // Each summary's record as JSON text, for the document's version it was
  // read at.
  struct RecordTexts {
    std::mutex Mu;
    std::string Version;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> ByID;
  };
  std::shared_ptr<RecordTexts> Records = std::make_shared<RecordTexts>();
};

// One row of the engine's status report.
struct StatusRow {
  std::string Name;
  std::string Status;  // "ok" or "warn"
  std::string Message;
  std::string Fix;
};

// Fills the manager's unset fields; nothing without a manager.
void wireSummaries(const std::shared_ptr<Wiring>& w);
// "orvanel" on a cluster (the summaries' objects are made replicated on
// every replica), else "".
std::string summaryCluster(const Wiring& w);
// "orvanel" while searches read every shard, else "".
std::string summaryFanOut(const Wiring& w);
// The planner options an owner's summary compiles under.
plan::Options summaryOptions(const Wiring& w, std::string_view owner);
// Whether the account, reading the given index patterns, may read s.
bool summaryReadable(const Summary& s, std::string_view account, const std::vector<std::string>& patterns);
// The definitions a search of the account over those patterns is offered.
std::vector<plan::SummaryDef> summaryDefs(const Wiring& w, std::string_view account,
                                          const std::vector<std::string>& patterns);
plan::SummaryDef summaryDef(const summary::Manager& m, const Summary& s, absl::Time at);
void noteSummaryUse(const Wiring& w, const std::optional<plan::SummaryUse>& use);
// On a cluster, the summaries by name whose table on this node is not
// replicated (made before the node's cluster, or before their objects were
// made on every replica), and those with no table here (made before this
// replica joined); none on one host or when the tables cannot be read.
struct SummariesHere {
  std::vector<std::string> Alone, Missing;
};
SummariesHere summariesHere(const base::Context& ctx, const Wiring& w, const std::vector<Summary>& all);
// The status report's "summaries" row; none without summaries.
std::optional<StatusRow> summariesCheck(const std::vector<Summary>& all, const SummariesHere& here = {});
// summariesCheck over the manager's summaries, as the status report asks.
std::optional<StatusRow> summariesStatus(const base::Context& ctx, const Wiring& w);

}  // namespace orvanel::summary::api
