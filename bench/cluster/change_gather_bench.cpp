// The change runner's gathering of facts over 5 Keepers and 5 engine nodes,
// one of each a listener that accepts and never answers, against one plain
// connect-and-read of that listener with the same limit (10 s, a replica
// try's), in one run: all the probes run at once, so the gathering should
// last about as long as its slowest probe.
//   change_gather_bench [ROUNDS]      (1)
// Prints both times and their ratio; the goal is 1.2 or less; and the ratio
// line of the rounds, each the two in turns (bench/interleave.h).

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_line.h"
#include "bench/loopback.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;
using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "change_gather_bench: %s\n", what.c_str());
  return 1;
}

// Answers every connection with a follower's mntr lines.
class MntrServer {
 public:
  MntrServer() : fd_(benchfix::ListenLoopback()) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[64];
        (void)::recv(c, buf, sizeof buf, 0);
        std::string out = "zk_version\t3.8.0\nzk_server_state\tfollower\n";
        (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~MntrServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return benchfix::PortOf(fd_); }

 private:
  int fd_;
  std::thread thread_;
};

// The plain form: connect, then wait for a byte that never comes.
Clock::duration plainRead(int port, std::chrono::milliseconds limit) {
  auto t0 = Clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{s, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(limit.count()));
  }
  ::close(s);
  return Clock::now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: change_gather_bench [ROUNDS]\n");
    return 2;
  }
  namespace st = chstandin::testing;
  auto dir = st::TempDir("change-gather");
  std::filesystem::create_directories(dir / "ch");
  st::Standin standin(dir / "ch", {"orvanel:pw"});
  if (!standin.Start()) return Fail("the stand-in did not start");
  auto engine = ch::Client::Open("http://orvanel:pw@127.0.0.1:" + std::to_string(standin.port()), "");
  if (!engine) return Fail(engine.error().message());

  int silent = benchfix::ListenLoopback();  // accepts (the backlog) and never answers
  std::vector<std::unique_ptr<MntrServer>> keepers;
  for (int i = 0; i < 4; ++i) keepers.push_back(std::make_unique<MntrServer>());
  std::map<std::string, int> ports;  // a node's address to its Keeper's port
  std::string nodes;
  for (int i = 1; i <= 5; ++i) {
    std::string addr = "10.99.0." + std::to_string(i);
    ports[addr + ":9181"] = i == 5 ? benchfix::PortOf(silent) : keepers[i - 1]->port();
    nodes += (i > 1 ? "," : "") +
             ("{\"name\":\"n" + std::to_string(i) + "\",\"addr\":\"" + addr +
              "\",\"roles\":[\"data\",\"engine\"],\"keeper_id\":" + std::to_string(i) + ",\"shard\":1}");
  }
  auto m = cluster::Parse(R"({"id":"c0ffee00be0c","name":"bench","created":"2026-03-01T09:00:00Z",)"
                          R"("interserver":"enc:v1:AAAA","nodes":[)" + nodes + "]}");
  if (!m) return Fail(m.error().message());

  auto files = state::OpenFiles((dir / "state").string());
  if (!files) return Fail(files.error().message());
  std::ostringstream out;
  install::Log log(&out);
  install::Sys sys(&log, true);
  cluster::host::changeRun run;
  run.p = hostpaths::Paths{(dir / "root").string()};
  run.sys = &sys;
  static_cast<cluster::Membership&>(run.loc) = *m;
  run.loc.This = "n1";
  run.st = files->get();
  run.client = *engine;
  std::string root = run.p.Root;
  run.opt.Probe = [&](const base::Context& ctx, const std::string& hp) {
    return cluster::host::ProbeKeeperAt(ctx, root, "127.0.0.1:" + std::to_string(ports[hp]));
  };
  auto dead = ch::Client::Open("http://orvanel:pw@127.0.0.1:" + std::to_string(benchfix::PortOf(silent)), "");
  run.opt.Open = [&](const cluster::Node& n, const std::string&) -> base::Result<ch::Client> {
    return n.Name == "n5" ? *dead : *engine;
  };
  run.defaults();

  Clock::duration oursT{}, plainT{};
  std::vector<double> ours_ms, plain_ms;  // each round's, for the spread
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto facts = run.gather(*m);
    oursT += Clock::now() - t0;
    ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (facts.Keepers.size() != 5 || facts.Replicas.size() != 5 || facts.Keepers[5].Answering ||
        facts.Replicas["n5"].Answering || !facts.Keepers[1].Answering || !facts.Replicas["n1"].Answering) {
      return Fail("the facts are not what the listeners say: " + facts.Replicas["n1"].Error);
    }
    // short wait: the silent listener never answers; the product's own limit is what is measured
    const auto plain_took = plainRead(benchfix::PortOf(silent), std::chrono::milliseconds(10'000));
    plainT += plain_took;
    plain_ms.push_back(std::chrono::duration<double, std::milli>(plain_took).count());
  }
  ::close(silent);
  double ours = std::chrono::duration<double>(oursT).count() / rounds;
  double plain = std::chrono::duration<double>(plainT).count() / rounds;
  std::printf("gather: %.3f s, plain connect-and-read: %.3f s, ratio %.3f\n", ours, plain,
              ours / plain);
  std::printf("%s\n", orvanel::bench::RatioLine("gather/plain connect-and-read", orvanel::bench::Spread(ours_ms, plain_ms))
                          .c_str());
  standin.Stop();
  return ours / plain <= 1.2 ? 0 : 1;
}
