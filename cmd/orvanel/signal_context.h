// A context that ends on an interrupt or a termination signal, for commands
// whose work stops cleanly on Ctrl-C.
//
//   signalContext sig;
//   run(sig.ctx());
//
// A command whose stop runs clean-up of its own (an undo) gives that clean-up
// the second context, which only a second signal ends:
//
//   signalContext sig({SIGINT, SIGTERM, SIGHUP});
//   runUndoable(sig.ctx(), sig.second());
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <thread>

#include "internal/base/context.h"

namespace orvanel::cmd {

// The signals are blocked before any thread starts and taken by a watcher of
// its own, which keeps watching after the first: the first ends ctx(), the
// second ends second(); later ones are taken and do nothing.
class signalContext {
 public:
  signalContext(std::initializer_list<int> signals = {SIGINT, SIGTERM}) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    auto [second, cancelSecond] = base::Context::Background().WithCancel();
    ctx_.emplace(ctx);
    second_.emplace(second);
    watcher_ = std::jthread([this, set, cancel, cancelSecond](std::stop_token st) {
      const timespec tick{0, 100000000};
      while (!st.stop_requested()) {
        if (::sigtimedwait(&set, nullptr, &tick) <= 0) continue;
        const int n = ++taken_;
        if (n == 1) cancel();
        if (n == 2) cancelSecond();
      }
    });
  }
  ~signalContext() {
    watcher_.request_stop();
    watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  signalContext(const signalContext&) = delete;
  signalContext& operator=(const signalContext&) = delete;

  // Ends on the first signal.
  const base::Context& ctx() const { return *ctx_; }
  // Ends on the second signal only.
  const base::Context& second() const { return *second_; }
  // How many signals were taken.
  int taken() const { return taken_.load(); }

 private:
  sigset_t old_;
  std::optional<base::Context> ctx_;
  std::optional<base::Context> second_;
  std::atomic<int> taken_{0};
  std::jthread watcher_;
};

}  // namespace orvanel::cmd
