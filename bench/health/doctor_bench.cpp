// The doctor against the same probes run directly. A fixture host under a
// temporary root: a fake systemctl answering four active units, a peer on
// the helper's socket, a Vector health endpoint and a TLS engine under the
// install's own authority. BM_Doctor runs Doctor over it (not as a
// rehearsal, so every probe runs); BM_DirectProbes runs the programs an
// operator would: four `systemctl show`, one ping through socat and curl of
// /health and /healthz. Goal: the doctor within 1.5x of the direct probes,
// run in turns by Pair/DoctorThenDirect.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/doctor/doctor.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/install/service_check.h"
#include "internal/proc/proc.h"
#include "internal/testutil/exporter.h"
#include "internal/testutil/testutil.h"

namespace orvanel {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

constexpr char kServer[] = R"(
import http.server, ssl, sys
cert, key, port = sys.argv[1:4]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
s = S(("127.0.0.1", int(port)), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)";

struct Host {
  benchfix::TempDir root{"doctor-bench"};
  benchfix::TempDir units{"doctor-bench-units"};
  hostpaths::Paths p{root.path()};
  testutil::FakeExporter vector;
  // Claimed, below the ephemeral range: the server binds it itself.
  int engine_port = testutil::FreePort();
  pid_t engine = -1;
  int helper_fd = -1;
  std::atomic<bool> stop{false};
  std::thread helper;

  Host() {
    Write(p.State(), R"({"engine_version":"1.9.0","clickhouse_version":"26.8.34.13","vector_version":"0.61.0"})");
    auto ca = localca::NewLocalCA("orvanel.test");
    auto issued = ca->ca.issue({"orvanel.test"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kServerAuth});
    Write(p.CACert(), ca->certPEM);
    Write(p.ServerCert(), issued->certPEM);
    Write(p.ServerKey(), issued->keyPEM);
    vector.Set(R"({"ok":true})");
    std::string port = std::to_string(engine_port);
    Write(p.EngineEnv(), "ORVANEL_ADDR=0.0.0.0:" + port + "\nORVANEL_VECTOR_API=" + vector.Address() + "\n");
    for (const auto& u : install::productUnits()) {
      Write(units / (u + ".show"),
            "LoadState=loaded\nActiveState=active\nSubState=running\n"
            "ActiveEnterTimestamp=Tue 2026-12-15 00:10:21 UTC\nMainPID=42\nNRestarts=0\nMemoryCurrent=1\n");
    }
    setenv("FAKE_SYSTEMCTL_DIR", units.path().c_str(), 1);
    std::string bin = testutil::SourcePath("internal/install/testdata").string();
    setenv("PATH", (bin + ":" + testutil::Env("PATH")).c_str(), 1);
    engine = testutil::Spawn({"/usr/bin/python3", "-c", kServer, p.ServerCert(), p.ServerKey(), port});
    testutil::WaitPort(engine_port);
    ServeHelper();
  }
  ~Host() {
    stop = true;
    ::shutdown(helper_fd, SHUT_RDWR);
    helper.join();
    ::close(helper_fd);
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
  }

  void ServeHelper() {
    fs::create_directories(p.Run());
    helper_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", p.HelperSocket().c_str());
    ::bind(helper_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    ::listen(helper_fd, 16);
    helper = std::thread([this] {
      while (!stop) {
        int c = ::accept(helper_fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!::read(c, buf, sizeof(buf));
        const char answer[] = "{\"ok\":true,\"output\":\"pong\"}\n";
        (void)!::write(c, answer, sizeof(answer) - 1);
        ::close(c);
      }
    });
  }
};

Host& host() {
  static Host h;
  return h;
}

// The rows of what the fixture stands up all say ok: the doctor reached each
// probe (it gives other rows too, of what a temporary root does not have).
bool ProbesAnswered(const health::Report& r) {
  std::vector<std::string> want = install::productUnits();
  for (const char* name : {"helper", "vector", "engine", "certificate"}) want.emplace_back(name);
  for (const auto& name : want) {
    auto row = std::find_if(r.rows.begin(), r.rows.end(), [&](const health::Check& c) { return c.Name == name; });
    if (row == r.rows.end() || row->Status != health::kOK) return false;
  }
  return true;
}

// One doctor run; false (the row's error set) when a probe did not answer.
bool doctorOnce(benchmark::State& state, Host& h) {
  install::Log log;
  install::Sys sys{&log, false};
  auto r = doctor::Doctor(base::Context::Background(), h.root.path(), sys);
  if (r.Failed() || !ProbesAnswered(r)) {
    state.SkipWithError(r.JSONText().c_str());
    return false;
  }
  benchmark::DoNotOptimize(r);
  return true;
}

// The programs an operator would run for the same probes.
void directOnce(Host& h) {
  auto ctx = base::Context::Background();
  std::string port = std::to_string(h.engine_port);
  for (const auto& u : install::productUnits()) {
    benchmark::DoNotOptimize(proc::Run(ctx, {"systemctl", "show", "-p",
                                             "LoadState,ActiveState,SubState,ActiveEnterTimestamp,MainPID,"
                                             "NRestarts,MemoryCurrent",
                                             u}));
  }
  benchmark::DoNotOptimize(proc::Run(ctx, {"sh", "-c",
                                           "echo '{\"action\":\"ping\"}' | socat -t 3 - UNIX-CONNECT:" +
                                               h.p.HelperSocket()}));
  benchmark::DoNotOptimize(proc::Run(ctx, {"curl", "-s", "--noproxy", "*", "http://" + h.vector.Address() + "/health"}));
  benchmark::DoNotOptimize(proc::Run(ctx, {"curl", "-s", "--noproxy", "*", "--cacert", h.p.CACert(), "--connect-to",
                                           "orvanel.test:" + port + ":127.0.0.1:" + port,
                                           "https://orvanel.test:" + port + "/healthz"}));
}

void BM_Doctor(benchmark::State& state) {
  Host& h = host();
  {
    // One run with the phase log on standard error: each area's time.
    install::Log log(&std::cerr);
    install::Sys sys{&log, false};
    doctor::Doctor(base::Context::Background(), h.root.path(), sys);
  }
  for (auto _ : state) {
    if (!doctorOnce(state, h)) return;
  }
}
BENCHMARK(BM_Doctor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectProbes(benchmark::State& state) {
  Host& h = host();
  for (auto _ : state) directOnce(h);
}
BENCHMARK(BM_DirectProbes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Pair(benchmark::State& state) {
  Host& h = host();
  bench::RunPair(
      state, "doctor/the direct probes", [&] { (void)doctorOnce(state, h); }, [&] { directOnce(h); },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_Pair)->Name("Pair/DoctorThenDirect")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

}  // namespace
}  // namespace orvanel

BENCHMARK_MAIN();
