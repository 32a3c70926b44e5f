// A context that ends on an interrupt or a termination signal, for commands
// whose work stops cleanly on Ctrl-C.
//
//   signalContext sig;
//   run(sig.ctx());
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>
#include <optional>
#include <thread>

#include "internal/base/context.h"

namespace orvanel::cmd {

// A context that ends on an interrupt or a termination signal. The signals
// are blocked before any thread starts and taken by a watcher of their own.
class signalContext {
 public:
  signalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_.emplace(ctx);
    watcher_ = std::jthread([set, cancel](std::stop_token st) {
      const timespec tick{0, 100000000};
      while (!st.stop_requested()) {
        if (::sigtimedwait(&set, nullptr, &tick) > 0) {
          cancel();
          return;
        }
      }
    });
  }
  ~signalContext() {
    watcher_.request_stop();
    watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const base::Context& ctx() const { return *ctx_; }

 private:
  sigset_t old_;
  std::optional<base::Context> ctx_;
  std::jthread watcher_;
};

}  // namespace orvanel::cmd
