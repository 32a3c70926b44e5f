// The alert scheduler: runs the saved searches on their schedules, one run
// per search at a time, four at once (on four parked workers that each take
// the next due search themselves), and keeps each search's run state in
// "saved-state.json", with the runs recorded since its last write in the run
// log beside it where the store appends in place.
//
//   auto sched = saved::New({.Store = store, .Runner = runner, .Mail = mail});
//   loops.Start("scheduler", [sched](const base::Context& ctx) { sched->Run(ctx); });
//   auto run = sched->RunNow(ctx, search, {.User = "ann", .Via = "manual"});
//
// The loop ticks every whole minute whether or not the runs of earlier ticks
// have ended; a search still running when it is due again is skipped for
// that minute. Every record applies only its own run's effect to the stored
// state, on the version it read, so two engines recording at once keep both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/saved/cron.h"
#include "internal/saved/model.h"
#include "internal/saved/records.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::state {
class Store;
}

namespace orvanel::saved {

class Store;
struct sendBook;
struct send;
struct ActionPreview;
struct SendPreview;
struct Group;

inline constexpr base::Kind kErrRunning{"running", "the saved search is running now; wait for it to finish",
                                        base::Category::kConflict};
// How far back a missed due minute is still caught up.
inline constexpr absl::Duration kCatchUpHorizon = absl::Hours(744);
inline constexpr int kMaxGroupsPerRun = 20;
inline constexpr size_t kMaxGroupTimes = 1000;

struct Options {
  std::shared_ptr<saved::Store> Store;
  std::shared_ptr<saved::Runner> Runner;
  // Also a CcMailer when it sends copies; absent: mail actions fail.
  std::shared_ptr<Mailer> Mail;
  std::shared_ptr<logx::Logger> Logger;
  std::string Hostname;
  std::function<std::string()> BaseURL;
  int Concurrency = 0;                         // <= 0: 4
  absl::Duration RunTimeout = absl::ZeroDuration();  // <= 0: 15 minutes
  std::function<base::Time()> Now;
  // Waits until the clock reaches t; false when ctx ended first. The default
  // sleeps on the context; tests drive a fake clock through it.
  std::function<bool(const base::Context& ctx, base::Time t)> WaitUntil;
  // Empty: this engine always leads.
  std::function<bool()> Leader;
  // Also a LimitSink when it files limit notices.
  std::shared_ptr<saved::Sink> Sink;
  std::shared_ptr<saved::Notifier> Notifier;
  // Empty: never shedding.
  std::function<bool()> Paused;
};

// The health report of one tick, asked at most once.
class healthCache {
 public:
  HealthReport report(const base::Context& ctx, Runner& r);

 private:
  std::once_flag once_;
  HealthReport rep_;
};

class Scheduler {
 public:
  explicit Scheduler(Options o);
  ~Scheduler();

  // Ticks at every whole minute until ctx ends; then waits for the ticks
  // still going.
  void Run(const base::Context& ctx);
  // Runs what is due in minute t; returns when its own runs have ended.
  void Tick(const base::Context& ctx, base::Time t);
  // A run at once, on the caller's thread; kErrRunning when one is going.
  base::Result<saved::Run> RunNow(const base::Context& ctx, const Search& s, Actor actor);
  std::map<std::string, State> States();
  bool Running(std::string_view id);

  const Options& options() const { return o_; }

  // One run, recorded; exposed for the preview and the tests.
  saved::Run runOne(const base::Context& ctx, healthCache& hc, base::Time due, const Search& s, const Actor& actor);

  // The pieces of a run the preview shares.
  base::Result<Result> healthResult(const base::Context& ctx, healthCache& hc, const Search& s, std::string* msg);
  std::vector<ItemRef> itemLinks(std::vector<ItemRef> refs) const;
  std::string baseURL() const;
  std::vector<ActionResult> fire(const base::Context& ctx, const Group* g, const std::vector<ItemRef>& refs,
                                 const std::optional<Held>& hold, sendBook& book, const Search& s,
                                 const saved::Run& run, const Result& r);
  Payload payload(const Group* g, const std::vector<ItemRef>& refs, const Search& s, const saved::Run& run,
                  const Result& r) const;
  // What each action would send over r; nothing is sent, recorded or
  // committed.
  std::vector<ActionPreview> Preview(const std::vector<ItemRef>& items, const Search& s, const Result& r);
  SendPreview previewSend(const Search& s, const Action& a, const send& sd) const;
  std::string Page(const Search& s) const;
  std::string Link(const Search& s) const;
  Firing Sample(const Search& s, const std::vector<ItemRef>& refs, const Result& r) const;

