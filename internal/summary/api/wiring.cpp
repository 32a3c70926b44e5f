// The summary manager inside the engine.
#include "internal/summary/api/wiring.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <map>

#include "internal/auth/records/access.h"
#include "internal/ch/cells.h"
#include "internal/chsql/builder.h"

namespace orvanel::summary::api {

void wireSummaries(const std::shared_ptr<Wiring>& w) {
  if (!w || !w->Manager) return;
  summary::Manager& m = *w->Manager;
  if (!m.Client) m.Client = w->Client;
  if (!m.HoldBackfills && w->Hold) m.HoldBackfills = w->Hold;
  if (m.Database.empty()) m.Database = w->Database;
  if (!m.Logger) m.Logger = w->Logger;
  // The manager lives inside the wiring's owner: a weak pointer keeps the
  // two from holding each other.
  std::weak_ptr<Wiring> weak = w;
  if (!m.Cluster) {
    m.Cluster = [weak] {
      auto p = weak.lock();
      return p ? summaryCluster(*p) : std::string();
    };
  }
  if (!m.Shards) {
    m.Shards = [weak] {
      auto p = weak.lock();
      return p && !summaryFanOut(*p).empty();
    };
  }
  if (!m.Options) {
    m.Options = [weak](std::string_view owner) {
      auto p = weak.lock();
      return p ? summaryOptions(*p, owner) : plan::Options{};
    };
  }
}

// A host with a cluster file holds replicated events whatever the number of
// its shards: a summary kept on this node's ClickHouse alone would be missing
// on the replica a search is picked onto, and events that replica took
// itself would fire no view here.
std::string summaryCluster(const Wiring& w) { return w.Replicas ? std::string("orvanel") : std::string(); }

std::string summaryFanOut(const Wiring& w) {
  return w.Replicas && w.Replicas->ReadsShards() ? std::string("orvanel") : std::string();
}

plan::Options summaryOptions(const Wiring& w, std::string_view owner) {
  plan::Options o;
  o.Database = w.Database;
  if (auto d = w.Search.lock()) {
    search::api::Actor actor;
    actor.User = std::string(owner);
    o.SearchTime = d->SearchTime ? d->SearchTime(actor) : search::api::searchTime(*d, actor);
  }
  // Lookups join here once searches read the stored lookups.
  return o;
}

bool summaryReadable(const Summary& s, std::string_view account, const std::vector<std::string>& patterns) {
  if (s.Owner != account && !s.Shared) return false;
  // A record with no indexes (restored or edited by hand) says nothing of
  // what its rows hold: only its owner reads it.
  if (s.Indexes.empty()) return s.Owner == account;
  for (const auto& i : s.Indexes) {
    if (!auth::IndexAllowed(patterns, i)) return false;
  }
  return true;
}

plan::SummaryDef summaryDef(const summary::Manager& m, const Summary& s, absl::Time at) {
  return plan::SummaryDef{.ID = s.ID,
                          .Name = s.Name,
                          .Query = s.ExpandedQuery.empty() ? s.Query : s.ExpandedQuery,
                          .Span = s.Span,
                          .Table = m.ReadTable(s),
                          .Stored = m.StoredTable(s),
                          .Template = s.Template,
                          .States = s.States,
                          .Covered = s.ReadCovered(at),
                          .Days = s.DayStates};
}

std::vector<plan::SummaryDef> summaryDefs(const Wiring& w, std::string_view account,
                                          const std::vector<std::string>& patterns) {
  if (!w.Manager) return {};
  auto all = w.Manager->List();
  if (!all) {
    const logx::Logger& log = w.Logger ? *w.Logger : *logx::Default();
    log.Warn("summaries: not read; searches read the events", {{"err", all.error().message()}});
    return {};
  }
  const absl::Time at = w.Manager->now();
  std::vector<plan::SummaryDef> out;
  for (const auto& s : *all) {
    if (s.State == "failed" || !summaryReadable(s, account, patterns)) continue;
    out.push_back(summaryDef(*w.Manager, s, at));
  }
  return out;
}

void noteSummaryUse(const Wiring& w, const std::optional<plan::SummaryUse>& use) {
  if (use && w.Manager) w.Manager->Used(use->ID, w.Manager->now());
}

SummariesHere summariesHere(const base::Context& ctx, const Wiring& w, const std::vector<Summary>& all) {
  if (summaryCluster(w).empty() || !w.Client || !w.Manager || all.empty()) return {};
  auto got = w.Client->Query(ctx.WithTimeout(std::chrono::seconds(5)),
                             fmt::format("SELECT name, engine FROM system.tables WHERE database = {} AND "
                                         "startsWith(name, 'summary_')",
                                         chsql::Literal(w.Database)));
  if (!got) {
    const logx::Logger& log = w.Logger ? *w.Logger : *logx::Default();
    log.Debug("summaries: tables not read", {{"err", got.error().message()}});
    return {};
  }
  std::map<std::string, std::string> engines;
  for (const auto& row : got->rows) engines[ch::cell(row, 0).String()] = ch::cell(row, 1).String();
  SummariesHere out;
  for (const auto& s : all) {
    if (s.State == "failed") continue;
    auto it = engines.find(w.Manager->StoredTable(s));
    if (it == engines.end()) {
      out.Missing.push_back(s.Name);
    } else if (!it->second.starts_with("Replicated")) {
      out.Alone.push_back(s.Name);
    }
  }
  return out;
}

std::optional<StatusRow> summariesStatus(const base::Context& ctx, const Wiring& w) {
  if (!w.Manager) return std::nullopt;
  auto all = w.Manager->List();
  if (!all) return std::nullopt;
  return summariesCheck(*all, summariesHere(ctx, w, *all));
}

std::optional<StatusRow> summariesCheck(const std::vector<Summary>& all, const SummariesHere& here) {
  if (all.empty()) return std::nullopt;
  std::vector<std::string> refused;
  for (const auto& s : all) {
    if (!s.Refused.empty()) refused.push_back(s.Name);
  }
  if (!refused.empty()) {
    return StatusRow{
        .Name = "summaries",
        .Status = "warn",
        .Message = fmt::format(
            "{}: the summary's search reads indexes its readers were not checked for; rebuild it to check them again",
            fmt::join(refused, ", ")),
        .Fix = "open it on the Summaries page and rebuild it (its owner or summaries.admin), or remove it"};
  }
  // Summaries not made on every replica: answered from where they are not,
  // a search fails, and events taken elsewhere go uncounted.
  std::vector<std::string> parts;
  if (!here.Alone.empty()) {
    parts.push_back(fmt::format("{}: kept on this node's ClickHouse alone, though the cluster's events are "
                                "replicated: a search picked onto another replica does not find it, and events the "
                                "other replicas take are not counted in it",
                                fmt::join(here.Alone, ", ")));
  }
  if (!here.Missing.empty()) {
    parts.push_back(fmt::format("{}: no table on this node's ClickHouse (made before this replica joined): a search "
                                "picked onto this replica fails",
                                fmt::join(here.Missing, ", ")));
  }
  if (!parts.empty()) {
    return StatusRow{
        .Name = "summaries",
        .Status = "warn",
        .Message = fmt::format("{}", fmt::join(parts, "; ")),
        .Fix = "rebuild it (the Summaries page, or orvanel summaries rebuild NAME --yes) to make it on every replica"};
  }
  // A fill held back while a replica it reads may be behind: the summary
  // is not counting short, but it is not filling either.
  std::vector<std::string> held;
  std::string why;
  for (const auto& s : all) {
    if (s.Held.empty() || s.State != "active") continue;
    held.push_back(s.Name);
    if (why.empty()) why = s.Held;
  }
  if (!held.empty()) {
    return StatusRow{.Name = "summaries",
                     .Status = "warn",
                     .Message = fmt::format("{}: {}", fmt::join(held, ", "), why),
                     .Fix = "see the cluster's replicas on the Cluster page; the fill goes on once they are in step"};
  }
  return StatusRow{.Name = "summaries",
                   .Status = "ok",
                   .Message = fmt::format("{}, each filled from its search as it was checked", all.size())};
}

}  // namespace orvanel::summary::api
