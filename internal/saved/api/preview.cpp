// POST /api/saved/preview: what an alert would do, over given rows, its
// health check or a run of its search as the caller; nothing is sent,
// recorded or committed.
#include <absl/strings/strip.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/saved/api/api.h"
#include "internal/saved/api/rules.h"
#include "internal/saved/preview.h"
#include "internal/saved/recipients.h"
#include "internal/saved/store.h"
#include "internal/server/http.h"
#include "internal/server/reply.h"

namespace orvanel::saved::api {

namespace {

// Builds the answer in three stages. It picks a search (the stored one, an edit laid over the
// stored one, or a new one), validates it, then gets a result from the given rows, the health
// check or a run. That result goes through the scheduler's Preview, and the actions it returns are
// sent back with warnings, notes and the first rows. The request's optional fields keep an absent
// member apart from an empty one, so an empty rows list is previewed as no rows and starts no
// search.
struct savedPreviewRequest {
  std::string ID;
  std::optional<saved::Search> Search;
  std::optional<std::vector<Row>> Rows;
  std::optional<std::vector<std::string>> Columns;
};
ORV_JSON(savedPreviewRequest, F("id", &savedPreviewRequest::ID, kOmitEmpty),
         F("search", &savedPreviewRequest::Search, kOmitEmpty), F("rows", &savedPreviewRequest::Rows, kOmitEmpty),
         F("columns", &savedPreviewRequest::Columns, kOmitEmpty))

constexpr size_t kPreviewRows = 10000;

}  // namespace

void handlePreviewSaved(const Area& a, server::ResponseWriter& w, server::Request& r) {
  if (!a.deps().Saved || !a.scheduler()) return server::writeError(w, 404, "no data directory configured");
  savedPreviewRequest req;
  if (!server::decode(w, r, &req)) return;
  const auto* p = server::principalFrom(r);
  Search s;
  if (!req.ID.empty()) {
    auto stored = a.deps().Saved->Get(req.ID);
    // A private search of someone else gets the same 404 as an unknown id, so the answer does not
    // tell that it exists.
    if (!stored || !visible(*p, *stored)) return server::writeError(w, 404, "no such saved search", "not_found");
    if (!req.Search) {
      s = *stored;
    } else {
      s = *req.Search;
      // The identity and built-in fields come from the stored search, so a body cannot claim
      // another owner or the built-in mark. keepURLs then works from the stored copy, because the
      // view a client edits carries no webhook URLs.
      s.ID = stored->ID;
      s.Owner = stored->Owner;
      s.Builtin = stored->Builtin;
      s.Detection = stored->Detection;
      s.Attack = stored->Attack;
      s.Baseline = stored->Baseline;
      s.Correlation = stored->Correlation;
      keepURLs(s, *stored);
    }
  } else {
    if (!req.Search) return server::writeError(w, 400, "send the search to preview, or the id of a saved one");
    s = *req.Search;
    s.ID.clear();
    s.Detection.clear();
    s.Attack.clear();
    s.Baseline.clear();
    s.Correlation.reset();
    s.Builtin = false;
    s.Owner = p->User.Name;
  }
  // A title of spaces alone counts as missing. A draft can so be previewed before it is named, and
  // this has to come before Validate.
  if (absl::StripAsciiWhitespace(s.Title).empty()) s.Title = "Preview";
  if (!s.Alert) return server::writeError(w, 400, "the search has no alert, so no actions to preview", "invalid");
  // A new search has no id yet; Validate would make one from the title.
  bool unnamed = s.ID.empty();
  if (auto st = s.Validate(); !st) return writeSavedError(w, st.error());
  if (unnamed) s.ID.clear();
  if (req.Rows && req.Rows->size() > kPreviewRows) {
    return server::writeError(w, 400, fmt::format("at most {} rows", kPreviewRows));
  }
  // With no timeout configured the limit is 5 minutes, so the context ends after 5 minutes 30
  // seconds.
  auto limit = a.deps().Timeout.count() > 0 ? a.deps().Timeout : std::chrono::nanoseconds(std::chrono::minutes(5));
  base::Context ctx = r.ctx.WithTimeout(limit + std::chrono::seconds(30));
  Scheduler& sched = *a.scheduler();
  server::requestActor who = server::actorOf(r);

  int status = 200;
  json::Value answer;
  server::LongWait([&] {
    // A return in here leaves the lambda alone. The failing branches set status and answer first,
    // and the reply is written after the wait.
    Result res;
    std::string source;
    if (req.Rows) {
      res.Rows = *req.Rows;
      res.Count = static_cast<int64_t>(res.Rows.size());
      res.Columns = req.Columns ? *req.Columns : columnsOf(res.Rows);
      source = "rows";
    } else if (!s.Health.empty()) {
      healthCache hc;
      std::string msg;
      auto got = sched.healthResult(ctx, hc, s, &msg);
      if (!got) {
        status = 400;
        answer = json::Value::NewObject();
        answer.Set("error", got.error().message());
        answer.Set("kind", "invalid");
        return;
      }
      res = std::move(*got);
      source = "check";
    } else {
      // The run uses a copy under the caller's name with the built-in mark off, so it does not use
      // the stored owner's access. The search itself keeps its owner for the condition and the
      // actions.
      Search mine = s;
      mine.Owner = p->User.Name;
      mine.Builtin = false;
      Actor actor{.User = p->User.Name, .Via = "preview", .IP = who.IP, .RequestID = who.RequestID};
      auto got = sched.options().Runner->RunSearch(ctx, mine, actor);
      if (!got) {
        status = 502;
        answer = json::Value::NewObject();
        answer.Set("error", "the search did not run: " + got.error().message());
        answer.Set("kind", "failure");
        return;
      }
      res = std::move(*got);
      source = "run";
    }
    json::Value notes = json::Value::NewArray();
    // A condition that does not hold adds a note and nothing more; the actions are still worked
    // out below.
    if (!holds(s, res)) {
      notes.Push(
          "The condition does not hold over these rows, so a run now would not fire; the actions are shown as they "
          "would send if it did.");
    }
    if (sched.baseURL().empty()) {
      notes.Push(
          "No public URL is set (Settings, Authentication), so $alert.link$, $alert.page$ and $alert.item_link$ read "
          "as empty.");
    }
    if (!s.Alert->ThrottleFields.empty()) {
      notes.Push(fmt::format("The rows are grouped by {} as a firing would, with no combination held by the throttle.",
                             fmt::join(s.Alert->ThrottleFields, ", ")));
    }
    json::Value warnings = json::Value::NewArray();
    for (const auto& t : TokenWarnings(s)) warnings.Push(t);
    auto actions = sched.Preview({}, s, res);
    json::Value first = json::Value::NewArray();
    // At most five rows are echoed, while count and rows give the full numbers: 60 rows give 60
    // and five first rows.
    for (size_t i = 0; i < res.Rows.size() && i < 5; ++i) first.Push(json::ToValue(res.Rows[i]));
    answer = json::Value::NewObject();
    answer.Set("source", source);
    answer.Set("count", res.Count);
    answer.Set("rows", static_cast<int64_t>(res.Rows.size()));
    answer.Set("columns", json::ToValue(res.Columns));
    answer.Set("first_rows", std::move(first));
    answer.Set("actions", json::ToValue(actions));
    answer.Set("warnings", std::move(warnings));
    answer.Set("notes", std::move(notes));
  });
  if (status == 200) return server::writeOrdered(w, 200, answer);
  server::writeJSON(w, status, std::move(answer));
}

}  // namespace orvanel::saved::api
