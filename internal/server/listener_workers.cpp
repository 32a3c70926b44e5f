// The worker pool the handlers run on, and LongWait, which lends a waiting
// handler's worker to the others.
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/server/listener_internal.h"

namespace orvanel::server {

namespace {

thread_local WorkerPool* current_pool = nullptr;

}  // namespace

constinit thread_local const base::Context::CancelCauseFunc* current_cancel = nullptr;

WorkerPool::WorkerPool(size_t n) : n_(n) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < n; ++i) StartLocked();
}

void WorkerPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  // A wait beginning while this runs starts no thread (Park refuses once
  // stopped), so the rounds end.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
}

bool WorkerPool::Park() {
  std::lock_guard lock(mu_);
  if (stopped_ || parked_ >= kMaxSpare) return false;
  ++parked_;
  // The pool keeps n threads free for other requests.
  if (threads_.size() - parked_ - retiring_ < n_) StartLocked();
  return true;
}

uint64_t WorkerPool::Remember(base::Context::CancelCauseFunc cancel) {
  std::optional<base::Error> late;
  {
    std::lock_guard lock(mu_);
    if (!waits_cause_) {
      waits_[++next_wait_] = std::move(cancel);
      return next_wait_;
    }
    late = waits_cause_;
  }
  // Begun after CancelWaits: cancelled at once.
  cancel(*late);
  return 0;
}

void WorkerPool::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  waits_.erase(id);
}

void WorkerPool::CancelWaits(const base::Error& cause) {
  std::vector<base::Context::CancelCauseFunc> fns;
  {
    std::lock_guard lock(mu_);
    waits_cause_ = cause;
    for (const auto& [id, fn] : waits_) fns.push_back(fn);
  }
  for (auto& fn : fns) fn(cause);
}

void WorkerPool::Unpark() {
  {
    std::lock_guard lock(mu_);
    --parked_;
    if (stopped_ || threads_.size() - parked_ - retiring_ <= n_) return;
    ++retiring_;
  }
  cv_.notify_one();
}

void WorkerPool::StartLocked() {
  for (auto& t : ended_) t.join();
  ended_.clear();
  threads_.emplace_back([this] { Loop(); });
}

void WorkerPool::Loop() {
  current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || retiring_ > 0 || !jobs_.empty(); });
      if (retiring_ > 0 && !stopped_) {
        // A surplus thread leaves; the next start or Stop joins it.
        --retiring_;
        auto me = std::this_thread::get_id();
        for (auto it = threads_.begin(); it != threads_.end(); ++it) {
          if (it->get_id() != me) continue;
          ended_.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
        return;
      }
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void LongWait(const std::function<void()>& fn) {
  WorkerPool* pool = current_pool;
  if (!pool) {
    fn();
    return;
  }
  // Once the server stops, a wait this long is not waited for: its request
  // is cancelled (remembered even when no spare thread was free).
  struct forget {
    WorkerPool* pool;
    uint64_t id;
    ~forget() {
      if (id) pool->Forget(id);
    }
  } remembered{pool, current_cancel && *current_cancel ? pool->Remember(*current_cancel) : 0};
  if (!pool->Park()) {
    fn();
    return;
  }
  struct unpark {
    WorkerPool* pool;
    ~unpark() { pool->Unpark(); }
  } guard{pool};
  fn();
}

}  // namespace orvanel::server
