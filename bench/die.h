// How a benchmark ends when it cannot go on: it says why and exits 1, and
// what it made goes with it. Through exit, not abort: the stand-ins' folders
// (chstandin::testing::TempDir) are removed as the process ends normally. A
// fixture that fails in its constructor is never destroyed, so what it made
// before is held by a Leftover, whose clean-up Die runs first, newest first.
//
//   benchfix::TempDir dir{"case-bench"};  // removed by Die as by its end
//   benchfix::Leftover stop{[&] { if (standin) standin->Stop(); }};
//   if (!st) benchfix::Die("opening the store: " + st.error().message());
#pragma once

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <source_location>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/testutil/testutil.h"

namespace orvanel::benchfix {

[[noreturn]] inline void Die(std::string_view what, std::source_location at = std::source_location::current());

// A clean-up that Die runs while this lives; its end drops it unrun.
class Leftover {
 public:
  explicit Leftover(std::function<void()> clean) : clean_(std::move(clean)) {
    std::lock_guard lock(registry().mu);
    registry().live.push_back(this);
  }
  ~Leftover() {
    std::lock_guard lock(registry().mu);
    auto& live = registry().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;

  friend void Die(std::string_view what, std::source_location at);

 private:
  struct Registry {
    std::mutex mu;
    std::vector<Leftover*> live;  // guarded by mu
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }
  std::function<void()> clean_;
};

[[noreturn]] inline void Die(std::string_view what, std::source_location at) {
  fmt::print(stderr, "{}: {} ({}:{})\n", program_invocation_short_name, what, at.file_name(), at.line());
  // A clean-up that fails in its turn ends the process where it is.
  static std::atomic<bool> dying{false};
  if (dying.exchange(true)) ::_exit(1);
  std::vector<Leftover*> live;
  {
    std::lock_guard lock(Leftover::registry().mu);
    live.swap(Leftover::registry().live);
  }
  for (auto it = live.rbegin(); it != live.rend(); ++it) (*it)->clean_();
  std::exit(1);
}

// A folder of testutil's, removed by Die too.
class TempDir : public testutil::TempDir {
 public:
  explicit TempDir(std::string_view prefix = "bench") : testutil::TempDir(prefix) {}

 private:
  Leftover gone_{[this] {
    std::error_code ec;
    std::filesystem::remove_all(path(), ec);
  }};
};

}  // namespace orvanel::benchfix
