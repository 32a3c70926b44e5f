// The engine's asynchronous search jobs, held in memory: queued, started when
// the search limiter grants a slot, run by the engine's run function, kept
// after they finish until their time to live runs out. Requests and results
// are opaque values; the manager knows nothing of HTTP or ClickHouse.
//
//   jobs::Config c;
//   c.Limiter = limiter;
//   c.Run = [](const base::Context& ctx, const jobs::Job& j) -> base::Result<std::any> { ... };
//   auto m = jobs::New(std::move(c));
//   auto job = m->Submit(query, std::any(req), std::chrono::minutes(10), owner);
//   auto snap = m->Wait(ctx, (*job)->ID);
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/limits/limiter.h"

namespace orvanel::jobs {

// The default cancel cause; the engine sets its search runner's own.
inline constexpr base::Kind kErrJobCancelled{"job_cancelled", "job cancelled"};
inline constexpr base::Kind kErrFull{"jobs_full", "too many search jobs", base::Category::kBusy};

using State = std::string;
inline const State kQueued = "queued";
inline const State kRunning = "running";
inline const State kDone = "done";
inline const State kFailed = "failed";
inline const State kCancelled = "cancelled";
// True for "done", "failed" and "cancelled".
bool Finished(const State& s);

struct Owner {
  std::string User;
  bool Admin = false;
  std::string Via;
  std::string IP;
  std::string RequestID;
  bool System = false;   // the engine's own; never reused
  int64_t JobsCap = 0;   // 0 or less: the manager's PerUser
  int64_t SearchCap = 0;  // handed to the limiter; 0: its default
  std::vector<std::string> Indexes;  // the token's index list
  // Never written to the kept results (a saved search's run, which deletes
  // its job as soon as it has the answer).
  bool Unkept = false;
};

// Raised once; awaitable with a deadline.
class Signal {
 public:
  // False when the context ended first.
  bool Wait(const base::Context& ctx) const;
  bool Raised() const;
  void Raise();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

// A copy of a job; Request and Result are shared and must not be changed.
struct Snapshot {
  std::string ID;
  jobs::Owner Owner;
  std::string Query;
  std::shared_ptr<const std::any> Request;
  std::chrono::nanoseconds TTL{0};
  jobs::State State;
  base::Time Created = base::kZeroTime, Started = base::kZeroTime, Finished = base::kZeroTime,
             Expires = base::kZeroTime;
  int64_t QueueAhead = 0;
  std::shared_ptr<const std::any> Result;
  std::optional<base::Error> Err;

  // The request as a T, or null.
  template <typename T>
  const T* RequestAs() const {
    return Request ? std::any_cast<T>(Request.get()) : nullptr;
  }
  template <typename T>
  const T* ResultAs() const {
    return Result ? std::any_cast<T>(Result.get()) : nullptr;
  }
};

class Manager;

class Job {
 public:
  const std::string ID;
  const jobs::Owner Owner;
  const std::string Query;
  const std::shared_ptr<const std::any> Request;
  const std::chrono::nanoseconds TTL;

  std::shared_ptr<const Signal> Done() const { return done_; }

  Job(std::string id, jobs::Owner owner, std::string query, std::shared_ptr<const std::any> request,
      std::chrono::nanoseconds ttl)
      : ID(std::move(id)), Owner(std::move(owner)), Query(std::move(query)), Request(std::move(request)), TTL(ttl) {}

 private:
  friend class Manager;
  Snapshot snapshot() const;
  Snapshot snapshotLocked() const;

