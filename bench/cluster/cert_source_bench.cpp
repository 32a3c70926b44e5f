// Handshakes per second with the reloading client-certificate source against
// the same client with the pair parsed once, in one run, through haproxy
// requiring a certificate from the cluster CA (haproxy must be installed).
//   cert_source_bench [HANDSHAKES] [PORT]     (5000, 18443)
// Prints both rates and their ratio; the goal is a ratio of 0.95 or more (the
// source costs one stat per handshake); then rounds of the two in turns and
// their ratio line (bench/interleave.h).

#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_line.h"
#include "internal/base/context.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_tls_files.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/testutil/deadline.h"

namespace {

using namespace orvanel;

int Fail(const std::string& what) {
  std::fprintf(stderr, "cert_source_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  int port = argc > 2 ? std::atoi(argv[2]) : 18443;
  char tmpl[] = "/tmp/cert_source_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("no temporary directory");
  std::string dir = tmpl;
  hostpaths::Paths p{dir};
  for (auto d : {p.TLS(), p.ClickHouseTLS()}) std::filesystem::create_directories(d);
  auto made = localca::NewLocalCA("bench");
  if (!made) return Fail(made.error().message());
  (void)fsutil::WriteAtomic(p.CACert(), made->certPEM, 0644);
  (void)fsutil::WriteAtomic(p.CAKey(), made->keyPEM, 0600);
  std::ostringstream quiet;
  install::Log log{&quiet};
  install::Sys sys{&log, true};
  cluster::Node node;
  node.Name = "bench";
  node.Addr = "127.0.0.1";
  node.Roles = {"data", "engine"};
  if (auto [labels, st] = cluster::host::ensureNodeCerts(sys, dir, base::kZeroTime, node); !st) {
    return Fail(st.error().message());
  }
  std::string pem = dir + "/server.pem";
  (void)fsutil::WriteAtomic(
      pem, *fsutil::ReadFile(p.ClickHouseCert()) + *fsutil::ReadFile(p.ClickHouseKey()), 0600);
  std::ofstream(dir + "/version") << "[\"version()\"]\n[\"String\"]\n[\"26.5\"]\n";
  std::ofstream(dir + "/haproxy.cfg")
      << "global\n  maxconn 500\ndefaults\n  mode http\n  timeout connect 2s\n"
      << "  timeout client 5s\n  timeout server 5s\nfrontend f\n  bind 127.0.0.1:" << port
      << " ssl crt " << pem << " ca-file " << p.CACert()
      << " verify required\n  http-request return status 200 content-type text/plain file " << dir
      << "/version\n";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("haproxy", "haproxy", "-q", "-db", "-f", (dir + "/haproxy.cfg").c_str(), nullptr);
    _exit(127);
  }
  auto tls = cluster::host::EngineClusterTLS(dir);
  if (!tls) return Fail(tls.error().message());
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  auto base = ch::Client::Open(url, "");
  if (!base) return Fail(base.error().message());
  const auto ctx = base::Context::Background();
  bool up = false;
  std::string why;
  for (testutil::Deadline deadline; !up && deadline.Before();) {
    auto v = (*tls->Apply(*base)).Ping(ctx);
    up = static_cast<bool>(v);
    if (!up) why = v.error().message(), std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int rc = 0;
  if (!up) {
    rc = Fail("haproxy did not answer on " + url + ": " + why);
  } else {
    // The pair parsed once, given as it is at every handshake.
    auto fixed_source = std::make_shared<cluster::host::certSource>(p.ClusterClientCert(), p.ClusterClientKey());
    ch::ClientCertificate fixed = *fixed_source->get();
    auto trusted = *base->WithCA(tls->CAPEM);
    auto rate = [&](auto make) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < n; ++i) {
        // A fresh client: a new connection, so a new handshake, each time.
        if (!make().Ping(ctx)) return -1.0;
      }
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      return n / took.count();
    };
    double loaded = rate([&] {
      return trusted.WithClientCert([&] { return base::Result<ch::ClientCertificate>(fixed); });
    });
    double source = rate([&] { return *tls->Apply(*base); });
    std::printf(
        "handshakes %d\nloaded once   %.0f/s\ncertSource    %.0f/s\nratio         %.3f\n",
        n, loaded, source, loaded > 0 ? source / loaded : 0);
    if (loaded <= 0 || source <= 0) rc = Fail("a handshake failed");
    // In turns: rounds of a tenth of the handshakes each, the source's time
    // against the pair's (goal 1/0.95, 1.05x, or less).
    std::vector<double> source_ms, loaded_ms;
    const int each = std::max(1, n / 10);
    auto timed = [&](auto make) {
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < each; ++i) {
        if (!make().Ping(ctx)) return -1.0;
      }
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    for (int round = 0; round < orvanel::bench::PairRounds(10) && rc == 0; ++round) {
      for (int side = 0; side < 2; ++side) {
        const bool src = (side == 0) == (round % 2 == 0);
        const double ms = src ? timed([&] { return *tls->Apply(*base); }) : timed([&] {
          return trusted.WithClientCert([&] { return base::Result<ch::ClientCertificate>(fixed); });
        });
        if (ms < 0) rc = Fail("a handshake failed");
        (src ? source_ms : loaded_ms).push_back(ms);
      }
    }
    if (rc == 0) {
      std::printf("%s\n", orvanel::bench::RatioLine("certSource/the pair loaded once, time for the handshakes",
                                                    orvanel::bench::Spread(source_ms, loaded_ms))
                              .c_str());
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
