// Serving a benchmark's engine until the shell that started it sends SIGINT
// or SIGTERM.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/server/server.h"

namespace orvanel::bench {

// 0 once a signal ends the server; 1 with the error printed when it fails.
// The signals are blocked before the server starts its threads, so only the
// waiter takes them.
inline int ServeUntilSignal(server::Server& srv, const std::string& addr) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread waiter([&set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  });
  auto served = srv.ListenAndServe(ctx, addr, "", "");
  // A server that failed on its own leaves the waiter waiting: wake it.
  if (!served) pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  if (!served) {
    std::fprintf(stderr, "%s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvanel::bench