 private:
  struct attachmentCache;
  using change = std::function<void(State&)>;

  bool start(const std::string& id);
  void finish(const std::string& id);
  // With mu_ held: the states as stored, read again when the document moved.
  void loadLocked();
  // Applies fn to the search's state in memory and keeps it for the record,
  // which applies the same change to the stored state.
  void mutate(const std::string& id, const change& fn);
  void record(const std::string& id, const saved::Run& run);
  // Records the run in memory and queues its write, which starts at once
  // (beside the caller, which goes on); then runs after the write.
  void recordBeside(const std::string& id, const saved::Run& run, std::function<void()> then);
  // With the run applied in memory: the changes its write stores. *plain
  // tells whether they are the run's own and nothing else (the log may take
  // it).
  std::vector<change> recorded(const std::string& id, const saved::Run& run, bool* plain);
  // A failed write's changes are kept for the search's next record.
  void keepFailed(const std::string& id, const std::vector<change>& changes, const base::Status& st);
  base::Status saveChanges(const std::string& id, const std::vector<change>& changes,
                           std::optional<saved::Run> plain);
  struct unsaved;
  // With save_mu_ held (through lock) and no write going: writes the records
  // waiting, then runs the callbacks of those recorded beside their run.
  void writeWaiting(std::unique_lock<std::mutex>& lock);
  base::Status writeBatch(const std::vector<std::shared_ptr<unsaved>>& batch);
  // The batch's runs added to kRunLog, when the store appends in place, each
  // record is its run alone and the log is short; false: write the state.
  bool appendBatch(const std::vector<std::shared_ptr<unsaved>>& batch);
  // A record of the run alone added to the log at once, beside any write
  // going, so that the last runs of a tick wait for no write before theirs.
  bool appendBeside(const std::shared_ptr<unsaved>& u);
  // The writes of records whose run's worker went on to the next search.
  void writer();
  // With mu_ held: applies the records waiting for the next write.
  void unsavedInto(std::map<std::string, State>& states);
  bool throttled(base::Time now, const Search& s);
  std::optional<Held> takeHold(const std::string& id, const std::string& key, const std::vector<Row>& rows,
                               base::Time now);
  int64_t addHold(const std::string& id, const std::string& key, const std::vector<Row>& rows, int64_t count,
                  base::Time now);
  void fireGroups(const base::Context& ctx, saved::Run& run, base::Time now, sendBook& book, const Search& s,
                  const Result& r, const std::vector<ItemRef>& refs);
  base::Result<Result> search(const base::Context& ctx, const Search& s, const Actor& actor);
  std::string deliver(const base::Context& ctx, const std::vector<ItemRef>& refs, attachmentCache& cache,
                      const Search& s, const Action& a, const saved::Run& run, const Result& r, const struct send& sd,
                      std::optional<base::Error>* err);
  // A tick's runs not yet recorded; the tick returns when none is left.
  struct tickRuns {
    std::mutex mu;
    std::condition_variable cv;
    int left = 0;  // guarded by mu

    void one() {
      std::lock_guard lock(mu);
      if (--left == 0) cv.notify_all();
    }
  };
  // A tick's due run, waiting for a worker.
  struct job {
    base::Context ctx;
    std::shared_ptr<healthCache> hc;
    Search s;
    std::string via;
    base::Time due;
    std::shared_ptr<tickRuns> runs;
  };
  struct watch;
  // With pool_mu_ held: the workers, the writer and the watchdog, once.
  void startPool();
  void worker();
  // False when given up on (see watch): the thread then leaves.
  bool runJob(job& j);
  // Records a worker's run: beside it when another due run waits for it.
  void recordJob(const job& j, const saved::Run& run);
  // One run, not yet recorded: its search on this thread under the watchdog
  // for a worker's job (nullopt when given up on), else on a thread of its
  // own.
  std::optional<saved::Run> perform(const base::Context& ctx, healthCache& hc, base::Time due, const Search& s,
                                    const Actor& actor, const job* here);
  saved::Run afterSearch(const base::Context& ctx, base::Time start, saved::Run run, const Search& s,
                         base::Result<Result> got, const Actor& actor);
  std::optional<base::Result<Result>> searchHere(const std::shared_ptr<watch>& w);
  void watchdog();

  Options o_;

