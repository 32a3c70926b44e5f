#include "internal/saved/scheduler.h"

#include <algorithm>
#include <thread>

#include <absl/time/clock.h>

#include "internal/logx/logx.h"
#include "internal/saved/store.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::saved {

namespace {

constexpr int kWriteTries = 5;
constexpr size_t kKeptRuns = 20;
// Past a sixteenth of the state's size (at least this), the writer takes
// the log into the state when it is idle; past a quarter (at least the
// second), the next record writes the state itself. Both grow with the
// state, so that its rewrites per run stay as few with many searches.
constexpr size_t kRunLogFoldSoon = 16 << 10;
constexpr size_t kRunLogFold = 64 << 10;

base::Time Minute(base::Time t) {
  int64_t s = absl::ToUnixSeconds(t);
  int64_t m = s / 60 - (s % 60 < 0 ? 1 : 0);
  return absl::FromUnixSeconds(m * 60);
}

using StateMap = std::map<std::string, State>;

base::Result<StateMap> Decode(std::string_view data) {
  StateMap out;
  if (data.empty()) return out;
  ORV_CHECK(state::detail::DecodeDocument(kStateDoc, data, &out));
  return out;
}

// The record's own change to the stored entry: the run in front (20 newest
// by start), the latest times as the maximum.
void ApplyRun(State& st, const saved::Run& run) {
  if (run.At >= st.LastRun) {
    st.LastRun = run.At;
    st.LastCount = run.Count;
    st.LastError = run.Error;
    st.Failures = run.Error.empty() ? 0 : st.Failures + 1;
  }
  if (run.Fired) st.LastFired = std::max(st.LastFired, run.At);
  if (run.Due != base::kZeroTime) st.LastDue = std::max(st.LastDue, run.Due);
  st.Runs.insert(st.Runs.begin(), run);
  std::stable_sort(st.Runs.begin(), st.Runs.end(), [](const saved::Run& a, const saved::Run& b) { return a.At > b.At; });
  if (st.Runs.size() > kKeptRuns) st.Runs.resize(kKeptRuns);
}

struct loggedRun {
  std::string ID;
  saved::Run Run;
};
ORV_JSON(loggedRun, F("id", &loggedRun::ID), F("run", &loggedRun::Run))

bool HasRun(const State& st, const saved::Run& run) {
  return std::any_of(st.Runs.begin(), st.Runs.end(),
                     [&](const saved::Run& r) { return r.At == run.At && r.Via == run.Via && r.Due == run.Due; });
}

// ApplyRun once: a run the state already holds (its log line outlived the
// write that took it in) is left as it is.
void ApplyRunOnce(State& st, const saved::Run& run) {
  if (!HasRun(st, run)) ApplyRun(st, run);
}

// The log's runs applied to states. A last line without its newline was cut
// short by a crash before its flush ended, so it was never recorded.
void ApplyLog(std::string_view log, StateMap& states) {
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) break;
    loggedRun l;
    if (end > at && json::Unmarshal(log.substr(at, end - at), &l) && !l.ID.empty()) ApplyRunOnce(states[l.ID], l.Run);
    at = end + 1;
  }
}

struct readLog {
  std::string data;
  std::string version;
};

// Read before the state: a write that takes the log in writes the state
// first and removes the log after, so the two read in this order never miss
// a run.
base::Result<readLog> ReadLog(state::Store& st) {
  auto doc = st.Read(kRunLog);
  if (doc) return readLog{std::move(doc->data), std::move(doc->version)};
  if (doc.error().Is(state::kErrNoSuchDocument)) return readLog{};
  return base::Fail(std::move(doc).error());
}

}  // namespace

HealthReport healthCache::report(const base::Context& ctx, Runner& r) {
  std::call_once(once_, [&] { rep_ = r.Health(ctx); });
  return rep_;
}

Scheduler::Scheduler(Options o) : o_(std::move(o)) {
  if (!o_.Logger) o_.Logger = logx::New(logx::Stderr(), "text");
  if (o_.Concurrency <= 0) o_.Concurrency = 4;
  if (o_.RunTimeout <= absl::ZeroDuration()) o_.RunTimeout = absl::Minutes(15);
  if (!o_.Now) o_.Now = [] { return absl::Now(); };
  if (!o_.BaseURL) o_.BaseURL = [] { return std::string(); };
  if (!o_.WaitUntil) {
    o_.WaitUntil = [now = o_.Now](const base::Context& ctx, base::Time t) {
      absl::Duration d = t - now();
      if (d <= absl::ZeroDuration()) return !ctx.Done();
      return ctx.SleepFor(absl::ToChronoNanoseconds(d));
    };
  }
}

