// The background loops of the engine and the interrupt that stops it. Every
// loop is a thread of its own that ends when its stop token is asked; all of
// them are asked at once when the engine's context ends. A loop that is not
// started on this node counts as done.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace orvanel::cluster::api {
struct Deps;
}

namespace orvanel::cmd {

class backgroundLoops {
 public:
  // ctx is the engine's context: its end stops every loop.
  explicit backgroundLoops(base::Context ctx);
  ~backgroundLoops();

  // A loop that serve waits for at the stop.
  void Start(std::string name, std::function<void(const base::Context&)> loop);
  // A loop that may still run when serve returns (joined last).
  void StartUnwaited(std::string name, std::function<void(const base::Context&)> loop);
  // Asks every loop to stop.
  void StopAll();
  // Waits for the named loops in this order, then for any other waited loop.
  void Wait(const std::vector<std::string>& order);
  bool Started(const std::string& name) const { return waited_.count(name) != 0; }

 private:
  base::Context ctx_;
  std::shared_ptr<void> on_done_;
  std::map<std::string, std::jthread> waited_;
  std::vector<std::string> started_order_;
  std::vector<std::jthread> unwaited_;
};

// The interrupt signal (SIGINT only) as the end of a context. Release gives
// the signal back its default action, so that a further interrupt ends the
// process at once, and ends the context if it was still live.
class interruptContext {
 public:
  interruptContext();
  ~interruptContext();
  const base::Context& ctx() const { return *ctx_; }
  void Release();

 private:
  std::optional<base::Context> ctx_;
  base::Context::CancelFunc cancel_;
  std::atomic<bool> released_{false};
  std::jthread watcher_;
};

// "cluster upgrades" on a cluster node: the requests of this node and of the
// witnesses it relays to, taken up every 2 seconds.
void startClusterUpgrades(backgroundLoops& loops, std::shared_ptr<const cluster::api::Deps> area, std::string node);

// The order in which serve waits for its loops at the stop.
const std::vector<std::string>& stopOrder();

}  // namespace orvanel::cmd