  std::mutex mu_;
  std::set<std::string, std::less<>> running_;          // guarded by mu_
  std::map<std::string, State> states_;                 // guarded by mu_
  std::map<std::string, std::vector<change>> pending_;  // guarded by mu_: changes not yet stored, per search
  std::optional<std::set<std::string>> known_;          // guarded by mu_: the ids the last tick listed
  std::string version_;                                 // guarded by mu_: of the document states_ holds
  std::string log_version_;                             // guarded by mu_: of the kRunLog states_ holds
  // This engine's appends whose runs states_ holds: the version each added
  // to, and the one it gave, so that appends ending out of order still
  // carry log_version_ forward without a read.
  std::map<std::string, std::string> own_appends_;     // guarded by mu_
  std::string bad_version_;                             // guarded by mu_: an unreadable document, logged once
  bool loaded_ = false;                                 // guarded by mu_
  base::Time last_tick_ = base::kZeroTime;              // guarded by mu_
  bool caught_up_ = false;                              // guarded by mu_

  // Records that end while a write is going are stored by the next write,
  // all in one: a tick of many due searches writes the document a few times,
  // not once per search. The write happens under save_mu_, not mu_.
  std::mutex save_mu_;
  std::condition_variable save_cv_;
  std::vector<std::shared_ptr<unsaved>> unsaved_;  // guarded by save_mu_: waiting for the next write
  bool writing_ = false;                           // guarded by save_mu_
  // The document as the last write left it (or its read while writing), so
  // that a write finding it unchanged neither reads nor decodes it again.
  // Only the writer touches them.
  std::map<std::string, State> stored_;
  std::string stored_version_;
  bool stored_known_ = false;
  // A write of the state has succeeded since the start, so appends need no
  // unreadable state replaced first.
  std::atomic<bool> wrote_state_{false};
  std::atomic<size_t> log_bytes_{0};    // of kRunLog, as far as this engine wrote or read it
  std::atomic<size_t> state_bytes_{0};  // of the state as this engine last wrote it
  // Records being added to the log beside the writes; read with unsaved_.
  std::vector<std::shared_ptr<unsaved>> appending_;  // guarded by save_mu_
  bool fold_due_ = false;  // guarded by save_mu_: the writer takes the log in when idle

  bool save_stop_ = false;  // guarded by save_mu_

  // The due runs of every tick wait here for one of the Concurrency workers:
  // a worker ends its run and takes the next itself, with no thread started
  // and no hand-over between the two.
  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<job> queue_;  // guarded by pool_mu_
  bool stopping_ = false;  // guarded by pool_mu_
  std::vector<std::thread> workers_;  // guarded by pool_mu_
  std::thread writer_;

  // The workers' runs whose runner is searching.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::vector<std::shared_ptr<watch>> watches_;               // guarded by watch_mu_
  std::optional<std::chrono::steady_clock::time_point> watch_next_;  // guarded by watch_mu_: the watchdog's wake
  bool watch_stop_ = false;                                   // guarded by watch_mu_
  std::thread watchdog_;
};

std::shared_ptr<Scheduler> New(Options o);

// The run states as stored; a missing document is an empty map.
base::Result<std::map<std::string, State>> ReadStates(state::Store& st);
// The latest due minute after the search's last time, its last change and
// the horizon, and before now's minute; the zero time when there is none.
base::Time Missed(const Cron& c, const Search& s, base::Time now, base::Time last);

// Entity groups of a grouped alert.
struct Group {
  std::map<std::string, std::string> Values;
  std::string Key;
  std::string Label;
  std::vector<Row> Rows;
  std::vector<uint32_t> At;  // where each of Rows stands among the rows grouped
};
std::vector<Group> GroupRows(const std::vector<Row>& rows, const std::vector<std::string>& fields);
void pruneGroups(std::map<std::string, base::ParsedTime>& groups, base::Time now, absl::Duration window);
std::vector<ItemRef> refsFor(const std::vector<ItemRef>& refs, const Group* g);
bool holds(const Search& s, const Result& r);
std::string message(const Search& s, const Result& r);
Search at(base::Time due, const Search& s);
// The firing with the action's own message.
Firing WithMessage(const Action& a, Firing f);
json::Value webhookBody(const std::optional<std::map<std::string, json::Value>>& fields, const Payload& p);
json::Value sentDetails(const std::vector<ActionResult>& results);
std::string clipText(std::string_view s, size_t max);

}  // namespace orvanel::saved