Scheduler::~Scheduler() {
  // No tick is going, so no worker is searching and the watchdog is idle.
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(pool_mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  pool_cv_.notify_all();
  for (auto& w : workers) w.join();
  {
    std::lock_guard lock(save_mu_);
    save_stop_ = true;
  }
  save_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void Scheduler::startPool() {
  if (!workers_.empty()) return;
  for (int i = 0; i < o_.Concurrency; ++i) workers_.emplace_back([this] { worker(); });
  writer_ = std::thread([this] { writer(); });
  watchdog_ = std::thread([this] { watchdog(); });
}

void Scheduler::worker() {
  std::unique_lock lock(pool_mu_);
  for (;;) {
    pool_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Given up on while its runner outstayed its run: another worker took
    // this one's place, so it leaves without touching the scheduler.
    if (!runJob(j)) return;
    lock.lock();
  }
}

bool Scheduler::runJob(job& j) {
  if (j.ctx.Done()) {
    finish(j.s.ID);
    j.runs->one();
    return true;
  }
  auto run = perform(j.ctx, *j.hc, j.due, j.s, Actor{.User = j.s.Owner, .Via = j.via}, &j);
  if (!run) return false;
  recordJob(j, *run);
  return true;
}

void Scheduler::recordJob(const job& j, const saved::Run& run) {
  auto done = [this, id = j.s.ID, runs = j.runs] {
    finish(id);
    runs->one();
  };
  bool more = false;
  {
    std::lock_guard lock(pool_mu_);
    more = !queue_.empty();
  }
  if (more) {
    // The record is written at once beside this worker, which takes the
    // next due search meanwhile.
    recordBeside(j.s.ID, run, std::move(done));
  } else {
    record(j.s.ID, run);
    done();
  }
}

std::shared_ptr<Scheduler> New(Options o) { return std::make_shared<Scheduler>(std::move(o)); }

void Scheduler::Run(const base::Context& ctx) {
  // Each tick on its own thread: a slow search must not keep the minutes
  // after it from being ticked.
  std::vector<std::jthread> ticks;
  std::vector<std::shared_ptr<std::atomic<bool>>> done;
  for (;;) {
    base::Time next = Minute(o_.Now()) + absl::Minutes(1);
    if (!o_.WaitUntil(ctx, next)) break;
    for (size_t i = 0; i < ticks.size();) {
      if (done[i]->load()) {
        ticks[i].join();
        ticks.erase(ticks.begin() + static_cast<long>(i));
        done.erase(done.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    done.push_back(flag);
    ticks.emplace_back([this, ctx, next, flag] {
      Tick(ctx, next);
      flag->store(true);
    });
  }
  for (auto& t : ticks) t.join();
}

void Scheduler::Tick(const base::Context& ctx, base::Time t) {
  if (o_.Leader && !o_.Leader()) {
    std::lock_guard lock(mu_);
    caught_up_ = false;
    return;
  }
  auto list = o_.Store->List();
  if (!list) {
    o_.Logger->Error("saved searches: cannot read the store", {{"err", list.error()}});
    return;
  }
  bool may_catch_up = false;
  std::map<std::string, base::Time> last;
  {
    std::lock_guard lock(mu_);
    if (!caught_up_) loaded_ = false;
    loadLocked();
    last_tick_ = t;
    std::set<std::string> ids;
    for (const auto& s : *list) ids.insert(s.ID);
    for (auto it = states_.begin(); it != states_.end();) {
      if (!ids.contains(it->first) && !running_.contains(it->first)) {
        it = states_.erase(it);
      } else {
        ++it;
      }
    }
    known_ = std::move(ids);
    may_catch_up = !caught_up_;
    caught_up_ = true;
    for (const auto& [id, st] : states_) last[id] = std::max(st.LastRun, st.LastDue);
  }
  bool shedding = o_.Paused && o_.Paused();
  if (shedding) {
    std::lock_guard lock(mu_);
    caught_up_ = false;
  }
  auto hc = std::make_shared<healthCache>();
  auto runs = std::make_shared<tickRuns>();
  std::vector<job> jobs;
  for (const auto& s : *list) {
    if (!s.Schedule || !s.Schedule->Enabled) continue;
    if (shedding && s.Health.empty()) continue;
    auto cron = ParseCron(s.Schedule->Cron);
    if (!cron) continue;
    absl::TimeZone zone = Location(&*s.Schedule);
    std::string via;
    base::Time due = base::kZeroTime;
    if (cron->Matches(t, zone)) {
      via = "schedule";
      due = Minute(t);
    } else {
      if (!may_catch_up || shedding) continue;
      auto it = last.find(s.ID);
      due = Missed(*cron, s, t, it == last.end() ? base::kZeroTime : it->second);
      if (due == base::kZeroTime) continue;
      o_.Logger->Info("saved search missed while the engine was not running it; running it once",
                      {{"id", s.ID}, {"due", base::FormatRFC3339(due)}});
      via = "catchup";
    }
    if (!start(s.ID)) {
      o_.Logger->Warn("saved search skipped: the previous run is still going", {{"id", s.ID}});
      continue;
    }
    jobs.push_back(job{.ctx = ctx, .hc = hc, .s = s, .via = via, .due = due, .runs = runs});
  }
  if (jobs.empty()) return;
  runs->left = static_cast<int>(jobs.size());
  {
    std::lock_guard lock(pool_mu_);
    startPool();
    for (auto& j : jobs) queue_.push_back(std::move(j));
  }
  pool_cv_.notify_all();
  std::unique_lock lock(runs->mu);
  runs->cv.wait(lock, [&] { return runs->left == 0; });
}

base::Result<saved::Run> Scheduler::RunNow(const base::Context& ctx, const Search& s, Actor actor) {
  if (!start(s.ID)) return base::Fail(kErrRunning);
  if (actor.Via.empty()) actor.Via = "manual";
  healthCache hc;
  saved::Run run = runOne(ctx, hc, base::kZeroTime, s, actor);
  finish(s.ID);
  return run;
}

std::map<std::string, State> Scheduler::States() {
  std::lock_guard lock(mu_);
  loadLocked();
  return states_;
}

bool Scheduler::Running(std::string_view id) {
  std::lock_guard lock(mu_);
  return running_.contains(id);
}

bool Scheduler::start(const std::string& id) {
  std::lock_guard lock(mu_);
  return running_.insert(id).second;
}

void Scheduler::finish(const std::string& id) {
  std::lock_guard lock(mu_);
  running_.erase(id);
}

base::Result<std::map<std::string, State>> ReadStates(state::Store& st) {
  auto log = ORV_TRY(ReadLog(st));
  std::map<std::string, State> out;
  auto v = state::ReadJSON(st, kStateDoc, &out);
  if (!v) return base::Fail(std::move(v).error());
  ApplyLog(log.data, out);
  return out;
}

void Scheduler::loadLocked() {
  state::Store& st = *o_.Store->State();
  if (loaded_) {
    // Another engine or a manual run elsewhere may have recorded since.
    auto lv = st.Stat(kRunLog);
    auto v = st.Stat(kStateDoc);
    if (!v || !lv || (*v == version_ && *lv == log_version_)) return;
    if (*v == version_) {
      // Only the log moved: with the state unchanged it has only grown, so
      // its runs, each applied once, are all that is new.
      if (auto l = ReadLog(st); l) {
        ApplyLog(l->data, states_);
        log_version_ = std::move(l->version);
        return;
      }
    }
  }
  readLog log;
  if (auto l = ReadLog(st); l) {
    log = std::move(*l);
  } else {
    o_.Logger->Warn("saved searches: the run log is unreadable", {{"err", l.error()}});
  }
  auto doc = st.Read(kStateDoc);
  StateMap fresh;
  std::string version;
  if (doc) {
    version = doc->version;
    auto decoded = Decode(doc->data);
    if (decoded) {
      fresh = std::move(*decoded);
    } else if (bad_version_ != version) {
      bad_version_ = version;
      o_.Logger->Warn("saved searches: the state file is unreadable; starting over", {{"err", decoded.error()}});
    }
  } else if (!doc.error().Is(state::kErrNoSuchDocument)) {
    o_.Logger->Warn("saved searches: the state file is unreadable; starting over", {{"err", doc.error()}});
  }
  ApplyLog(log.data, fresh);
  // Runs still going keep what they changed so far, and records waiting
  // for the next write theirs.
  unsavedInto(fresh);
  for (const auto& [id, changes] : pending_) {
    for (const auto& fn : changes) fn(fresh[id]);
  }
  states_ = std::move(fresh);
  version_ = std::move(version);
  log_version_ = std::move(log.version);
  loaded_ = true;
}

void Scheduler::mutate(const std::string& id, const change& fn) {
  std::lock_guard lock(mu_);
  loadLocked();
  fn(states_[id]);
  pending_[id].push_back(fn);
}

std::vector<Scheduler::change> Scheduler::recorded(const std::string& id, const saved::Run& run, bool* plain) {
  std::vector<change> changes;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    ApplyRun(states_[id], run);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      changes = std::move(it->second);
      pending_.erase(it);
    }
  }
  *plain = changes.empty();
  // Once: a failed append may have left the run's line, which the next
  // write reads.
  changes.push_back([run](State& st) { ApplyRunOnce(st, run); });
  return changes;
}

void Scheduler::keepFailed(const std::string& id, const std::vector<change>& changes, const base::Status& st) {
  if (st) return;
  o_.Logger->Error("saved searches: cannot write the state file", {{"err", st.error()}});
  // Kept in memory; the next record of this search writes them again.
  std::lock_guard lock(mu_);
  auto& keep = pending_[id];
  keep.insert(keep.begin(), changes.begin(), changes.end());
}

void Scheduler::record(const std::string& id, const saved::Run& run) {
  bool plain = false;
  std::vector<change> changes = recorded(id, run, &plain);
  keepFailed(id, changes, saveChanges(id, changes, plain ? std::optional(run) : std::nullopt));
}

struct Scheduler::unsaved {
  std::string id;
  std::vector<change> changes;
  // The run, when changes are its own and nothing else.
  std::optional<saved::Run> plain;
  std::optional<base::Status> outcome;
  // Set for a record whose run's worker went on: run by the writer.
  std::function<void()> then;

  void into(State& st) const {
    for (const auto& fn : changes) fn(st);
  }
};

void Scheduler::recordBeside(const std::string& id, const saved::Run& run, std::function<void()> then) {
  bool plain = false;
  auto changes = recorded(id, run, &plain);
  auto mine = std::make_shared<unsaved>(unsaved{.id = id,
                                                .changes = std::move(changes),
                                                .plain = plain ? std::optional(run) : std::nullopt,
                                                .then = std::move(then)});
  std::lock_guard lock(save_mu_);
  unsaved_.push_back(std::move(mine));
  // A write going takes it next; else the writer starts one now.
  if (!writing_) save_cv_.notify_all();
}

void Scheduler::writer() {
  std::unique_lock lock(save_mu_);
  for (;;) {
    save_cv_.wait(lock, [&] {
      return (save_stop_ && unsaved_.empty()) || (!writing_ && (!unsaved_.empty() || fold_due_));
    });
    if (unsaved_.empty() && save_stop_) return;
    // With nothing waiting, a write of the state alone, which takes the
    // log in.
    fold_due_ = false;
    writeWaiting(lock);
  }
}

void Scheduler::writeWaiting(std::unique_lock<std::mutex>& lock) {
  std::vector<std::shared_ptr<unsaved>> batch = std::move(unsaved_);
  unsaved_.clear();
  writing_ = true;
  lock.unlock();
  base::Status st = writeBatch(batch);
  lock.lock();
  writing_ = false;
  for (auto& u : batch) u->outcome = st;
  save_cv_.notify_all();
  lock.unlock();
  for (auto& u : batch) {
    if (!u->then) continue;
    keepFailed(u->id, u->changes, st);
    u->then();
  }
  lock.lock();
}

void Scheduler::unsavedInto(std::map<std::string, State>& states) {
  std::lock_guard lock(save_mu_);
  for (const auto& u : unsaved_) u->into(states[u->id]);
  for (const auto& u : appending_) u->into(states[u->id]);
}

base::Status Scheduler::saveChanges(const std::string& id, const std::vector<change>& changes,
                                    std::optional<saved::Run> plain) {
  auto mine = std::make_shared<unsaved>(unsaved{.id = id, .changes = changes, .plain = std::move(plain)});
  if (mine->plain && appendBeside(mine)) return base::kOk;
  std::unique_lock lock(save_mu_);
  unsaved_.push_back(mine);
  for (;;) {
    if (mine->outcome) return *mine->outcome;
    if (!writing_) {
      writeWaiting(lock);
      continue;
    }
    save_cv_.wait(lock);
  }
}

bool Scheduler::appendBeside(const std::shared_ptr<unsaved>& u) {
  {
    std::lock_guard lock(save_mu_);
    appending_.push_back(u);
  }
  bool added = appendBatch({u});
  std::lock_guard lock(save_mu_);
  std::erase(appending_, u);
  return added;
}

bool Scheduler::appendBatch(const std::vector<std::shared_ptr<unsaved>>& batch) {
  state::Store& st = *o_.Store->State();
  // Only once this engine has written the state: an unreadable one is
  // replaced first.
  if (batch.empty() || !wrote_state_ || !st.AppendsInPlace()) return false;
  std::string lines;
  for (const auto& u : batch) {
    if (!u->plain) return false;
    // Each line after a newline of its own: a line an engine killed while
    // adding it left without its end is ended here, and read as no run.
    lines.push_back('\n');
    json::AppendTo(&lines, loggedRun{.ID = u->id, .Run = *u->plain});
  }
  lines.push_back('\n');
  const size_t state_bytes = state_bytes_.load();
  if (log_bytes_.load() + lines.size() > std::max(kRunLogFold, state_bytes / 4)) return false;
  std::string previous;
  auto v = st.Append(kRunLog, lines, &previous);
  if (!v) {
    // The write takes in what the log holds and this batch.
    o_.Logger->Warn("saved searches: cannot add to the run log; writing the state file", {{"err", v.error()}});
    return false;
  }
  size_t logged = log_bytes_ += lines.size();
  {
    std::lock_guard lock(mu_);
    // A read of the state while the batch was being added may have missed
    // it: it was neither in the log read nor among the records waiting.
    for (const auto& u : batch) ApplyRunOnce(states_[u->id], *u->plain);
    // Lines another engine added since the last read are read with the
    // next; this engine's own carry the version on.
    own_appends_[previous] = *v;
    for (auto it = own_appends_.find(log_version_); it != own_appends_.end(); it = own_appends_.find(log_version_)) {
      log_version_ = it->second;
      own_appends_.erase(it);
    }
    if (own_appends_.size() > 64) own_appends_.clear();  // left behind by reads
  }
  if (logged > std::max(kRunLogFoldSoon, state_bytes / 16)) {
    std::lock_guard lock(save_mu_);
    fold_due_ = true;
    save_cv_.notify_all();
  }
  return true;
}

base::Status Scheduler::writeBatch(const std::vector<std::shared_ptr<unsaved>>& batch) {
  if (appendBatch(batch)) return base::kOk;
  state::Store& st = *o_.Store->State();
  std::optional<std::set<std::string>> known;
  {
    std::lock_guard lock(mu_);
    known = known_;
  }
  base::Error last;
  for (int i = 0; i < kWriteTries; ++i) {
    auto log = ReadLog(st);
    if (!log) return base::Fail(std::move(log).error());
    auto now = st.Stat(kStateDoc);
    if (!stored_known_ || !now || *now != stored_version_) {
      stored_known_ = false;
      auto doc = st.Read(kStateDoc);
      stored_.clear();
      stored_version_.clear();
      if (doc) {
        stored_version_ = doc->version;
        if (auto d = Decode(doc->data); d) stored_ = std::move(*d);  // unreadable: replaced
      } else if (!doc.error().Is(state::kErrNoSuchDocument)) {
        return base::Fail(std::move(doc).error());
      }
    }
    // Changed in place: any failure below reads the document again.
    stored_known_ = false;
    ApplyLog(log->data, stored_);
    for (const auto& u : batch) u->into(stored_[u->id]);
    if (known) {
      std::set<std::string> ids;
      for (const auto& u : batch) ids.insert(u->id);
      for (auto it = stored_.begin(); it != stored_.end();) {
        it = known->contains(it->first) || ids.contains(it->first) ? std::next(it) : stored_.erase(it);
      }
    }
    auto data = state::Marshal(stored_);
    if (!data) return base::Fail(std::move(data).error());
    auto v = st.Write(kStateDoc, *data, stored_version_);
    if (v) {
      state_bytes_ = data->size();
      stored_version_ = *v;
      stored_known_ = true;
      wrote_state_ = true;
      // Taken in: the log goes unless an append came since (here or from
      // another engine); then its lines stay, and those already here are
      // not applied twice.
      bool emptied = log->version.empty() || st.Remove(kRunLog, log->version);
      log_bytes_ = emptied ? 0 : log->data.size();
      std::lock_guard lock(mu_);
      StateMap fresh = stored_;
      unsavedInto(fresh);
      for (const auto& [other, pend] : pending_) {
        for (const auto& fn : pend) fn(fresh[other]);
      }
      states_ = std::move(fresh);
      version_ = *v;
      log_version_ = emptied ? std::string() : log->version;
      own_appends_.clear();
      loaded_ = true;
      return base::kOk;
    }
    if (!v.error().Is(state::kErrDocumentChanged)) return base::Fail(std::move(v).error());
    last = v.error();
  }
  return base::Fail(last);
}

base::Time Missed(const Cron& c, const Search& s, base::Time now, base::Time last) {
  base::Time horizon = now - kCatchUpHorizon;
  base::Time bound = last > horizon ? last : horizon;
  if (s.UpdatedAt > bound) bound = s.UpdatedAt;
  absl::TimeZone zone = s.Schedule ? Location(&*s.Schedule) : absl::UTCTimeZone();
  return c.Prev(now, bound, zone);
}

}  // namespace orvanel::saved
