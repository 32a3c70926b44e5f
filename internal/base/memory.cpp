#include "internal/base/memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvanel::base {
namespace {

struct returner {
  std::mutex mu;
  std::condition_variable cv;
  std::chrono::steady_clock::time_point due{};  // guarded by mu; zero: none asked
  bool started = false;                         // guarded by mu
  int runs = 0;                                 // guarded by mu

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return due != std::chrono::steady_clock::time_point{}; });
      // A later ask moves the time on: the trim waits for the burst's end.
      while (std::chrono::steady_clock::now() < due) cv.wait_until(lock, due);
      due = {};
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      ++runs;
    }
  }
};

returner& the() {
  // Never destroyed: its thread runs for the life of the process.
  static returner* r = new returner;
  return *r;
}

}  // namespace

void ReturnMemorySoon(std::chrono::milliseconds after) {
  returner& r = the();
  std::lock_guard lock(r.mu);
  r.due = std::chrono::steady_clock::now() + after;
  if (!r.started) {
    r.started = true;
    std::thread([&r] { r.loop(); }).detach();
  }
  r.cv.notify_one();
}

namespace {

// The value of a setting: the environment's when it names a positive one,
// else fallback; 0 when GLIBC_TUNABLES names the tunable (glibc applied it).
int setting(const char* env, const char* tunable, int fallback) {
  if (const char* t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, tunable) != nullptr) return 0;
  if (const char* v = std::getenv(env); v != nullptr && *v != 0) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end != v && *end == 0 && n > 0 && n <= (1L << 30)) return static_cast<int>(n);
  }
  return fallback;
}

}  // namespace

void AllocatorDefaults() {
  if (int n = setting("MALLOC_ARENA_MAX", "arena_max", 4); n > 0) ::mallopt(M_ARENA_MAX, n);
  if (int n = setting("MALLOC_MMAP_THRESHOLD_", "mmap_threshold", 128 << 10); n > 0) ::mallopt(M_MMAP_THRESHOLD, n);
  if (int n = setting("MALLOC_TRIM_THRESHOLD_", "trim_threshold", 0); n > 0) ::mallopt(M_TRIM_THRESHOLD, n);
}

int MemoryReturns() {
  returner& r = the();
  std::lock_guard lock(r.mu);
  return r.runs;
}

}  // namespace orvanel::base
