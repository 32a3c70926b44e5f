/*
 * Turns the action limits hit in one run into a single firing and records it in the inbox store.
 * Each hit becomes a row and a phrase of the message, and grouping on a column with the same value
 * in every row keeps them together as one entity.
 */
#include "internal/inbox/sink/limits.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/inbox/record.h"
#include "internal/inbox/store.h"
#include "internal/logx/logx.h"

namespace orvanel::inbox::sink {

namespace {

std::string Hostname() {
  // The zeroed buffer and the size less one keep the name terminated even if it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

void ActionLimit(inbox::Store& store, const logx::Logger& log, std::string_view page, const base::Context&,
                 const saved::Search& s, const saved::Run& run, const std::vector<saved::LimitHit>& hits,
                 int64_t max_open) {
  if (!s.Alert || hits.empty()) return;
  const std::string& sev = s.Alert->Severity;
  // "low", an empty value or an unknown word all become "medium".
  std::string severity = sev == "medium" || sev == "high" || sev == "critical" ? sev : "medium";
  NewFiring f;
  f.Source = "alert";
  f.Rule = s.ID;
  f.Title = s.Title;
  f.Detection = s.Detection;
  f.Attack = s.Attack;
  f.Severity = severity;
  f.At = run.At;
  f.Via = run.Via;
  f.Host = Hostname();
  f.Link = std::string(page);
  f.Columns = {"limit", "action", "mode", "sent", "held_back", "at"};
  std::vector<std::string> parts;
  for (const auto& h : hits) {
    // The keys match the columns above. An empty mode is shown as "once".
    f.Rows.push_back(FiringRow{{"limit", "actions"},
                               {"action", fmt::format("{} {}", h.Action, h.Type)},
                               {"mode", h.Mode.empty() ? "once" : h.Mode},
                               {"sent", h.Sent},
                               {"held_back", h.Skipped},
                               {"at", h.Limit}});
    parts.push_back(fmt::format("action {} ({}) sent {} and held back {} at {}", h.Action, h.Type, h.Sent,
                                h.Skipped, h.Limit));
  }
  f.Message = fmt::format("Action limits held back {} sends: {}. Check the search's rows before raising a limit.",
                          run.Limited, fmt::join(parts, "; "));
  if (!page.empty()) f.Message += " " + std::string(page);
  f.Count = static_cast<int64_t>(hits.size());
  // Every row holds "actions" here, so two hits still make one group.
  f.GroupBy = std::vector<std::string>{"limit"};
  f.MaxOpen = max_open;
  Recorded out;
  // A failed filing is only logged, as the function has no result through which to report it.
  if (auto st = store.Record(f, &out); !st) {
    log.Error("inbox: the action limit notice was not filed", {{"rule", s.ID}, {"err", st.error()}});
  }
}

}  // namespace orvanel::inbox::sink
