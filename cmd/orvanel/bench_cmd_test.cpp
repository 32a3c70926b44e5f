#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Slurp;

using testing::Ran;

Ran RunBench(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "bench");
  return testing::Run(args, std::move(env), 60s);
}

#define NEEDS_BINARY() \
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set"

TEST(BenchCommand, UsageErrors) {
  NEEDS_BINARY();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{}, 2, "error: bench needs a subcommand: load, measure, check, report or search\n"},
      {{"x"}, 2, "error: unknown bench subcommand \"x\"\n"},
      {{"report"}, 2, "error: usage: orvanel bench report [flags] <step dir>...\n"},
      {{"check"}, 2, "error: usage: orvanel bench check [flags] <report.json | run.jsonl | ->\n"},
      {{"check", "-"}, 1, "error: no report in the input\n"},
      {{"load"}, 1, "error: name at least one target: --syslog-udp, --syslog-tcp, --tcp-json or --hec\n"},
      {{"load", "--hosts", "-1", "--hec", "http://127.0.0.1:1"}, 2, "error: --hosts -1 is negative\n"},
      {{"load", "--burst", "NaN", "--hec", "http://127.0.0.1:1"}, 2, "error: --burst NaN is not a finite number\n"},
      {{"load", "--burst-for", "-1s", "--syslog-udp", "127.0.0.1:1"}, 2, "error: --burst-for -1s is negative\n"},
      {{"load", "--hec", "ftp://x"}, 2, "error: --hec \"ftp://x\" is not an http:// or https:// URL\n"},
      {{"measure", "--window", "500ms"}, 2, "error: --window 500ms is under one second\n"},
      {{"measure", "--sample", "-1s"}, 2, "error: --sample -1s is negative\n"},
      {{"measure", "--db", "a-b"}, 2, "error: --db \"a-b\" is not a plain identifier (letters, digits and _)\n"},
      {{"search", "--needles", "-1"}, 2, "error: --needles -1 is negative\n"},
      {{"search", "--repeat", "-2"}, 2, "error: --repeat -2 is negative\n"},
      {{"search", "--common", "a b"}, 2, "error: --common \"a b\" is not one search term\n"},
      {{"search", "--common", "x|y"}, 2, "error: --common \"x|y\" is not one search term\n"},
      {{"search", "--db", "x`y"}, 2, "error: --db \"x`y\" is not a plain identifier (letters, digits and _)\n"},
  };
  for (const auto& c : cases) {
    Ran r = RunBench(c.args);
    EXPECT_EQ(r.status, c.status) << c.output;
    EXPECT_EQ(r.output, c.output);
  }
  Ran hec = RunBench({"load", "--hec", "http://127.0.0.1:1", "--duration", "1s"});
  EXPECT_EQ(hec.status, 1);
  EXPECT_EQ(hec.output, "sending 2800 events a second to hec http://127.0.0.1:1 for 1s\n"
                        "error: hec http://127.0.0.1:1: a HEC target needs its token\n");
  Ran help = RunBench({"load", "-h"}, {{"ORVANEL_HEC_TOKEN", "s3cret-token"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("the HEC input's token (default $ORVANEL_HEC_TOKEN)\n"), std::string::npos) << help.output;
  EXPECT_EQ(help.output.find("s3cret"), std::string::npos);
  for (const char* sub : {"measure", "search"}) {
    Ran h = RunBench({sub, "-h"}, {{"ORVANEL_CH_DSN", "http://u:s3cret@127.0.0.1:1"}});
    EXPECT_EQ(h.status, 0) << sub;
    EXPECT_NE(h.output.find("(default $ORVANEL_CH_DSN) (default \"http://u:xxxxx@127.0.0.1:1\")"), std::string::npos)
        << h.output;
    EXPECT_EQ(h.output.find("s3cret"), std::string::npos) << sub;
  }
}

TEST(BenchCommand, AShortLoadPrintsOneFinalLine) {
  NEEDS_BINARY();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Ran r = RunBench({"load", "--syslog-udp", addr, "--rate", "200", "--duration", "1s"});
  ::close(fd);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string head = "sending 200 events a second to syslog-udp " + addr + " for 1s\n";
  ASSERT_TRUE(r.output.starts_with(head)) << r.output;
  std::string final_line = r.output.substr(head.size());
  EXPECT_EQ(std::count(final_line.begin(), final_line.end(), '\n'), 1) << final_line;
  EXPECT_NE(final_line.find("  total: sent "), std::string::npos) << final_line;
  EXPECT_TRUE(final_line.starts_with("     1s  last 1s: sent ")) << final_line;
}

TEST(BenchCommand, ReportOfStepDirectories) {
  NEEDS_BINARY();
  testutil::TempDir root("bench-report");
  std::filesystem::create_directories(root / "5600");
  std::ofstream(root / "5600/step.json") << R"({"rate": 5600})";
  std::ofstream(root / "5600/run.jsonl")
      << R"({"at":"2026-12-14T10:00:00Z","window":"5m0s","ingest":{"per_second":5600,"events":1680000}})" << "\n";
  Ran r = RunBench({"report", "--host", "4 CPUs", root / "5600"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(r.output.starts_with("## Sizing rows (INSTALL.md, \"Events per hour a host takes\")\n\n| Host")) << r.output;
  EXPECT_NE(r.output.find("\n## Details\n\n5600 (5,600 a second asked)\n"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.ends_with("\n## Verdict\n\n5600 (5,600 a second): held\nThe host held every step up to 5,600 a "
                                 "second (20.2 million an hour); its ceiling is above that. A higher step would find "
                                 "it.\n"))
      << r.output;
  Ran missing = RunBench({"report", root / "none"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "error: open " + (root / "none") + "/step.json: no such file or directory\n");
}

}  // namespace
}  // namespace orvanel::cmd
