#include "internal/install/service_check.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/doctor/doctor.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/install/host_testing.h"
#include "internal/testutil/exporter.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/testutil/deadline.h"

namespace orvanel::doctor {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

using install::testing::Write;

// Proxy variables pointing at a port nobody serves, for the run of a test.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) setenv(n, "http://127.0.0.1:1", 1);
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
  }
  ~ProxyEnv() {
    for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) unsetenv(n);
  }
};

TEST(VectorHealthTest, Answers) {
  testutil::FakeExporter api;
  auto ctx = base::Context::Background();
  struct Case {
    std::string body;
    int status;
    std::string err;  // empty: healthy
  } cases[] = {
      {R"({"ok":true})", 200, ""},
      {"  {\"ok\":false}\n", 200, R"(health 200: {"ok":false})"},
      {R"({"ok":true})", 503, R"(health 503: {"ok":true})"},
      // Only the first 200 bytes are read: "true" further on is not seen.
      {std::string(300, ' ') + "true", 200, "health 200: "},
      {"true" + std::string(10 << 20, 'x'), 200, ""},
  };
  for (const auto& c : cases) {
    api.Set(c.body, c.status);
    auto st = install::vectorHealth(ctx, api.Address());
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.body.substr(0, 40);
  }
  // The environment's proxy is not taken for a loopback address.
  ProxyEnv proxy;
  api.Set(R"({"ok":true})");
  EXPECT_TRUE(install::vectorHealth(ctx, api.Address()));
}

TEST(VectorHealthTest, SlowAndInterrupted) {
  testutil::FakeExporter api;
  api.Set(R"({"ok":true})");
  api.Hang(true);
  auto start = steady_clock::now();
  auto st = install::vectorHealth(base::Context::Background(), api.Address());
  auto took = steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("API not answering on " + api.Address() + ": ", 0), 0u)
      << st.error().message();
  // The exporter never answers, so only the 3 s limit ends the call: one
  // without it hangs, one with a longer limit than the probe's runs past the
  // bound, which leaves a loaded machine five seconds.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GE(took, std::chrono::milliseconds(2900));

  // Cancelled once the exporter holds the call, however late a loaded
  // machine gets it there. The call ends well before its 3 s limit (curl
  // looks at the context about once a second while nothing comes), so a
  // call that ignored the cancel and ran out its limit fails the bound.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  const int asked = api.Requests();
  std::thread later([cancel = cancel, &api, asked] {
    for (testutil::Deadline d; api.Requests() == asked && d.Before();) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  start = steady_clock::now();
  st = install::vectorHealth(ctx, api.Address());
  later.join();
  ASSERT_FALSE(st);
  // A call that ran out its limit ends no sooner than 3 s after the start,
  // however loaded the machine; this one has until then to see the cancel.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(VectorHealthTest, StandIn) {
  if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in (ORVANEL_VECTOR_BINARY)";
  testutil::TempDir dir("vector");
  testutil::HeldPort port, sink;
  std::string addr = "127.0.0.1:" + std::to_string(port.port());
  Write(dir / "vector.yaml", "data_dir: " + dir.path() + "\napi:\n  enabled: true\n  address: " + addr +
                                 "\nsources:\n  m:\n    type: internal_metrics\nsinks:\n  b:\n"
                                 "    type: prometheus_exporter\n    address: 127.0.0.1:" + std::to_string(sink.port()) +
                                 "\n    inputs: [m]\n");
  testutil::VectorService v(dir / "vector.yaml", dir / "vector.log");
  ASSERT_TRUE(v.Start(port.port())) << v.Log();
  EXPECT_TRUE(install::vectorHealth(base::Context::Background(), addr));
  install::Log log;
  install::Sys sys{&log, false};
  checker c{.paths = {dir.path()}, .sys = &sys};
  c.vector(base::Context::Background(), addr);
  ASSERT_EQ(c.report.rows.size(), 1u);
  EXPECT_EQ(c.report.rows[0].Message, "healthy, config " + dir.path() + "/var/lib/orvanel/engine/vector/vector.yaml");
  v.Stop();
  c.vector(base::Context::Background(), addr);
  EXPECT_EQ(c.report.rows[1].Status, "fail");
  EXPECT_EQ(c.report.rows[1].Fix, "journalctl -u orvanel-vector.service -n 50");
}

// A TLS server of Python's own answering GET /healthz with a fixed body. It
// binds a port the system picks and writes it to the file named last: a port
// held for it and let go before it binds could be anyone's by then.
constexpr char kServer[] = R"(
import http.server, os, ssl, sys
cert, key, host, body, said = sys.argv[1:6]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = body.encode() if self.path == "/healthz" else b"no"
        self.send_response(200 if self.path == "/healthz" else 404)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a):
        pass
class S(http.server.HTTPServer):
    allow_reuse_address = True
    address_family = __import__("socket").AF_INET6 if ":" in host else __import__("socket").AF_INET
s = S((host, 0), H)
c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
c.load_cert_chain(cert, key)
s.socket = c.wrap_socket(s.socket, server_side=True)
with open(said + ".part", "w") as f:
    f.write(str(s.server_address[1]))
