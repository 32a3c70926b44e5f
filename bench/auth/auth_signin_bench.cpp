// Sign-in attempts per second and peak memory with 8 concurrent callers, who
// all pass through the hashing gate's slots (HashSlots(), 2 on most hosts).
//
//   build/bench/auth_signin_bench --benchmark_counters_tabular=true
//
// References, in the same run: Raw/Verify is one Argon2id check (m=64 MiB,
// t=3, p=4) on one thread; Raw/Verify/threads:8 is eight such checks at once
// without any gate, which is what the gate keeps memory from: its peak RSS
// is about eight 64 MiB areas. SignIn/Correct signs an account in (the check,
// the lockout table, the last sign-in time written to the state store);
// SignIn/Unknown tries names that do not exist (the dummy hash, one failure
// counted per attempt). "peak_MiB" is the process's peak resident memory
// during that benchmark; "busy" counts attempts the full gate turned away.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "internal/auth/password.h"
#include "internal/auth/store.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

constexpr std::string_view kPassword = "correct-horse-battery";

// Temporary folders named auth-bench-XXXXXX.
struct Dir : orvanel::benchfix::TempDir {
  Dir() : orvanel::benchfix::TempDir("auth-bench") {}
};

// Resets the peak resident size (VmHWM) of the process.
void ResetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::write(fd, "5", 1) != 1) {
    }
    ::close(fd);
  }
}

double PeakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

const std::string& KnownHash() {
  static const std::string h = *auth::HashPassword(kPassword);
  return h;
}

struct Shared {
  Dir dir;
  std::unique_ptr<auth::Store> store;
  Shared() {
    store = std::move(*auth::Open(dir.path()));
    // One account per caller: attempts in parallel on one account count
    // against its failure limit before their hashes are judged.
    for (int i = 0; i < 8; ++i) {
      if (!store->CreateUser("ann" + std::to_string(i), "", "user", kPassword, false)) benchfix::Die("failed");
    }
  }
};

Shared& Accounts() {
  static Shared s;
  return s;
}

void Begin(benchmark::State& state) {
  (void)KnownHash();
  (void)Accounts();
  (void)auth::dummyHash();
  if (state.thread_index() == 0) ResetPeak();
}

void End(benchmark::State& state, int64_t busy) {
  state.SetItemsProcessed(state.iterations());
  state.counters["busy"] = benchmark::Counter(static_cast<double>(busy), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["peak_MiB"] = PeakMiB();
}

void BM_Raw_Verify(benchmark::State& state) {
  Begin(state);
  for (auto _ : state) {
    if (!auth::VerifyPassword(KnownHash(), kPassword)) state.SkipWithError("no match");
  }
  End(state, 0);
}
BENCHMARK(BM_Raw_Verify)->Name("Raw/Verify")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw_Verify)
    ->Name("Raw/Verify")
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_SignIn_Correct(benchmark::State& state) {
  Begin(state);
  int64_t busy = 0;
  const std::string source = "192.0.2." + std::to_string(state.thread_index() + 1);
  for (auto _ : state) {
    auto r = Accounts().store->Authenticate("ann" + std::to_string(state.thread_index() % 8), kPassword, source);
    if (!r) {
      if (orvanel::base::Is(r.error(), auth::kErrTooManySignIns)) {
        ++busy;
      } else {
        state.SkipWithError(r.error().message().c_str());
      }
    }
  }
  End(state, busy);
}
BENCHMARK(BM_SignIn_Correct)
    ->Name("SignIn/Correct")
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

std::atomic<int64_t> next_name{0};

void BM_SignIn_Unknown(benchmark::State& state) {
  Begin(state);
  int64_t busy = 0;
  for (auto _ : state) {
    int64_t n = next_name++;
    // A new name and address every time: nothing gets locked, every attempt
    // costs its hash.
    std::string source = "10." + std::to_string((n >> 16) & 255) + "." +
                         std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
    auto r = Accounts().store->Authenticate("ghost-" + std::to_string(n), kPassword, source);
    if (orvanel::base::Is(r.error(), auth::kErrTooManySignIns)) ++busy;
  }
  End(state, busy);
}
BENCHMARK(BM_SignIn_Unknown)
    ->Name("SignIn/Unknown")
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
