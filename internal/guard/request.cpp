// Requests from the command line, handed to a node's guard through the store.
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/guard/guard.h"
#include "internal/logx/logx.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::guard {

// Ask and takeRequest must agree on this name. There is one document per node: "n1" gives
// guard/requests/n1.json, an empty node guard/requests/local.json.
std::string requestDoc(std::string_view node) {
  return "guard/requests/" + std::string(node.empty() ? "local" : node) + ".json";
}

base::Status Ask(state::Store& store, std::string_view node, Request r) {
  // takeRequest has branches for just these two actions, so a new one must be added in both
  // places.
  if (r.Action != "resume" && r.Action != "rolloff") {
    return base::Failf("{} is not a request (resume, rolloff)", base::Quote(r.Action));
  }
  // An unset time would look far older than the ten minutes takeRequest allows, and the request
  // would be dropped.
  if (base::IsZeroTime(r.At)) r.At = absl::Now();
  return state::Put(store, requestDoc(node), r);
}

void Guard::takeRequest(const base::Context& ctx) {
  if (!o.State) return;
  const std::string name = requestDoc(o.Node);
  auto v = o.State->Stat(name);
  if (!v || v->empty()) return;
  Request r;
  if (!state::Get(*o.State, name, &r)) return;
  // Removed before it is acted on, so that a stop or a failure further down cannot make the same
  // request run again.
  if (auto st = o.State->Remove(name); !st) {
    o.Logger->Warn("resource guard: a request could not be removed; it is not run twice", {{"err", st.error()}});
    return;
  }
  if (now() - r.At > absl::Minutes(10)) {
    o.Logger->Warn("resource guard: a request waited too long and was dropped",
                   {{"action", r.Action}, {"by", r.By}, {"at", base::FormatRFC3339Nano(r.At)}});
    return;
  }
  std::string err;
  if (r.Action == "resume") {
    if (auto st = Resume(r.By); !st) err = st.error().message();
  } else if (r.Action == "rolloff") {
    // Returns once the task has started, so success here means a roll-off under way, not finished.
    // A plan without steps starts nothing and counts as refused.
    auto planned = RollOffNow(ctx, r.FS, r.By, r.TargetPct);
    if (!planned.err) {
      err = planned.err.error().message();
    } else if (planned.plan.Steps.empty()) {
      err = planned.plan.Summary();
    }
  }
  if (!err.empty()) {
    o.Logger->Warn("resource guard: a request was not carried out", {{"action", r.Action}, {"by", r.By}, {"err", err}});
    record(Entry{.Event = "request-refused", .Detail = r.Action + ": " + err, .By = r.By});
    return;
  }
  o.Logger->Info("resource guard: carried out a request", {{"action", r.Action}, {"by", r.By}});
}

}  // namespace orvanel::guard