os.rename(said + ".part", said)
s.serve_forever()
)";

class EngineHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = localca::NewLocalCA("orvanel.test");
    ASSERT_TRUE(ca);
    auto issued = ca->ca.issue({"orvanel.test", "localhost"}, {"127.0.0.1"}, {localca::ExtKeyUsage::kServerAuth});
    ASSERT_TRUE(issued);
    Write(p.CACert(), ca->certPEM);
    Write(p.ServerCert(), issued->certPEM);
    Write(p.ServerKey(), issued->keyPEM);
    // An independent check that the pair verifies.
    std::string cmd = "openssl verify -CAfile " + p.CACert() + " " + p.ServerCert() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Serve(const std::string& host, std::string_view body) {
    const std::string said = root_ / "server.port";
    pid_ = testutil::Spawn({"/usr/bin/python3", "-c", kServer, p.ServerCert(), p.ServerKey(), host, std::string(body),
                            said});
    ASSERT_TRUE(testutil::WaitFile(said)) << "the TLS server never said its port";
    std::ifstream(said) >> port_;
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(testutil::WaitPort(port_));
  }
  std::string Port() const { return std::to_string(port_); }

  testutil::TempDir root_{"engine"};
  hostpaths::Paths p{root_.path()};
  int port_ = -1;
  pid_t pid_ = -1;
};

TEST_F(EngineHealthTest, AllAddressesProbedOnLoopbackOverTLS) {
  Serve("0.0.0.0", "ok\n");
  auto ctx = base::Context::Background();
  auto answer = install::engineHealth(ctx, root_.path(), "0.0.0.0:" + Port());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
  install::Log log;
  install::Sys sys{&log, false};
  checker c{.paths = p, .sys = &sys};
  {
    ProxyEnv proxy;
    c.engine(ctx, "0.0.0.0:" + Port());
    c.engine(ctx, ":" + Port());
  }
  ASSERT_EQ(c.report.rows.size(), 2u);
  EXPECT_EQ(c.report.rows[0].Status, "ok");
  EXPECT_EQ(c.report.rows[0].Message, "answers on 0.0.0.0:" + Port() + " over TLS");
  EXPECT_EQ(c.report.rows[1].Message, "answers on :" + Port() + " over TLS");
}

TEST_F(EngineHealthTest, AllIPv6AddressesProbedOnLoopback) {
  Serve("::", "ok");
  auto answer = install::engineHealth(base::Context::Background(), root_.path(), "[::]:" + Port());
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "ok");
}

TEST_F(EngineHealthTest, OtherAnswersAndErrors) {
  Serve("127.0.0.1", "  degraded: clickhouse " + std::string(200, 'x'));
  install::Log log;
  install::Sys sys{&log, false};
  checker c{.paths = p, .sys = &sys};
  auto ctx = base::Context::Background();
  c.engine(ctx, "127.0.0.1:" + Port());
  c.engine(ctx, "443");
  c.engine(ctx, "[::1");
  ASSERT_EQ(c.report.rows.size(), 3u);
  EXPECT_EQ(c.report.rows[0].Status, "warn");
  EXPECT_EQ(c.report.rows[0].Message, "answers but reports degraded: clickhouse " + std::string(100 - 23, 'x'));
  EXPECT_EQ(c.report.rows[0].Fix, "the engine cannot reach ClickHouse; see the clickhouse check");
  EXPECT_EQ(c.report.rows[1].Message, "address 443: missing port in address");
  EXPECT_EQ(c.report.rows[1].Status, "fail");
  EXPECT_EQ(c.report.rows[2].Message, "address [::1: missing ']' in address");

  // A certificate from another authority is not trusted.
  auto other = localca::NewLocalCA("other");
  ASSERT_TRUE(other);
  Write(p.CACert(), other->certPEM);
  auto answer = install::engineHealth(ctx, root_.path(), "127.0.0.1:" + Port());
  EXPECT_FALSE(answer);
  fs::remove(p.CACert());
  EXPECT_FALSE(install::engineHealth(ctx, root_.path(), "127.0.0.1:" + Port()));
}

TEST(AddressTest, SplitAndLocal) {
  struct Case {
    std::string_view addr, host, port, err;
  } cases[] = {
      {"127.0.0.1:8686", "127.0.0.1", "8686", ""},
      {"[::]:443", "::", "443", ""},
      {":443", "", "443", ""},
      {"443", "", "", "address 443: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    std::string host, port;
    auto st = install::splitAddress(c.addr, &host, &port);
    EXPECT_EQ(st ? "" : st.error().message(), c.err) << c.addr;
    if (st) {
      EXPECT_EQ(host + "|" + port, std::string(c.host) + "|" + std::string(c.port));
    }
  }
  for (auto h : {"", "localhost", "127.0.0.1", "127.3.4.5", "::1", "0.0.0.0", "::"}) EXPECT_TRUE(install::localHost(h)) << h;
  for (auto h : {"10.0.0.1", "example.com", "::2", "128.0.0.1"}) EXPECT_FALSE(install::localHost(h)) << h;
}

}  // namespace
}  // namespace orvanel::doctor
