// One run of one saved search: the search (or health check), the condition,
// the inbox, the throttle by search or by entity group, the firing, the
// limits held back, the audit event and the record.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/base/text.h"
#include "internal/logx/logx.h"
#include "internal/saved/correlation.h"
#include "internal/saved/render.h"
#include "internal/saved/scheduler.h"
#include "internal/saved/sends.h"
#include "internal/spl/timemod.h"

namespace orvanel::saved {

namespace {

// Rounds down to the whole millisecond, so 0.1239 s past a second becomes 0.123 s.
base::Time Millis(base::Time t) { return absl::FromUnixMillis(absl::ToUnixMillis(t)); }

// The answer's notices after a firing's message: whoever reads the firing
// learns that the answer may be partial (a replica out of step).
std::string answerNotes(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += "; " + m;
  return out;
}

std::string Results(int64_t n) { return n == 1 ? "1 result" : fmt::format("{} results", n); }

std::string FormatG(double v) { return base::FormatFloat(v, 'g', -1, 64); }

// The offset is looked up for t itself, so a stamp on either side of a clock change carries the
// offset in force at that instant.
base::ParsedTime LocalStamp(base::Time t) {
  auto ci = absl::LocalTimeZone().At(t);
  return base::ParsedTime{.time = t, .offset_seconds = ci.offset};
}

}  // namespace

// Pins both time bounds to the due time as epoch seconds, so a late catch-up run reads the window
// it would have read on time: a bound one hour before a due time of 1714564800 becomes 1714561200.
// Either both bounds are replaced or neither: if one does not parse, the search comes back
// unchanged.
Search at(base::Time due, const Search& s) {
  if (s.Query.empty()) return s;
  auto e = spl::ParseTimeIn(s.Earliest, due, absl::UTCTimeZone());
  auto l = spl::ParseTimeIn(s.Latest, due, absl::UTCTimeZone());
  if (!e || !l) return s;
  Search out = s;
  out.Earliest = std::to_string(absl::ToUnixSeconds(*e));
  out.Latest = std::to_string(absl::ToUnixSeconds(*l));
  return out;
}

// An unknown condition or operator counts as not holding, so it can never fire. Counts are
// compared as doubles and "=" is exact: a Value of 2.5 matches no count.
bool holds(const Search& s, const Result& r) {
  if (!s.Alert) return false;
  const Alert& a = *s.Alert;
  const std::string& c = a.Condition;
  if (c == "results" || c == "health") return r.Count > 0;
  if (c == "no_results") return r.Count == 0;
  if (c == "always") return true;
  if (c != "count") return false;
  double n = static_cast<double>(r.Count);
  if (a.Op == "<") return n < a.Value;
  if (a.Op == "<=") return n <= a.Value;
  if (a.Op == "=") return n == a.Value;
  if (a.Op == "!=") return n != a.Value;
  if (a.Op == ">=") return n >= a.Value;
  if (a.Op == ">") return n > a.Value;
  return false;
}

std::string message(const Search& s, const Result& r) {
  std::string c = s.Alert ? s.Alert->Condition : "";
  if (s.Correlation && c == "results") return correlationMessage(s, r);
  if (c == "always") return r.Count == 0 ? "no results" : Results(r.Count);
  if (c == "no_results") return "the search returned nothing";
  // Reading s.Alert relies on c being "count", which it can be only when an alert is set. With Op
  // ">" and Value 10, twelve rows give "12 results, > 10".
  if (c == "count") return fmt::format("{} results, {} {}", r.Count, s.Alert->Op, FormatG(s.Alert->Value));
  return Results(r.Count);
}

// Groups come out in the order of their first row, which decides who gets a turn when fireGroups
// reaches its cap. Absent and null fields both read as empty text, so such rows share a group:
// with fields host and user, a row holding only host=web1 has the label "host=web1 user=".
std::vector<Group> GroupRows(const std::vector<Row>& rows, const std::vector<std::string>& fields) {
  std::vector<Group> out;
  std::map<std::string, size_t> at;
  for (size_t n = 0; n < rows.size(); n++) {
    const Row& row = rows[n];
    json::Value key = json::Value::NewArray();
    std::vector<std::string> texts;
    for (const auto& f : fields) {
      auto it = row.find(f);
      std::string t = it == row.end() || it->second.is_null() ? "" : textForm(it->second);
      key.Push(t);
      texts.push_back(std::move(t));
    }
    // Encoding the texts as a JSON array keeps the borders between fields: ["a b","c"] and ["a","b
    // c"] stay apart, where a plain join with spaces would merge them.
    std::string k = json::Encode(key, {.escape_html = true});
    auto [pos, fresh] = at.try_emplace(k, out.size());
    if (fresh) {
      Group g;
      g.Key = k;
      std::vector<std::string> parts;
      for (size_t i = 0; i < fields.size(); ++i) {
        g.Values[fields[i]] = texts[i];
        parts.push_back(fields[i] + "=" + texts[i]);
      }
      g.Label = fmt::format("{}", fmt::join(parts, " "));
      out.push_back(std::move(g));
    }
    out[pos->second].Rows.push_back(row);
    // The row's position in the full answer, kept so that fireGroups can cut the matching part out
    // of r.Answer.
    out[pos->second].At.push_back(static_cast<uint32_t>(n));
  }
  return out;
}

void pruneGroups(std::map<std::string, base::ParsedTime>& groups, base::Time now, absl::Duration window) {
  for (auto it = groups.begin(); it != groups.end();) {
    // An age equal to the window already counts as old, in step with fireGroups, which holds a
    // group only while its age is below the window. A zero window forgets every group.
    bool old = window <= absl::ZeroDuration() || now - it->second.time >= window;
    it = old ? groups.erase(it) : std::next(it);
  }
  if (groups.size() <= kMaxGroupTimes) return;
  std::vector<std::pair<base::Time, std::string>> by_time;
  for (const auto& [k, t] : groups) by_time.emplace_back(t.time, k);
  std::sort(by_time.begin(), by_time.end());
  // Drops the oldest times first, with ties broken by key. by_time lists every group left, so the
  // index cannot run past its end before the size is down to the limit.
  for (size_t i = 0; groups.size() > kMaxGroupTimes; ++i) groups.erase(by_time[i].second);
}

// A ref is dropped only when it names a field the group also has, with another value. For the
// group host=web1, a ref with host=web1 and user=bob stays, since user is not compared, while
// host=web2 goes. Without a group all refs pass.
std::vector<ItemRef> refsFor(const std::vector<ItemRef>& refs, const Group* g) {
  if (!g) return refs;
  std::vector<ItemRef> out;
  for (const auto& r : refs) {
    bool agrees = true;
    for (const auto& [field, value] : r.Entity) {
      auto it = g->Values.find(field);
      if (it != g->Values.end() && it->second != value) agrees = false;
    }
    if (agrees) out.push_back(r);
  }
  return out;
}

std::string Scheduler::baseURL() const {
  // Trailing slashes are cut because itemLinks adds its own "/" after the base.
  std::string b = o_.BaseURL();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

std::vector<ItemRef> Scheduler::itemLinks(std::vector<ItemRef> refs) const {
  std::string b = baseURL();
  // Without a base URL the refs go back untouched, so no half-formed link is written.
  if (b.empty()) return refs;
  for (auto& r : refs) {
    r.Link = fmt::format("{}/#inbox/{}", b, r.ID);
    if (r.Case > 0) r.CaseLink = fmt::format("{}/#inbox/cases/{}", b, r.Case);
  }
  return refs;
}

// Turns one health check into a result of at most one row, so holds can treat it like a search
// with a count of 0 or 1. Only the first check with the wanted name is looked at. msg is left
// empty unless the check counts, and afterSearch then words the message itself.
base::Result<Result> Scheduler::healthResult(const base::Context& ctx, healthCache& hc, const Search& s,
                                             std::string* msg) {
  HealthReport rep = hc.report(ctx, *o_.Runner);
  Result r;
  r.Columns = {"check", "status", "message", "fix"};
  msg->clear();
  for (const auto& c : rep.Checks) {
    if (c.Name != s.Health) continue;
    // A warning counts unless the alert asks for failures only: with Status "fail", a check at
    // "warn" gives an empty result and the alert does not fire.
    bool counts = c.Status == "fail" || (c.Status == "warn" && !(s.Alert && s.Alert->Status == "fail"));
    if (counts) {
      r.Count = 1;
      r.Rows.push_back(Row{{"check", c.Name}, {"status", c.Status}, {"message", c.Message}, {"fix", c.Fix}});
      *msg = base::ToUpper(c.Status) + " " + c.Name + ": " + c.Message + (c.Fix.empty() ? "" : " (" + c.Fix + ")");
    }
    return r;
  }
  // A built-in search whose check is not in the report is treated as quiet; any other gets an
  // error listing the names it could have used.
  if (s.Builtin) return r;
  std::vector<std::string> names;
  for (const auto& c : rep.Checks) names.push_back(c.Name);
  std::sort(names.begin(), names.end());
  return base::Failf("no health check named {} (the checks are {})", base::Quote(s.Health), fmt::join(names, ", "));
}

namespace {

// How long a runner whose context ended still has to end with its own
// sentence.
constexpr auto kRunnerGrace = std::chrono::milliseconds(200);

// Both callers run this at or near the top of a thread, where an escaping exception would end the
// whole process. Here it becomes an ordinary error of the run.
base::Result<Result> RunGuarded(Runner& runner, const base::Context& ctx, const Search& s, const Actor& actor) {
  try {
    return runner.RunSearch(ctx, s, actor);
  } catch (const std::exception& e) {
    return base::Failf("the search failed: {}", e.what());
  } catch (...) {
    return base::Fail("the search failed");
  }
}

}  // namespace

// The runner on a thread of its own, so that a runner that ignores its
// context or throws still gives the run back at the deadline.
base::Result<Result> Scheduler::search(const base::Context& ctx, const Search& s, const Actor& actor) {
  // The detached thread may outlive this call and the scheduler, so it gets copies of everything
  // it uses and shares ownership of the runner and the promise. An answer that arrives after the
  // caller has left is simply dropped with the promise.
  auto runner = o_.Runner;
  auto out = std::make_shared<std::promise<base::Result<Result>>>();
  auto got = out->get_future();
  std::thread([runner, ctx, s, actor, out] { out->set_value(RunGuarded(*runner, ctx, s, actor)); }).detach();
  for (;;) {
    // Waits in short steps because the future does not wake on a cancel; an ended context is
    // noticed within about 20 ms.
    if (got.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return got.get();
    if (ctx.Done()) {
      // Give the runner a moment to end on its own with its own sentence.
      if (got.wait_for(kRunnerGrace) == std::future_status::ready) return got.get();
      return base::Fail(ctx.Err());
    }
  }
}

// A worker's run while its runner works on the worker's own thread. Should
// the runner outstay its context by the grace, the watchdog gives up on the
// worker: a new one ends the run with the context's error, as the thread
// form does, and takes the worker's place; the old one, once its runner
// returns, leaves without touching the scheduler.
struct Scheduler::watch {
  watch(const job& j, base::Context ctx, base::Time start, saved::Run run, Search s, Actor actor)
      : j(j), ctx(std::move(ctx)), start(start), run(std::move(run)), s(std::move(s)), actor(std::move(actor)) {}

  // Worker and watchdog each try to move this from 0 with a compare-exchange, so exactly one of
  // them gets to finish the run.
  std::atomic<int> phase{0};  // 0 searching, 1 returned, 2 given up
  // Set by the thread that builds the watch, so the watch must be created on the worker that will
  // run the search; the watchdog finds the thread to replace by this id.
  std::thread::id worker = std::this_thread::get_id();
  job j;
  base::Context ctx;
  base::Time start;
  saved::Run run;
  Search s;
  Actor actor;
  std::shared_ptr<void> hook;                        // wakes the watchdog on a cancel
  std::optional<base::Clock::time_point> ended;     // guarded by watch_mu_: when the context was seen done
};

// Returns nothing when the watchdog has taken the run over. The caller must then leave without
// using the scheduler, which may already be gone.
std::optional<base::Result<Result>> Scheduler::searchHere(const std::shared_ptr<watch>& w) {
  auto runner = o_.Runner;  // the scheduler may be gone when a given-up runner returns
  // The hook is made before the lock is taken, as its callback locks watch_mu_ itself and could
  // otherwise block on a context that is already cancelled.
  auto hook = w->ctx.OnCancel([this] {
    std::lock_guard l(watch_mu_);
    watch_cv_.notify_all();
  });
  {
    std::lock_guard lock(watch_mu_);
    w->hook = std::move(hook);
    watches_.push_back(w);
    // The watchdog sleeps until the earliest deadline; with one run timeout
    // for all, a new run's is never earlier, so it needs no wake.
    if (!watch_next_ || (w->ctx.Deadline() && *w->ctx.Deadline() < *watch_next_)) watch_cv_.notify_all();
  }
  base::Result<Result> got = RunGuarded(*runner, w->ctx, w->s, w->actor);
  int searching = 0;
  // Losing this exchange means the watchdog has removed the watch and released its hook, so there
  // is nothing left to clean up and no member may be touched from here on.
  if (!w->phase.compare_exchange_strong(searching, 1)) return std::nullopt;
  {
    std::lock_guard lock(watch_mu_);
    hook = std::move(w->hook);
    std::erase(watches_, w);
  }
  // Released only after watch_mu_ is free: the callback takes that mutex, so a release that waited
  // for a running callback would deadlock under it.
  hook.reset();
  return got;
}

void Scheduler::watchdog() {
  std::unique_lock lock(watch_mu_);
  while (!watch_stop_) {
    auto now = base::Clock::now();
    std::optional<base::Clock::time_point> next;
    std::vector<std::shared_ptr<watch>> given_up;
    for (auto it = watches_.begin(); it != watches_.end();) {
      auto& w = *it;
      // The first pass that sees the context done starts the grace. If that is at 10.000 s, the
      // worker is given up from 10.200 s on; until then the due time is the context's own
      // deadline.
      if (!w->ended && w->ctx.Done()) w->ended = now;
      std::optional<base::Clock::time_point> due =
          w->ended ? std::optional(*w->ended + kRunnerGrace) : w->ctx.Deadline();
      int searching = 0;
      // If the exchange fails, the runner has just returned and the worker takes its own entry off
      // the list.
      if (due && *due <= now && w->phase.compare_exchange_strong(searching, 2)) {
        given_up.push_back(w);
        it = watches_.erase(it);
        continue;
      }
      if (due && (!next || *due < *next)) next = due;
      ++it;
    }
    // Published for searchHere, which wakes this thread only when a new deadline comes before this
    // time or no time is set.
    watch_next_ = next;
    if (!given_up.empty()) {
      // Unlocked for the hook releases, whose callback wants this mutex. Below, watch_mu_ is taken
      // again while pool_mu_ is still held, so code needing both must take pool_mu_ first.
      lock.unlock();
      for (auto& w : given_up) w->hook.reset();
      std::lock_guard pool(pool_mu_);
      for (auto& w : given_up) {
        auto at = std::find_if(workers_.begin(), workers_.end(),
                               [&](const std::thread& t) { return t.get_id() == w->worker; });
        if (at != workers_.end()) {
          // Detached, since joining would wait for the runner that is stuck. The new thread first
          // records the failed run and then serves as a worker, which keeps the pool at its size.
          at->detach();
          workers_.erase(at);
        }
        workers_.emplace_back([this, w] {
          recordJob(w->j, afterSearch(w->ctx, w->start, w->run, w->s, base::Fail(w->ctx.Err()), w->actor));
          worker();
        });
      }
      lock.lock();
      // Scans again before sleeping, because watches may have been added or ended while the lock
      // was free.
      continue;
    }
    if (next) {
      watch_cv_.wait_until(lock, *next);
    } else {
      watch_cv_.wait(lock);
    }
  }
}

std::optional<Held> Scheduler::takeHold(const std::string& id, const std::string& key, const std::vector<Row>& rows,
                                        base::Time now) {
  // The change is applied again to the stored state when the run is
  // recorded; only its first application hands the hold out.
  auto taken = std::make_shared<std::optional<Held>>();
  // Held by shared pointer because the change is kept and applied again after this function has
  // returned; copies of it must also agree on which application was the first.
  auto first = std::make_shared<bool>(true);
  mutate(id, [key, taken, first, rows, now](State& st) {
    auto h = takeHeldFiring(st, key, rows, now);
    if (*first) *taken = std::move(h);
    *first = false;
  });
  return *taken;
}

// Uses the same first-application rule as takeHold. The number returned is what addHeld newly
// counted, which can be less than count when earlier held runs had the rows already.
int64_t Scheduler::addHold(const std::string& id, const std::string& key, const std::vector<Row>& rows, int64_t count,
                           base::Time now) {
  auto counted = std::make_shared<int64_t>(0);
  auto first = std::make_shared<bool>(true);
  mutate(id, [key, rows, count, now, counted, first](State& st) {
    int64_t n = addHeld(st, key, rows, count, now);
    if (*first) *counted = n;
    *first = false;
  });
  return *counted;
}

// Covers only the throttle for the whole search; fireGroups checks groups by their own times. With
// ThrottleS 300 a firing 299 s ago still holds, one 300 s ago does not. A search that has never
// fired is not throttled.
bool Scheduler::throttled(base::Time now, const Search& s) {
  if (!s.Alert || s.Alert->ThrottleS <= 0) return false;
  std::lock_guard lock(mu_);
  loadLocked();
  auto it = states_.find(s.ID);
  if (it == states_.end() || it->second.LastFired == base::kZeroTime) return false;
  return now - it->second.LastFired < absl::Seconds(s.Alert->ThrottleS);
}

// Needs s.Alert to be set. Each group is either held, left for the next run or acted on, and only
// the groups acted on get a new time.
void Scheduler::fireGroups(const base::Context& ctx, saved::Run& run, base::Time now, sendBook& book,
                           const Search& s, const Result& r, const std::vector<ItemRef>& refs) {
  absl::Duration window = absl::Seconds(s.Alert->ThrottleS);
  std::map<std::string, base::ParsedTime> last;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    // The times are copied so that mu_ is not held while the actions are sent.
    if (auto it = states_.find(s.ID); it != states_.end()) last = it->second.Groups;
  }
  std::vector<std::string> acted;
  int64_t held = 0, deferred = 0, counted = 0;
  for (const auto& g : GroupRows(r.Rows, s.Alert->ThrottleFields)) {
    auto it = last.find(g.Key);
    if (it != last.end() && window > absl::ZeroDuration() && now - it->second.time < window) {
      ++held;
      run.Held++;
      run.HeldMatches += static_cast<int64_t>(g.Rows.size());
      counted += addHold(s.ID, g.Key, g.Rows, static_cast<int64_t>(g.Rows.size()), now);
      continue;
    }
    // Held groups are sorted out before this check and use none of the cap. A group left over gets
    // no time stamp, so the throttle does not hold it in the next run.
    if (static_cast<int>(acted.size()) >= kMaxGroupsPerRun) {
      ++deferred;
      run.Deferred++;
      continue;
    }
    acted.push_back(g.Key);
    run.Groups++;
    Result gr{.Count = static_cast<int64_t>(g.Rows.size()), .Columns = r.Columns, .Rows = g.Rows, .Elapsed = r.Elapsed};
    gr.Answer = r.Answer.part(r.Rows.size(), g.At);  // its attachment from the answer's cells too
    // Each group's actions see a copy with their own message, so one group's text does not leak
    // into the next or into the run's record.
    saved::Run copy = run;
    copy.Message = s.Correlation ? message(s, gr) : g.Label + ": " + message(s, gr);
    copy.Message += answerNotes(run.Messages);
    // A group that can be held keeps what it fired on, for its next held run.
    std::optional<Held> hold = takeHold(s.ID, g.Key, window > absl::ZeroDuration() ? g.Rows : std::vector<Row>{}, now);
    if (std::string h = heldText(hold); !h.empty()) copy.Message += "; " + h;
    for (auto res : fire(ctx, &g, refsFor(refs, &g), hold, book, s, copy, gr)) {
      res.Group = g.Label;
      run.Actions.push_back(std::move(res));
    }
  }
  if (!acted.empty()) run.Fired = true;
  // Suppressed means that nothing at all went out: one group acted on is enough to make the run
  // Fired instead, even if others were held.
  if (acted.empty() && held > 0) run.Suppressed = true;
  if (!acted.empty() || held > 0 || deferred > 0) {
    run.Message += fmt::format("; {} acted", acted.size());
    if (held > 0) {
      // Counted: the held rows the groups' runs before had not.
      run.Message += fmt::format(", {} held by the throttle ({} counted for the next alert)", held,
                                 matchesText(counted));
    }
    if (deferred > 0) run.Message += fmt::format(", {} left for the next run", deferred);
  }
  base::ParsedTime stamp = LocalStamp(now);
  // Stamps and pruning go into one change to the state. With a zero window the pruning removes the
  // new stamps at once, as there is no throttle to remember them for.
  mutate(s.ID, [acted, stamp, now, window](State& st) {
    for (const auto& k : acted) st.Groups[k] = stamp;
    pruneGroups(st.Groups, now, window);
  });
}

saved::Run Scheduler::runOne(const base::Context& parent, healthCache& hc, base::Time due, const Search& given,
                             const Actor& actor) {
  // The dereference relies on the null job: perform returns nothing only on the path through
  // searchHere, which needs one.
  saved::Run run = *perform(parent, hc, due, given, actor, nullptr);
  record(given.ID, run);
  return run;
}

std::optional<saved::Run> Scheduler::perform(const base::Context& parent, healthCache& hc, base::Time due,
                                             const Search& given, const Actor& actor, const job* here) {
  // The timeout covers the sends as well as the search, because afterSearch passes the same
  // context on to fire.
  base::Context ctx = parent.WithTimeout(absl::ToChronoNanoseconds(o_.RunTimeout));
  base::Time start = o_.Now();
  saved::Run run;
  run.At = Millis(start);
  run.Via = actor.Via;
  if (actor.Via != "schedule" && actor.Via != "catchup") run.By = actor.User;
  if (due != base::kZeroTime) run.Due = due;
  // Only a catch-up run is moved to its due time; other runs keep their bounds as given.
  Search s = actor.Via == "catchup" ? at(due, given) : given;

  base::Result<Result> got = base::Fail("no result");
  if (!s.Health.empty()) {
    std::string msg;
    got = healthResult(ctx, hc, s, &msg);
    if (got) run.Message = msg;
  } else if (here) {
    // The watch takes copies of the start, run, search and actor, which is all the watchdog needs
    // to finish the run on another thread.
    auto w = std::make_shared<watch>(*here, ctx, start, run, s, actor);
    auto here_got = searchHere(w);
    if (!here_got) return std::nullopt;
    got = std::move(*here_got);
  } else {
    got = search(ctx, s, actor);
  }
  return afterSearch(ctx, start, std::move(run), s, std::move(got), actor);
}

// Finishes a run from its answer, on the worker or on the thread that replaced it. The order
// matters: the inbox sink comes first, then the throttle and the sends, and last the limits and
// the audit, which report what the sends did.
saved::Run Scheduler::afterSearch(const base::Context& ctx, base::Time start, saved::Run run, const Search& s,
                                  base::Result<Result> got, const Actor& actor) {
  run.ElapsedMS = static_cast<double>(absl::ToInt64Microseconds(o_.Now() - start)) / 1000.0;
  if (!got) {
    // A failed search returns before any throttle, hold or send state is touched, so it neither
    // fires nor clears an alert.
    run.Error = got.error().message();
    o_.Logger->Warn("saved search failed", {{"id", s.ID}, {"via", run.Via}, {"err", run.Error}});
    return run;
  }
  Result r = std::move(*got);
  // Taken before correlationRows replaces the result, so the record keeps the search's own count,
  // while the alert is judged on the rewritten one.
  run.Count = r.Count;
  run.Messages = r.Messages;
  if (s.Correlation) r = correlationRows(s, r, baseURL());

  if (s.Alert && holds(s, r)) {
    // A health run arrives with its message already set by healthResult, and that wording is kept.
    if (run.Message.empty()) run.Message = message(s, r);
    run.Message += answerNotes(run.Messages);
    std::vector<ItemRef> refs;
    // Runs before the throttle is checked, so the sink is told of a firing even when its actions
    // are then held back.
    if (o_.Sink) refs = itemLinks(o_.Sink->Firing(ctx, s, run, r));
    sendBook book;
    {
      std::lock_guard lock(mu_);
      loadLocked();
      auto it = states_.find(s.ID);
      // The book starts from the stored state under the lock and is then used without it during
      // the sends; commitSends writes the outcome back once they are done.
      book = startBook(it == states_.end() ? nullptr : &it->second, start, s);
    }
    if (!s.Alert->ThrottleFields.empty()) {
      fireGroups(ctx, run, start, book, s, r, refs);
    } else if (throttled(start, s)) {
      run.Suppressed = true;
      // Falls back to the count when the answer carries no rows, so a held count is not recorded
      // as zero.
      run.HeldMatches = r.Rows.empty() ? r.Count : static_cast<int64_t>(r.Rows.size());
      // The empty key stands for the whole search. Group keys are encoded JSON arrays and start
      // with "[", so the two cannot collide.
      addHold(s.ID, "", r.Rows, r.Count, start);
    } else {
      run.Fired = true;
      std::optional<Held> hold = takeHold(s.ID, "", s.Alert->ThrottleS > 0 ? r.Rows : std::vector<Row>{}, start);
      if (std::string h = heldText(hold); !h.empty()) run.Message += "; " + h;
      run.Actions = fire(ctx, nullptr, refs, hold, book, s, run, r);
    }
    std::vector<LimitHit> hits;
    if (run.Fired) {
      // Committed only when the run fired, and before limitHits is read for the message and the
      // audit event.
      mutate(s.ID, [book, start, s](State& st) { commitSends(st, book, start, s); });
      hits = book.limitHits();
      if (!hits.empty()) {
        for (const auto& h : hits) run.Limited += h.Skipped;
        std::vector<std::string> parts;
        for (const auto& h : hits) parts.push_back(fmt::format("action {} ({}) at {}", h.Action, h.Type, h.Limit));
        run.Message += fmt::format("; {} {} held back by the action limits: {}", run.Limited,
                                   run.Limited == 1 ? "send" : "sends", fmt::join(parts, ", "));
      }
      std::vector<std::string> failed;
      for (const auto& a : run.Actions) {
        // A failed send does not fail the run: run.Error stays empty, and the errors go to the
        // audit event, while the log gets only their number.
        if (!a.Error.empty()) failed.push_back(a.Type + ": " + a.Error);
      }
      std::map<std::string, json::Value> details;
      details["severity"] = s.Alert->Severity;
      details["count"] = r.Count;
      details["condition"] = s.Alert->Condition;
      details["message"] = run.Message;
      details["actions"] = static_cast<int64_t>(run.Actions.size());
      if (run.Groups > 0) details["groups"] = run.Groups;
      details["sent"] = sentDetails(run.Actions);
      if (!hits.empty()) details["limited"] = json::ToValue(hits);
      json::Value failed_list = json::Value::NewArray();
      for (const auto& f : failed) failed_list.Push(f);
      if (!failed.empty()) details["failed"] = std::move(failed_list);
      base::Error err(fmt::format("{}", fmt::join(failed, "; ")));
      o_.Runner->Audit(actor, "alert.fired", s.ID, failed.empty() ? nullptr : &err, details);
      o_.Logger->Info("alert fired", {{"id", s.ID},
                                      {"severity", s.Alert->Severity},
                                      {"count", r.Count},
                                      {"actions", run.Actions.size()},
                                      {"failed", failed.size()}});
    }
    if (!hits.empty()) {
      o_.Logger->Warn("alert actions held back by their limits", {{"id", s.ID}, {"held", run.Limited}});
      // The cast gives null when the sink does not implement LimitSink or there is no sink, and
      // the hits are then only logged.
      if (auto* ls = dynamic_cast<LimitSink*>(o_.Sink.get())) ls->ActionLimit(ctx, s, run, hits);
    }
  } else if (s.Alert && o_.Notifier) {
    // Reached only when the condition does not hold. A throttled run took the branch above, so a
    // hold never clears an incident that is still going on.
    bool clears = std::any_of(s.Alert->Actions.begin(), s.Alert->Actions.end(),
                              [](const Action& a) { return a.Type == "pagerduty" && a.Resolve == "clear"; });
    if (clears) o_.Notifier->Quiet(ctx, s);
  }
  return run;
}

}  // namespace orvanel::saved
