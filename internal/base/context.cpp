#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace orvanel::base {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // the earliest of its own and the parent's
  bool internal = false;                      // inherited from the parent
  // Background's: it never ends, so nothing registers with it or takes its
  // lock. Every context's Done() reaches it, and a process forked while a
  // thread held that lock (tests fork their children) waited for ever.
  bool never = false;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> cancelled = false;             // set under mu, read without it
  std::optional<Error> cause;                      // guarded by mu; set with cancelled
  std::list<std::function<void()>> callbacks;      // guarded by mu
  std::shared_ptr<void> parent_hook;               // unregisters from the parent
  std::optional<std::stop_callback<std::function<void()>>> stop_hook;

  void Cancel(std::optional<Error> why = std::nullopt) {
    std::list<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cause = std::move(why);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& f : fns) f();
  }

  bool Cancelled() const { return cancelled.load(std::memory_order_acquire); }

  std::optional<Error> Cause() {
    std::lock_guard lock(mu);
    return cause;
  }
};

namespace {

std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = parent->deadline;
  s->internal = parent->internal;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  if (parent->never) return s;
  std::weak_ptr<Context::State> weak = s;
  Context::State* up = parent.get();  // outlives the callback: it runs inside up's Cancel
  auto fn = [weak, up] {
    if (auto c = weak.lock()) c->Cancel(up->Cause());
  };
  bool already = false;
  {
    std::lock_guard lock(parent->mu);
    if (parent->cancelled) {
      already = true;
    } else {
      auto it = parent->callbacks.insert(parent->callbacks.end(), fn);
      std::weak_ptr<Context::State> wp = parent;
      s->parent_hook = std::shared_ptr<void>(nullptr, [wp, it](void*) {
        if (auto p = wp.lock()) {
          std::lock_guard lock(p->mu);
          if (!p->cancelled) p->callbacks.erase(it);
        }
      });
    }
  }
  if (already) s->Cancel(parent->Cause());
  return s;
}

}  // namespace

Context Context::Background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(root);
}

Context Context::FromStopToken(std::stop_token token) {
  auto s = std::make_shared<State>();
  State* raw = s.get();
  s->stop_hook.emplace(std::move(token), std::function<void()>([raw] { raw->Cancel(); }));
  return Context(s);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto s = Child(s_, std::nullopt);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->Cancel();
          }};
}

std::pair<Context, Context::CancelCauseFunc> Context::WithCancelCause() const {
  auto s = Child(s_, std::nullopt);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak](Error cause) {
            if (auto c = weak.lock()) c->Cancel(std::move(cause));
          }};
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

Context Context::WithDeadline(Clock::time_point t) const { return Context(Child(s_, t)); }

Context Context::WithInternal() const {
  auto s = Child(s_, std::nullopt);
  s->internal = true;
  return Context(s);
}

bool Context::Internal() const { return s_->internal; }

bool Context::Done() const {
  if (s_->deadline && Clock::now() >= *s_->deadline) return true;
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->Cancelled()) return true;
  }
  return false;
}

Error Context::Err() const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->Cancelled()) return Error(kCanceled);
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error(kDeadlineExceeded);
  return Error();
}

Error Context::Cause() const {
  for (State* s = s_.get(); s; s = s->parent.get()) {
    if (s->Cancelled()) {
      auto why = s->Cause();
      return why ? *why : Error(kCanceled);
    }
  }
  if (s_->deadline && Clock::now() >= *s_->deadline) return Error(kDeadlineExceeded);
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!s_->deadline) return std::nullopt;
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  bool capped = false;
  if (s_->deadline && *s_->deadline < until) {
    until = *s_->deadline;
    capped = true;
  }
  if (s_->never) {
    std::this_thread::sleep_until(until);
    return !capped;
  }
  std::unique_lock lock(s_->mu);
  bool ended = s_->cv.wait_until(lock, until, [&] { return s_->cancelled.load(); });
  if (ended) return false;
  lock.unlock();
  return !capped && !Done();
}

namespace {

// Registers fn with target; runs it at once when target has already ended
// (and says so in *ran). The handle's stored pointer is null either way.
std::shared_ptr<void> Hook(const std::shared_ptr<Context::State>& target, std::function<void()> fn,
                           bool* ran = nullptr) {
  if (ran) *ran = false;
  if (target->never) return nullptr;
  bool run_now = false;
  std::shared_ptr<void> hook;
  {
    std::lock_guard lock(target->mu);
    if (target->cancelled) {
      run_now = true;
    } else {
      auto it = target->callbacks.insert(target->callbacks.end(), std::move(fn));
      std::weak_ptr<Context::State> wp = target;
      hook = std::shared_ptr<void>(nullptr, [wp, it, target](void*) {
        if (auto p = wp.lock()) {
          std::lock_guard lock(p->mu);
          if (!p->cancelled) p->callbacks.erase(it);
        }
      });
    }
  }
  if (ran) *ran = run_now;
  if (run_now) {
    fn();
    return nullptr;
  }
  return hook;
}

}  // namespace

std::shared_ptr<void> Context::OnCancel(std::function<void()> fn) const { return Hook(s_, std::move(fn)); }

std::shared_ptr<void> Context::OnDone(std::function<void()> fn) const {
  // Deadlines are not timers: a watcher thread would be costly, so a deadline
  // is noticed by Done() and by SleepFor; callbacks fire on cancellation, and
  // for a deadline through a child that a small timer thread cancels.
  if (!s_->deadline) return Hook(s_, std::move(fn));
  std::shared_ptr<State> target = Child(s_, std::nullopt);
  auto deadline = *s_->deadline;
  std::weak_ptr<State> weak = target;
  std::jthread timer([weak, deadline](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (!cv.wait_until(lock, st, deadline, [] { return false; }) && !st.stop_requested()) {
      if (auto c = weak.lock()) c->Cancel();
    }
  });
  bool ran = false;
  std::shared_ptr<void> hook = Hook(target, std::move(fn), &ran);
  if (ran) return nullptr;  // ended already; the timer stops and joins here
  auto t = std::make_shared<std::jthread>(std::move(timer));
  return std::shared_ptr<void>(nullptr, [hook, t](void*) mutable {
    hook.reset();
    t->request_stop();
    // jthread joins on destruction
  });
}

}  // namespace orvanel::base
