// The root helper's round trip, against a bare Unix-socket loop of the same
// run (accept, read one line, write one line, close):
//  1. Helper/Ping against Bare/Ping: "ping" round trips, one client after
//     another and 64 clients at once (goal: at most 2x).
//  2. Helper/PingBehindIdle: one ping while 1,000 idle connections are held
//     open (goal: each within 100 ms; max_ms reports the slowest).
// Pair/HelperThenBare runs the two one client after another in turns and
// prints the ratio to quote (bench/interleave.h); Pair/Helper64ThenBare64
// the two with 64 clients at once.
//
//   build/bench/helper_bench
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/helper/helperd.h"
#include "internal/logx/logx.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace {

using namespace orvanel;

const base::Context bg = base::Context::Background();

// Never destroyed, since the helper's detached thread serves in it to the
// end; its folder goes at exit, and with Die.
benchfix::TempDir& dir() {
  static auto* d = new benchfix::TempDir("helper_bench");
  static const int removed = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(d->path(), ec);
  });
  (void)removed;
  return *d;
}

std::string helperSocket() {
  static std::string path = [] {
    std::string p = dir() / "h/helper.sock";
    static logx::Logger log(std::make_shared<logx::MemorySink>(), false, logx::Level::kError);
    std::thread([p] { (void)helper::serveHelperAs(bg, p, log, {.root = dir().path()}); }).detach();
    for (testutil::Deadline deadline;
         !helper::HelperClient{p}.Ping(bg) && deadline.Before();)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return p;
  }();
  return path;
}

int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reference: a loop that does nothing but the exchange.
std::string bareSocket() {
  static std::string path = [] {
    std::string p = dir() / "bare.sock";
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, p.c_str());
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(lfd, SOMAXCONN);
    std::thread([lfd] {
      const char answer[] = "{\"ok\":true,\"output\":\"pong\"}\n";
      while (true) {
        int c = ::accept(lfd, nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        std::string line;
        ssize_t n;
        while (line.find('\n') == std::string::npos && (n = ::recv(c, buf, sizeof(buf), 0)) > 0)
          line.append(buf, static_cast<size_t>(n));
        (void)!::send(c, answer, sizeof(answer) - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    }).detach();
    return p;
  }();
  return path;
}

void Helper_Ping(benchmark::State& state) {
  helper::HelperClient h{helperSocket()};
  for (auto _ : state) {
    if (!h.Ping(bg)) state.SkipWithError("ping failed");
  }
}
BENCHMARK(Helper_Ping)->Iterations(10000)->UseRealTime();
BENCHMARK(Helper_Ping)->Threads(64)->Iterations(10000 / 64)->UseRealTime();

void Bare_Ping(benchmark::State& state) {
  helper::HelperClient h{bareSocket()};
  for (auto _ : state) {
    if (!h.Ping(bg)) state.SkipWithError("ping failed");
  }
}
BENCHMARK(Bare_Ping)->Iterations(10000)->UseRealTime();
BENCHMARK(Bare_Ping)->Threads(64)->Iterations(10000 / 64)->UseRealTime();

// The helper's ping and the bare loop's in turns, 500 of each a round, on the
// wall clock: the server's half is on another thread.
void Pair(benchmark::State& state) {
  helper::HelperClient h{helperSocket()}, bare{bareSocket()};
  orvanel::bench::RunPair(
      state, "helper ping/bare ping",
      [&] {
        if (!h.Ping(bg)) state.SkipWithError("ping failed");
      },
      [&] {
        if (!bare.Ping(bg)) state.SkipWithError("ping failed");
      },
      500);
}
BENCHMARK(Pair)->Name("Pair/HelperThenBare")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The same with 64 clients at once, 8 pings each a round, on the wall clock.
void Pair64(benchmark::State& state) {
  const std::string helper_path = helperSocket(), bare_path = bareSocket();
  auto pings = [](const std::string& path) {
    return [path](int) {
      helper::HelperClient h{path};
      for (int i = 0; i < 8; ++i) {
        if (!h.Ping(bg)) return false;
      }
      return true;
    };
  };
  orvanel::bench::RunPair(state, "helper ping 64 clients/bare ping 64 clients",
                          orvanel::bench::OnThreads(64, pings(helper_path)),
                          orvanel::bench::OnThreads(64, pings(bare_path)));
}
BENCHMARK(Pair64)->Name("Pair/Helper64ThenBare64")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void Helper_PingBehindIdle(benchmark::State& state) {
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i)
    if (int fd = dial(helperSocket()); fd >= 0) idle.push_back(fd);
  helper::HelperClient h{helperSocket()};
  double max_ms = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!h.Ping(bg)) state.SkipWithError("ping failed");
    max_ms = std::max(max_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["idle"] = static_cast<double>(idle.size());
  state.counters["max_ms"] = max_ms;
  for (int fd : idle) ::close(fd);
}
BENCHMARK(Helper_PingBehindIdle)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
