// For tests: the root helper daemon with the ops action over a runner,
// serving a socket from a thread until the object goes. Several may serve at
// once in one process (one per engine of a cluster test), each answering
// with its own runner.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/helper/helperd.h"
#include "internal/logx/logx.h"
#include "internal/ops/client.h"
#include "internal/ops/run/runner.h"
#include "internal/testutil/deadline.h"

namespace orvanel::ops::testing {

// Lives as long as the process: actions may still log after a daemon ended.
inline const logx::Logger& helperLog() {
  static auto sink = std::make_shared<logx::MemorySink>();
  static logx::Logger log(sink, false, logx::Level::kDebug);
  return log;
}

// The helper's action registry is one per process, so the one "ops" action
// finds each daemon's runner by the logger that daemon hands it.
struct helperRunners {
  std::mutex mu;
  std::map<const logx::Logger*, helper::HelperActionFunc> by_log;  // guarded by mu
  std::vector<std::unique_ptr<logx::Logger>> logs;                 // guarded by mu; never freed
};
inline helperRunners& runners() {
  static helperRunners* r = [] {
    auto* made = new helperRunners();
    helper::RegisterHelperAction("ops", std::chrono::seconds(30),
                                 [made](const base::Context& ctx, std::string_view data, const logx::Logger& log) {
                                   helper::HelperActionFunc fn;
                                   {
                                     std::lock_guard<std::mutex> lock(made->mu);
                                     auto it = made->by_log.find(&log);
                                     if (it != made->by_log.end()) fn = it->second;
                                   }
                                   if (!fn) return base::Result<std::string>(base::Fail("no runner for this helper"));
                                   return fn(ctx, data, log);
                                 });
    return made;
  }();
  return *r;
}

class Helper {
 public:
  Helper(const std::string& socket, const std::string& root, Runner runner) {
    helperRunners& all = runners();
    const logx::Logger* log = nullptr;
    {
      std::lock_guard<std::mutex> lock(all.mu);
      all.logs.push_back(std::make_unique<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kDebug));
      log = all.logs.back().get();
      all.by_log[log] = HelperFunc(std::move(runner));
    }
    auto [c, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    helper::HelperHost host{.root = root, .user = "nobody", .group = "nogroup"};
    thread_ = std::thread([c, socket, host, log] { (void)helper::serveHelperAs(c, socket, *log, host); });
    // A helper that never answers fails here, not as the first call's
    // puzzling error.
    if (!testutil::WaitUntil([&] { return helper::HelperClient{socket}.Ping(base::Context::Background()); })) {
      cancel_();
      thread_.join();
      throw std::runtime_error("the helper on " + socket + " never answered a ping");
    }
  }
  ~Helper() {
    cancel_();
    thread_.join();
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace orvanel::ops::testing
