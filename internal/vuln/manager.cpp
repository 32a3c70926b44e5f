/*
 * Runs the checks and uploads of one manager, and the threads behind them. Start, Check and Import
 * pass through begin, which uses progress_ to admit one run at a time; they gather components,
 * take advisories from OSV or a parsed file, match them and hand the findings to record, and end
 * closes the progress. Start works on task_, and Run calls it when the schedule is due. A second
 * thread, tell_, works through the queued Found calls. mu guards the progress, task_mu_ the
 * check's thread and tells_->mu the queue.
 */
#include "internal/vuln/manager.h"

#include <sodium.h>

#include <algorithm>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/egress/egress.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/match.h"
#include "internal/vuln/osv_client.h"
#include "internal/vuln/epss_file.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {

namespace {

using steady = std::chrono::steady_clock;

// An outbound call that ended with its context says why the context ended
// (the engine stopping, the time limit) rather than "context canceled".
base::Error outbound(const base::Context& ctx, base::Error err) {
  // The context is looked at first, so an error that arrives after it ended is reported by its
  // cause, whatever the call itself said.
  if (ctx.Done()) return ctx.Cause();
  return err;
}

// Joined, unless it is this very thread: a task's own callback may hold the
// last owner of the manager.
void joinTask(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // Joining itself would throw std::system_error, and a jthread left joinable would try the same
    // join in its destructor.
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

// The same test that fetchAdvisories applies to its list; if one changes alone, a host's check and
// a prepared file cover different components.
bool checkable(const Component& c) { return !c.Ecosystem.empty() && !c.Version.empty(); }

Manager::~Manager() {
  // The check goes first: its thread uses this manager's members through the captured this until
  // it returns.
  stopTask();
  std::jthread t;
  {
    // Moved out under the lock but joined without it, because the telling loop needs tells_->mu to
    // go on; joining with it held would never end.
    std::lock_guard lock(tells_->mu);
    t = std::move(tell_);
  }
  // Stopped, the task still takes what is queued, each with its context
  // ended, so that what goes unfiled is said.
  if (t.joinable()) t.request_stop();
  joinTask(t);
}

void Manager::stopTask() {
  std::lock_guard lock(task_mu_);
  if (!task_.joinable()) return;
  // Fires the stop callback set up in Start, which cancels the run's context, so the join need not
  // wait out kCheckLimit.
  task_.request_stop();
  joinTask(task_);
}

void Manager::tell(vuln::Run run, std::vector<Finding> fresh) {
  std::lock_guard lock(tells_->mu);
  // Found is copied into the entry with the run and its findings, so the entry itself refers to
  // nothing in the manager when its turn comes.
  tells_->queue.push_back([found = Found, run = std::move(run), fresh = std::move(fresh)](const base::Context& ctx) {
    found(ctx, run, fresh);
  });
  if (!tell_.joinable()) {
    tell_ = std::jthread([t = tells_](std::stop_token stop) {
      auto [own, cancel] = base::Context::Background().WithCancelCause();
      std::stop_callback on_stop(stop, [cancel = cancel] { cancel(base::Error(kErrStopping)); });
      std::unique_lock lock(t->mu);
      for (;;) {
        // A stop request ends this wait too, even with an empty queue, so the queue is tested
        // again below; entries still there are told before the thread returns.
        t->cv.wait(lock, stop, [&] { return !t->queue.empty(); });
        if (t->queue.empty()) return;
        auto next = std::move(t->queue.front());
        t->queue.pop_front();
        // Covers the time from taking an entry until its callback returns. Without it waitTold
        // would see an empty queue and return while the last entry is still being told.
        t->busy = true;
        lock.unlock();
        next(own);
        lock.lock();
        t->busy = false;
        t->cv.notify_all();
      }
    });
  }
  // The telling thread and the callers of waitTold sleep on the same condition variable, so
  // notify_one could wake the wrong one.
  tells_->cv.notify_all();
}

void Manager::waitTold() {
  std::unique_lock lock(tells_->mu);
  tells_->cv.wait(lock, [&] { return tells_->queue.empty() && !tells_->busy; });
}

std::shared_ptr<egress::HttpClient> Manager::http() const {
  return HTTP ? HTTP : egress::Client("vulns", std::chrono::seconds(60));
}

base::Result<Settings> Manager::SetSettings(std::string_view by, vuln::Settings s) {
  // Checked before the stamp and the write, so rejected settings leave the stored document as it
  // was.
  ORV_CHECK(s.check());
  s.UpdatedAt = now();
  s.UpdatedBy = std::string(by);
  ORV_CHECK(state::Put(*State, kSettingsDocument, s));
  return s;
}

std::string Manager::newID() {
  unsigned char b[6];
  randombytes_buf(b, sizeof b);
  std::string out;
  // Two digits a byte, with leading zeros kept: a byte of 10 gives "0a", and six bytes always give
  // 12 characters.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

base::Status Manager::begin(std::string_view via, std::string_view by) {
  std::lock_guard lock(mu);
  // Test and claim happen under one lock, so of two callers arriving together one gets
  // kErrCheckRunning. A finished run's progress stays readable until the next run replaces it.
  if (progress_ && progress_->State == "running") return base::Fail(kErrCheckRunning);
  progress_ = vuln::Progress{.State = "running",
                             .Phase = "components",
                             .Via = std::string(via),
                             .By = std::string(by),
                             .Started = absl::Now()};
  return base::kOk;
}

void Manager::setPhase(std::string_view phase, int64_t done, int64_t total) {
  std::lock_guard lock(mu);
  if (!progress_) return;
  progress_->Phase = std::string(phase);
  progress_->Done = done;
  progress_->Total = total;
}

void Manager::end(const base::Status& err, const vuln::Run& run) {
  std::lock_guard lock(mu);
  if (!progress_) return;
  progress_->Finished = absl::Now();
  progress_->Run = run.ID;
  if (!err) {
    // Phase is left as it was, so a failed run shows the step it stopped in, such as "fetching".
    progress_->State = "failed";
    progress_->Error = err.error().message();
  } else {
    progress_->State = "done";
    progress_->Phase = "done";
  }
}

base::Status Manager::Start(std::string_view via, std::string_view by, DoneFunc done) {
  // Claimed before task_ is touched: a refused start returns without waiting for the running
  // check.
  ORV_CHECK(begin(via, by));
  std::lock_guard lock(task_mu_);
  // begin passed, so the last task has ended its run; at most its callback is left.
  if (task_.joinable()) task_.join();
  task_ = std::jthread([this, via = std::string(via), by = std::string(by),
                        done = std::move(done)](std::stop_token stop) {
    // Not the caller's context: the check outlives the request or the loop
    // that started it, and ends only with its limit or with the manager.
    auto [own, cancel] = base::Context::Background().WithCancelCause();
    std::stop_callback on_stop(stop, [cancel = cancel] { cancel(base::Error(kErrStopping)); });
    base::Context ctx = own.WithTimeout(kCheckLimit);
    Outcome out = check(ctx, via, by);
    // end comes before done, so the callback finds the progress finished, and another run may be
    // admitted while it still works.
    end(out.err, out.run);
    if (done) done(out.err, out.run);
  });
  return base::kOk;
}

Outcome Manager::Check(const base::Context& ctx, std::string_view via, std::string_view by) {
  // Runs on the caller's thread and under the caller's context; kCheckLimit is not applied here.
  if (auto st = begin(via, by); !st) return Outcome{{}, base::Fail(std::move(st).error())};
  Outcome out = check(ctx, via, by);
  end(out.err, out.run);
  return out;
}

Outcome Manager::Import(const base::Context& ctx, std::string_view name, std::string_view via, std::string_view by,
                        const Parsed& parsed) {
  if (auto st = begin(via, by); !st) return Outcome{{}, base::Fail(std::move(st).error())};
  Outcome out = importParsed(ctx, name, via, by, parsed);
  end(out.err, out.run);
  return out;
}

Inventory Manager::components(const base::Context& ctx) {
  // No source gives an empty inventory with a warning rather than an error, so a run goes on with
  // zero components.
  if (!Components) return Inventory{{}, {"no component source is set"}};
  Inventory inv = Components(ctx);
  inv.components = Merge(inv.components);
  return inv;
}

Outcome Manager::check(const base::Context& ctx, std::string_view via, std::string_view by) {
  const auto start = steady::now();
  vuln::Run run{.ID = newID(), .At = now(), .Via = std::string(via), .By = std::string(by)};
  auto s = Settings();
  if (!s) return failed(start, std::move(s).error(), std::move(run));
  run.Source = s->OSV.empty() ? std::string(kOSVDefault) : s->OSV;
  if (s->Offline) {
    return failed(start,
                  base::Error(fmt::format(
                      "the host is set to offline: nothing is asked of {}; upload an advisory file instead", kOSVName)),
                  std::move(run));
  }
  Inventory inv = components(ctx);
  run.Components = static_cast<int64_t>(inv.components.size());
  run.Warnings = inv.warnings;
  std::vector<Component> chk;
  for (const auto& c : inv.components) {
    if (checkable(c)) chk.push_back(c);
  }
  run.Checked = static_cast<int64_t>(chk.size());
  setPhase("querying", 0, run.Checked);

  Client client{.Base = run.Source, .HTTP = HTTP, .Agent = Agent};
  std::vector<PackageVersion> queries;
  // Built in the order of chk, because the hits are read back by position: (*hits)[i] belongs to
  // chk[i].
  for (const auto& c : chk) queries.push_back({c.Ecosystem, c.Name, c.Version});
  auto hits = client.QueryBatch(ctx, queries);
  if (!hits) {
    return failed(start,
                  outbound(ctx, std::move(hits).error())
                      .Wrapped(fmt::format("{} did not answer, so the platform is not checked", kOSVName)),
                  std::move(run));
  }

  Advisories cache;
  if (auto st = state::Get(*State, kAdvisoriesDocument, &cache); !st) {
    logger().Warn("vulnerabilities: the advisory cache does not read; fetching every advisory", {{"err", st.error()}});
    cache.clear();
  }
  HitSets sets;
  std::set<std::string, std::less<>> ids;
  std::vector<std::string> fetch;
  std::set<std::string, std::less<>> fetching;
  for (size_t i = 0; i < chk.size(); ++i) {
    // Taken before the loop, so a component without hits still gets an empty set, unlike one that
    // was not asked about, which has no entry.
    auto& set = sets[chk[i].Ref()];
    for (const Hit& h : (*hits)[i]) {
      set.insert(h.ID);
      ids.insert(h.ID);
      auto it = cache.find(h.ID);
      // Fetched when absent or older than the hit says: a cached copy modified on 1 May is fetched
      // again for a hit of 3 May, but not for one of 1 May.
      bool stale = it == cache.end() || it->second.Modified.t < h.Modified.t;
      if (stale && fetching.insert(h.ID).second) fetch.push_back(h.ID);
    }
  }
  const auto nfetch = static_cast<int64_t>(fetch.size());
  setPhase("fetching", 0, nfetch);
  Fetched got = client.GetAll(ctx, fetch, [&](int n) { setPhase("fetching", n, nfetch); });
  if (got.err) {
    return failed(start,
                  outbound(ctx, std::move(*got.err))
                      .Wrapped(fmt::format("{} did not give every advisory", kOSVName)),
                  std::move(run));
  }
  for (auto& [id, rec] : got.records) cache[id] = std::move(rec);

  // Records without a rating of their own are rated from the GHSA or CVE
  // records they name (Debian's name their CVE as upstream).
  std::vector<std::string> ratings;
  // A copy, because the loop adds to ids; walking the set itself could reach the added names and
  // follow their references too, beyond one step.
  const std::vector<std::string> named(ids.begin(), ids.end());
  for (const auto& id : named) {
    auto it = cache.find(id);
    if (it == cache.end() || rated(it->second)) continue;
    for (const auto& other : ratingNames(it->second)) {
      // Kept even when the record is cached already, or the cleanup below would drop it.
      ids.insert(other);
      if (!cache.contains(other) && std::find(ratings.begin(), ratings.end(), other) == ratings.end() &&
          ratings.size() < 200) {
        ratings.push_back(other);
      }
    }
  }
  if (!ratings.empty()) {
    const auto nratings = static_cast<int64_t>(ratings.size());
    setPhase("ratings", 0, nratings);
    Fetched more = client.GetAll(ctx, ratings, [&](int n) { setPhase("ratings", n, nratings); });
    // Unlike the advisory fetch above, a failure here costs only a warning, and the records that
    // did arrive are used.
    if (more.err) run.Warnings.push_back("some ratings were not fetched: " + more.err->message());
    for (auto& [id, rec] : more.records) cache[id] = std::move(rec);
  }
  // Drops records that no hit or rating reference names any longer, so the cache does not keep
  // those of components that have gone.
  std::erase_if(cache, [&](const auto& kv) { return !ids.contains(kv.first); });
  for (auto& [id, rec] : cache) rec = trim(chk, std::move(rec));
  if (auto st = state::Put(*State, kAdvisoriesDocument, cache); !st) {
    run.Warnings.push_back("the advisory cache was not kept: " + st.error().message());
  }

  setPhase("exploitability", 0, 0);
  Exploits ex = exploitability(ctx, cache, *s);
  run.Warnings.insert(run.Warnings.end(), ex.warnings.begin(), ex.warnings.end());
  setPhase("matching", 0, 0);
  std::vector<Finding> findings = match(inv.components, cache, &sets, ex);
  run.Advisories = static_cast<int64_t>(ids.size());
  // Copied first because run is moved in the same call, and the order in which arguments are
  // evaluated is not fixed.
  std::vector<std::string> warnings = run.Warnings;
  return record(ctx, start, inv.components, std::move(run), std::move(findings), "osv", base::kZeroTime, warnings);
}

Outcome Manager::importParsed(const base::Context& ctx, std::string_view name, std::string_view via,
                              std::string_view by, const Parsed& parsed) {
  const auto start = steady::now();
  vuln::Run run{.ID = newID(),
                .At = now(),
                .Via = std::string(via),
                .By = std::string(by),
                .Source = "upload: " + std::string(name)};
  if (parsed.Kind == "kev") {
    KEVDocument doc{.At = base::IsZeroTime(parsed.AsOf) ? now() : parsed.AsOf, .IDs = parsed.KEV};
    // Stored before the checks that can still fail this run, so the catalog is kept even when
    // there is no report yet to apply it to.
    if (auto st = state::Put(*State, kKEVDocument, doc); !st) {
      return failed(start, std::move(st).error(), std::move(run));
    }
  }
  Inventory inv = components(ctx);
  run.Components = static_cast<int64_t>(inv.components.size());
  run.Warnings = inv.warnings;
  run.Checked = std::count_if(inv.components.begin(), inv.components.end(), checkable);

  // KEV and EPSS files load the stored advisories into this set and match them anew; other uploads
  // start from it empty, and so replace what was stored.
  Advisories set;
  absl::Time as_of = base::kZeroTime;
  if (parsed.Kind == "kev" || parsed.Kind == "epss") {
    if (auto st = state::Get(*State, kAdvisoriesDocument, &set); !st) {
      return failed(start, std::move(st).error(), std::move(run));
    }
    auto rep = Report();
    if (!rep) return failed(start, std::move(rep).error(), std::move(run));
    if (rep->CheckedAt.IsZero()) {
      return failed(start,
                    invalid("{}, but the platform has not been checked yet; upload OSV records or a result file first",
                            parsed.Kind == "epss" ? "the EPSS file was read" : "CISA's catalog is stored"),
                    std::move(run));
    }
    if (parsed.Kind == "epss") {
      auto kept = keepEPSS(*State, now(), name, set, parsed);
      if (!kept) return failed(start, std::move(kept).error(), std::move(run));
      run.Source = fmt::format("{} (EPSS scores of {} from {}: {} of the advisories' CVEs scored)", rep->Source,
                               day(parsed.AsOf), name, *kept);
    } else {
      run.Source = rep->Source + " (KEV flags from " + std::string(name) + ")";
    }
    // The advisories are still those of the last report, so its date stays, not that of the
    // uploaded file.
    as_of = rep->AsOf;
  } else {
    // When a file holds the same ID twice, the later record wins.
    for (const OSV& rec : parsed.Advisories) set[rec.ID] = trim(inv.components, rec);
    if (parsed.Kind == "result" && !parsed.KEV.empty()) {
      if (auto st = state::Put(*State, kKEVDocument, KEVDocument{.At = parsed.AsOf, .IDs = parsed.KEV}); !st) {
        run.Warnings.push_back("the result's KEV flags were not kept: " + st.error().message());
      }
    }
    if (auto st = state::Put(*State, kAdvisoriesDocument, set); !st) {
      run.Warnings.push_back("the advisories were not kept: " + st.error().message());
    }
    as_of = parsed.AsOf;
  }
  vuln::Settings s = DefaultSettings();
  if (auto got = Settings()) s = *got;
  s.Offline = true;  // nothing is fetched: the stored catalog and scores serve
  Exploits ex = exploitability(ctx, set, s);
  ex.warnings.clear();
  // No hit sets are passed, as no service has named advisories for these components; match has the
  // records themselves to go by.
  std::vector<Finding> findings = match(inv.components, set, nullptr, ex);
  run.Advisories = static_cast<int64_t>(set.size());
  std::vector<std::string> warnings = run.Warnings;
  return record(ctx, start, inv.components, std::move(run), std::move(findings), "upload", as_of, warnings);
}

void Manager::Run(const base::Context& ctx, const std::function<bool()>& leader, DoneFunc done,
                  ExpiredFunc expired) {
  while (ctx.SleepFor(tick_)) {
    if (leader && !leader()) continue;
    // Comes before the settings are read, so decisions are swept even with the schedule off or the
    // host offline.
    if (auto swept = Sweep(); !swept) {
      logger().Warn("vulnerabilities: the decisions were not swept", {{"err", swept.error()}});
    } else if (!swept->empty() && expired) {
      expired(*swept);
    }
    auto s = Settings();
    if (!s || s->EveryHours == 0 || s->Offline) continue;
    auto history = History();
    bool due = false;
    if (!history || history->empty()) {
      // A fresh installation waits until its settings are saved once.
      due = !s->UpdatedAt.IsZero();
    } else {
      // The front entry is taken as the latest run. With EveryHours at 24 and a run at 08:00, the
      // first tick from 08:00 the next day starts a check.
      due = now() - history->front().At.t >= absl::Hours(s->EveryHours);
    }
    if (!due) continue;
    // A run already in progress is passed over without a warning; the next tick tests again.
    if (auto st = Start("schedule", "", done); !st && !base::Is(st.error(), kErrCheckRunning)) {
      logger().Warn("vulnerabilities: the scheduled check did not start", {{"err", st.error()}});
    }
  }
}

}  // namespace orvanel::vuln
