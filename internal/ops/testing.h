// For tests: the root helper daemon with the ops action over a runner,
// serving a socket from a thread until the object goes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/helper/helperd.h"
#include "internal/logx/logx.h"
#include "internal/ops/client.h"

namespace orvanel::ops::testing {

// Lives as long as the process: actions may still log after a daemon ended.
inline const logx::Logger& helperLog() {
  static auto sink = std::make_shared<logx::MemorySink>();
  static logx::Logger log(sink, false, logx::Level::kDebug);
  return log;
}

class Helper {
 public:
  Helper(const std::string& socket, const std::string& root, Runner runner) {
    helper::RegisterHelperAction("ops", std::chrono::seconds(30), HelperFunc(std::move(runner)));
    auto [c, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    helper::HelperHost host{.root = root, .user = "nobody", .group = "nogroup"};
    thread_ = std::thread([c, socket, host] { (void)helper::serveHelperAs(c, socket, helperLog(), host); });
    for (int i = 0; i < 200 && !install::HelperClient{socket}.Ping(base::Context::Background()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
