// "mntr" through fourLetters against the same count of raw exchanges
// (connect, send, read to the end) with one ZooKeeper, in one run and taken
// in turns: what the dialer, the deadline and the line reader cost over the
// bare socket.
//   keeper_bench [EXCHANGES] [HOST:PORT]     (200; a standalone ZooKeeper of
//                                             its own on 127.0.0.1 when none)
// Prints both times and their ratio; the goal is 1.5 or less; and the ratio
// line of the exchanges as rounds (bench/interleave.h).

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/die.h"
#include "bench/ratio_line.h"
#include "internal/base/context.h"
#include "internal/cluster/keeper.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "keeper_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  if (n <= 0) {
    std::fprintf(stderr, "usage: keeper_bench [EXCHANGES] [HOST:PORT]\n");
    return 2;
  }
  std::string addr = argc > 2 ? argv[2] : "";
  pid_t pid = -1;
  benchfix::TempDir dir("keeper-bench");
  if (addr.empty()) {
    // A standalone server of its own on a free port.
    int port = testutil::FreePort();
    std::ofstream(dir.path() + "/zoo.cfg")
        << "tickTime=2000\ndataDir=" << dir.path() << "/data\nclientPort=" << port
        << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
        << "4lw.commands.whitelist=mntr,ruok,srvr\n";
    pid = testutil::Spawn({"java", "-Xmx128m", "-cp", testutil::ZooKeeperEnsemble::Jar(),
                           "org.apache.zookeeper.server.ZooKeeperServerMain",
                           dir.path() + "/zoo.cfg"},
                          {.out = dir.path() + "/zk.log", .new_group = true});
    addr = "127.0.0.1:" + std::to_string(port);
    bool up = false;
    for (testutil::Deadline d; !up && d.Before();) {
      up = testutil::FourLetterWord("127.0.0.1", port, "mntr").find("zk_server_state") !=
           std::string::npos;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!up) return Fail("ZooKeeper did not come up");
  }
  std::string host = addr.substr(0, addr.rfind(':'));
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  auto ctx = base::Context::Background();

  // The server's JIT warms up first, then the two kinds alternate, so that
  // neither gets a warmer server than the other.
  for (int i = 0; i < 200; ++i) {
    cluster::fourLetters(ctx, addr, nullptr, "mntr");
    testutil::FourLetterWord(host, port, "mntr");
  }
  Clock::duration oursT{}, rawT{};
  std::vector<double> ours_ms, raw_ms;  // each exchange's, for the spread
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto [info, st] = cluster::fourLetters(ctx, addr, nullptr, "mntr");
    auto t1 = Clock::now();
    if (!st || info.State.empty()) return Fail("fourLetters: " + (st ? "no state" : st.error().message()));
    if (testutil::FourLetterWord(host, port, "mntr").empty()) return Fail("raw: no answer");
    auto t2 = Clock::now();
    oursT += t1 - t0;
    rawT += t2 - t1;
    ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double ours = std::chrono::duration<double, std::milli>(oursT).count();
  double raw = std::chrono::duration<double, std::milli>(rawT).count();
  std::printf("fourLetters: %d in %.1f ms\nraw:         %d in %.1f ms\nratio:       %.2f\n",
              n, ours, n, raw, ours / raw);
  std::printf("%s\n", orvanel::bench::RatioLine("fourLetters/raw exchange", orvanel::bench::Spread(ours_ms, raw_ms)).c_str());
  if (pid > 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return 0;
}
