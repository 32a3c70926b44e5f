/*
 * Each handler first passes intelOn and stops as soon as that or the body decoding has written a
 * failure. Apart from a removal, a change runs in a fixed order: the manager's operation, its
 * audit entry with the outcome, the error answer if it failed, then the follow-up work and the
 * success answer. Work that outlasts the request goes through inBackground and reports to changed
 * at its end, while requests that wait for a refresh call changed themselves. Nothing is kept here
 * between requests; progress is read back from the manager.
 */
#include "internal/intel/api/feeds.h"

#include <algorithm>
#include <thread>

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>

#include "internal/intel/preview.h"

namespace orvanel::intel::api {

using server::Request;
using server::ResponseWriter;

namespace {

int64_t activeOf(const Active& a, const std::string& id) {
  auto it = a.ByFeed.find(id);
  return it == a.ByFeed.end() ? 0 : it->second;
}

// Starts a refresh after a change whose own answer stands either way.
void startAfterChange(const Deps& d, const std::string& id, const std::string& by, bool full) {
  // A Start that fails is dropped: nothing is followed, and the caller still answers with its
  // change.
  if (d.Intel->Start(id, by, full)) afterIntelRefresh(d, id, by);
}

}  // namespace

void afterIntelRefresh(const Deps& d, std::string id, std::string by) {
  // The task owns copies of d, id and by, because the handler that passed them may have returned
  // before it runs.
  inBackground(d, [d, id = std::move(id), by = std::move(by)](base::Context ctx) {
    const auto deadline = std::chrono::steady_clock::now() + kFollowFor;
    while (std::chrono::steady_clock::now() < deadline) {
      // An interrupted sleep ends the task without calling changed.
      if (!ctx.SleepFor(std::chrono::seconds(1))) return;
      auto p = d.Intel->Progress(id);
      // Any state other than "running" ends the wait, whatever the outcome, so changed also
      // follows a refresh that failed.
      if (!p || p->State != "running") break;
    }
    changed(d, by);
  });
}

void handleCreateIntelFeed(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  createFeedRequest body;
  if (!server::decodeUpTo(w, r, &body, kLargeBodyLimit)) return;
  const std::string by = actor(r);
  // The details come from the request body, so a refused creation is audited with them too, under
  // an empty target.
  server::Details details{{"name", body.Feed.Name}, {"kind", body.Feed.Kind}, {"preset", body.Feed.Preset}};
  auto created = d.Intel->Create(by, body.Feed);
  audit(d, r, "intel.feed.create", created ? created->ID : "", created ? nullptr : &created.error(),
        std::move(details));
  if (!created) return intelError(w, created.error());
  const Feed& f = *created;
  json::Value list = nullptr;
  // A list sent with another kind of feed is ignored, and the answer's list stays null.
  if (body.List && f.Kind == "list") {
    auto res = d.Intel->EditList(f.ID, *body.List);
    if (!res) return intelError(w, res.error());
    list = json::ToValue(*res);
  }
  // A feed that is off gets no first refresh, even when the body asks to wait.
  if (!f.Enabled) return answer(w, 201, {{"feed", json::ToValue(f.Public())}, {"list", list}});
  if (body.Wait) {
    // The callback fills got by reference and it is read right afterwards, so LongWait must have
    // run the callback before it returns.
    std::optional<base::Result<Feed>> got;
    server::LongWait([&] { got = d.Intel->Refresh(r.ctx.WithTimeout(kWaitLimit), f.ID, by, true); });
    if (!*got) {
      // The feed stays; it shows the failure the refresh recorded.
      auto now = d.Intel->Feed(f.ID);
      // If the feed cannot be read again, it is shown as created. The status stays 201 because the
      // creation itself succeeded.
      const Feed& shown = now ? *now : f;
      return answer(w, 201,
                    {{"feed", json::ToValue(shown.Public())}, {"list", list}, {"error", (*got).error().message()}});
    }
    changed(d, by);
    return answer(w, 201, {{"feed", json::ToValue((*got)->Public())}, {"list", list}});
  }
  if (auto st = d.Intel->Start(f.ID, by, true); !st) return intelError(w, st.error());
  afterIntelRefresh(d, f.ID, by);
  answer(w, 201, {{"feed", json::ToValue(f.Public())}, {"list", list}, {"progress", orNull(d.Intel->Progress(f.ID))}});
}

void handleIntelFeed(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto f = d.Intel->Feed(r.PathValue("id"));
  if (!f) return intelError(w, f.error());
  auto active = d.Intel->ActiveDoc();
  if (!active) return server::writeError(w, 500, active.error().message());
  FeedCounts matches = feedMatches(d, r, 30, "intel: the feed's matches do not read");
  json::Value::Object out{{"feed", feedView(d, matches, *f, *active)}};
  if (f->Kind == "list") {
    // A list that cannot be read only leaves out list_size; the feed is still shown.
    if (auto items = d.Intel->List(f->ID)) out.emplace_back("list_size", static_cast<int64_t>(items->size()));
  }
  answer(w, 200, std::move(out));
}

void handleUpdateIntelFeed(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  Change change;
  if (!server::decodeUpTo(w, r, &change, kBodyLimit)) return;
  const std::string id = r.PathValue("id");
  const std::string by = actor(r);
  auto up = d.Intel->Update(id, by, change);
  // False when the update failed, so the audit entry can be written before the error check.
  const bool refetch = up && up->first;
  audit(d, r, "intel.feed.update", id, up ? nullptr : &up.error(), {{"refetch", refetch}});
  if (!up) return intelError(w, up.error());
  const Feed& f = up->second;
  // A change of how the batch counts needs only a build; a new source, or
  // none loaded yet, a refresh.
  if (!f.Enabled || (!refetch && f.Status.Batch != 0)) {
    startIntelBuild(d, by);
  } else {
    startAfterChange(d, f.ID, by, refetch);
  }
  answer(w, 200, {{"feed", json::ToValue(f.Public())}, {"refetch", refetch}});
}

void handleDeleteIntelFeed(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto f = d.Intel->Feed(r.PathValue("id"));
  if (!f) return intelError(w, f.error());
  // A preview only reads: it returns before the removal and its audit entry.
  if (r.Query("preview") == "1") {
    auto active = d.Intel->ActiveDoc();
    if (!active) return server::writeError(w, 500, active.error().message());
    FeedCounts matches = feedMatches(d, r, 30, "intel: the feed's matches do not read");
    // Stays 0 when the count fails, which is logged but does not fail the preview.
    int64_t only = 0;
    if (auto n = d.Intel->OnlyFrom(r.ctx, f->ID)) {
      only = *n;
    } else {
      logger(d)->Warn("intel: the feed's own indicators do not count", {{"err", n.error().message()}});
    }
    int64_t matched = 0;
    if (auto it = matches.find(f->ID); it != matches.end()) {
      // Daily counts of 2, 0 and 5 give 7; a feed without an entry gives 0.
      for (int64_t n : it->second) matched += n;
    }
    return answer(w, 200,
                  {{"feed", json::ToValue(f->Public())},
                   {"indicators", f->Status.Count},
                   {"active", activeOf(*active, f->ID)},
                   {"only_here", only},
                   {"matches_30d", matched}});
  }
  const std::string by = actor(r);
  inBackground(d, [d, id = f->ID, by](base::Context ctx) {
    // The answer may already be sent, so a failure goes to the log, and changed runs either way.
    if (auto st = d.Intel->Delete(ctx.WithTimeout(std::chrono::seconds(1200)), id, by); !st) {
      logger(d)->Warn("intel: a feed was not removed", {{"feed", id}, {"err", st.error().message()}});
    }
    changed(d, by);
  });
  // The answer shows the removal under way once its task has begun.
  for (int i = 0; i < 50; ++i) {
    // Waits at most 50 times 10 ms, about half a second; after that the 202 goes out with whatever
    // progress there is.
    auto p = d.Intel->Progress(f->ID);
    if (p && p->Phase == "removing") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Name and count come from the feed as read before the removal began, since it may be gone by
  // now.
  audit(d, r, "intel.feed.delete", f->ID, nullptr, {{"name", f->Name}, {"indicators", f->Status.Count}});
  answer(w, 202, {{"progress", orNull(d.Intel->Progress(f->ID))}});
}

void handleRefreshIntelFeed(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  const std::string id = r.PathValue("id");
  const std::string by = actor(r);
  const bool full = r.Query("full") == "1";
  if (r.Query("wait") == "1") {
    std::optional<base::Result<Feed>> got;
    server::LongWait([&] { got = d.Intel->Refresh(r.ctx.WithTimeout(kWaitLimit), id, by, full); });
    const int64_t count = *got ? (*got)->Status.Count : 0;
    audit(d, r, "intel.feed.refresh", id, *got ? nullptr : &got->error(), {{"full", full}, {"count", count}});
    // Unlike in a creation, a failed refresh decides the status here, as it was all the request
    // asked for.
    if (!*got) return intelError(w, got->error());
    changed(d, by);
    return answer(w, 200, {{"feed", json::ToValue((*got)->Public())}});
  }
  auto st = d.Intel->Start(id, by, full);
  // This records only whether the refresh started; its count is not known yet.
  audit(d, r, "intel.feed.refresh", id, st ? nullptr : &st.error(), {{"full", full}});
  if (!st) return intelError(w, st.error());
  afterIntelRefresh(d, id, by);
  answer(w, 202, {{"progress", orNull(d.Intel->Progress(id))}});
}

void handleIntelList(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  auto items = d.Intel->List(r.PathValue("id"));
  if (!items) {
    // A malformed id names no list.
    if (!items.error().Is(kErrNoSuchFeed)) return server::writeError(w, 500, items.error().message());
    // An unknown feed therefore answers 200 with no items and a total of 0.
    items = std::vector<ListItem>{};
  }
  const std::string q = absl::AsciiStrToLower(absl::StripAsciiWhitespace(r.Query("q")));
  std::vector<ListItem> kept;
  for (auto& it : *items) {
    if (q.empty() || absl::StrContains(it.Value, q) || absl::StrContains(absl::AsciiStrToLower(it.Threat), q)) {
      kept.push_back(std::move(it));
    }
  }
  // Newest first; the stable sort leaves items of equal Added in the manager's order.
  std::stable_sort(kept.begin(), kept.end(), [](const ListItem& a, const ListItem& b) { return a.Added > b.Added; });
  const int64_t total = static_cast<int64_t>(kept.size());
  int64_t offset = queryInt(r, "offset", 0);
  // An offset out of range gives an empty page. With a total of 250, offset 200 and limit 100 stop
  // at 250 and return 50 items, while offset 300 becomes 250 and returns none.
  if (offset < 0 || offset > total) offset = total;
  int64_t limit = queryInt(r, "limit", 100);
  // A limit out of range falls back to 100 rather than to the nearest bound, so 5000 gives 100.
  if (limit < 1 || limit > 1000) limit = 100;
  const int64_t stop = std::min(total, offset + limit);
  std::vector<ListItem> page(kept.begin() + offset, kept.begin() + stop);
  answer(w, 200, {{"items", json::ToValue(page)}, {"total", total}});
}

void handleEditIntelList(const Deps& d, ResponseWriter& w, Request& r) {
  if (!intelOn(d, w)) return;
  ListChange change;
  if (!server::decodeUpTo(w, r, &change, kLargeBodyLimit)) return;
  const std::string id = r.PathValue("id");
  const std::string by = actor(r);
  auto res = d.Intel->EditList(id, change);
  // A failed edit has no counts, so a default ListResult stands in for its audit entry.
  const ListResult counted = res ? *res : ListResult{};
  server::Details details{
      {"added", counted.Added}, {"updated", counted.Updated}, {"removed", counted.Removed}, {"replace", change.Replace}};
  audit(d, r, "intel.list.edit", id, res ? nullptr : &res.error(), std::move(details));
  if (!res) return intelError(w, res.error());
  startAfterChange(d, id, by, true);
  answer(w, 200, {{"result", json::ToValue(*res)}, {"progress", orNull(d.Intel->Progress(id))}});
}

}  // namespace orvanel::intel::api