  mutable std::mutex mu_;
  State state_;                                      // guarded by mu_
  base::Time created_ = base::kZeroTime;             // guarded by mu_
  base::Time started_ = base::kZeroTime;             // guarded by mu_
  base::Time finished_ = base::kZeroTime;            // guarded by mu_
  base::Time expires_ = base::kZeroTime;             // guarded by mu_
  std::shared_ptr<const std::any> result_;           // guarded by mu_
  std::optional<base::Error> err_;                   // guarded by mu_
  base::Context::CancelCauseFunc cancel_;            // guarded by mu_
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  bool cancelled_ = false;                           // guarded by mu_
};

using RunFunc = std::function<base::Result<std::any>(const base::Context& ctx, const Job& job)>;

struct Config {
  std::shared_ptr<limits::Limiter> Limiter;
  RunFunc Run;
  const base::Kind* Cancelled = nullptr;      // null: kErrJobCancelled
  std::chrono::nanoseconds Timeout{0};        // 0: the default limits' engine time-out
  std::chrono::nanoseconds DefaultTTL{0};     // 0: 10 minutes
  std::chrono::nanoseconds MaxTTL{0};         // 0: 1 hour
  int64_t PerUser = 0;                        // 0: 50
  int64_t Total = 0;                          // 0: 1000
  std::function<base::Time()> Now;            // empty: the system clock
  std::function<void(const Snapshot&)> Finished;  // called on a thread of its own
};

// Submit's refusal, attached to the error (kind kErrFull).
struct FullError : base::Detail {
  std::string Scope;  // "user" or "global"
  std::string User;
  int64_t Held = 0;
  int64_t Cap = 0;
};

struct Status {
  int64_t Queued = 0, Running = 0, Kept = 0;
};
ORV_JSON(Status, F("queued", &Status::Queued), F("running", &Status::Running), F("kept", &Status::Kept))

class Manager {
 public:
  explicit Manager(Config cfg);
  // Cancels what is left and joins every thread it started.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  const Config& cfg() const { return cfg_; }
  std::chrono::nanoseconds TTL(std::chrono::nanoseconds ttl) const;

  base::Result<std::shared_ptr<Job>> Submit(std::string query, std::any request, std::chrono::nanoseconds ttl,
                                            Owner owner);
  std::pair<Snapshot, bool> Reuse(std::chrono::nanoseconds max_age, const std::function<bool(const std::any&)>& match,
                                  const Owner& owner);
  bool Replace(const std::string& id, std::any result);
  std::pair<Snapshot, bool> Get(const std::string& id);
  std::vector<Snapshot> List(const std::string& user);
  std::pair<Snapshot, bool> Cancel(const std::string& id);
  std::pair<Snapshot, bool> Delete(const std::string& id);
  std::pair<Snapshot, bool> Wait(const base::Context& ctx, const std::string& id);
  // Cancels every held job and waits up to d for the running ones. Sets no
  // closed state: later submissions are accepted.
  void Close(std::chrono::nanoseconds d);
  jobs::Status Status();

 private:
  base::Time now() const;
  base::Error cancelCause() const;
  std::string newID() const;
  base::Status makeRoomLocked(const std::string& user, int64_t cap);
  bool dropOldestFinishedLocked(const std::string& user);
  void reapLocked();
  void removeLocked(const std::string& id);
  void dispatchLocked();
  void run(std::shared_ptr<Job> job, base::Context ctx, std::shared_ptr<limits::Slot> slot);
  int64_t aheadLocked(const std::string& id) const;
  // Runs fn on a thread that the destructor joins: an idle one, else a new one.
  void spawn(std::function<void()> fn);

  Config cfg_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mu_
  std::vector<std::shared_ptr<Job>> order_;           // guarded by mu_
  bool waiting_ = false;                              // guarded by mu_

  // Ends the waiting thread at destruction.
  base::Context life_ = base::Context::Background();
  base::Context::CancelFunc end_life_;

  std::mutex threads_mu_;
  std::list<std::thread> threads_;                // guarded by threads_mu_
  std::vector<std::thread::id> exited_;           // guarded by threads_mu_
  std::deque<std::function<void()>> tasks_;       // guarded by threads_mu_: for idle threads
  int64_t idle_ = 0;                              // guarded by threads_mu_: idle threads less tasks_
  bool closing_ = false;                          // guarded by threads_mu_
  std::condition_variable threads_cv_;
  // How long a thread whose task ended waits for another before leaving.
  static constexpr std::chrono::seconds kIdleThread{30};
};

std::shared_ptr<Manager> New(Config cfg);

}  // namespace orvanel::jobs
