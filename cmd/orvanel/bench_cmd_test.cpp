#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cmd/orvanel/bench_cmd.h"
#include "cmd/orvanel/testutil_test.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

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
    EXPECT_NE(h.output.find("(default $ORVANEL_CH_DSN) (default \"http://xxxxx:xxxxx@127.0.0.1:1\")"), std::string::npos)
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

namespace orvanel::cmd {
namespace {

// A program other than the engine, as a child with the given environment;
// killed when this goes.
class Program {
 public:
  Program(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& out) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = env;
    all.emplace("PATH", "/usr/bin:/bin");
    pid_ = testutil::Spawn(argv, {.env = std::move(all), .clear_env = true, .out = out});
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The text report with its figures masked: sizes, times and numbers become
// <bytes>, <ms> and N (the queries of the search lines stay as they are), an
// indent of more than four spaces (a padded time) shrinks to four and spaces
// after it to one, buffer lines are sorted (their order is not set), and
// processes of one name (others may run on this host) show once.
std::string MaskReport(const std::string& text) {
  static const RE2 bytes(R"(\d+(\.\d+)? (B|KiB|MiB|GiB|TiB)\b)");
  static const RE2 times(R"((^|\s)\d+(\.\d+)?(ms|s)\b)");
  static const RE2 numbers(R"((^|[^A-Za-z0-9_.])\d+(\.\d+)?)");
  static const RE2 spaces(R"( {2,})");
  // The query runs to the line's end, a carriage return excluded.
  static const RE2 search(R"(^(\S+ +\d+ rows(?: \(cut by the \w+ cap\))?  )([^\r\n]*)$)");
  auto mask = [&](std::string t) {
    RE2::GlobalReplace(&t, bytes, "<bytes>");
    RE2::GlobalReplace(&t, times, "\\1<ms>");
    RE2::GlobalReplace(&t, numbers, "\\1N");
    RE2::GlobalReplace(&t, spaces, " ");
    return t;
  };
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const std::string rest = line.substr(indent);
    std::string head, query;
    const std::string masked =
        RE2::FullMatch(rest, search, &head, &query) ? mask(head) + query : mask(rest);
    lines.push_back(std::string(std::min<size_t>(indent, 4), ' ') + masked);
  }
  for (size_t i = 0; i < lines.size();) {
    size_t j = i;
    while (j < lines.size() && lines[j].starts_with("  buffer ")) ++j;
    std::sort(lines.begin() + i, lines.begin() + j);
    i = j == i ? i + 1 : j;
  }
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  size_t at = text.find(before);
  if (at == std::string::npos) return "";
  at += before.size();
  return text.substr(at, text.find(after, at) - at);
}

// The whole road: bench load through the engine's collector front and the
// Vector stand-in into the ClickHouse stand-in, then a reading of it.
TEST(BenchIT, ALoadThroughTheFrontIsStoredAndMeasured) {
  NEEDS_BINARY();
  const char* ch_url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  if (!ch_url || !*ch_url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
  const std::string vector_bin =
      (std::filesystem::path(std::getenv("ORVANEL_BINARY")).parent_path() / "../../standins/vector/vector").string();
  if (!std::filesystem::exists(vector_bin)) GTEST_SKIP() << "no Vector stand-in at " << vector_bin;
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  std::string dsn = ch_url;
  dsn.insert(dsn.find("://") + 3, fmt::format("{}:{}@", user ? user : "default", pw ? pw : ""));
  auto client = ch::Client::Open(dsn, "");
  ASSERT_TRUE(client);

  testutil::TempDir dir("bench-front");
  std::ofstream(dir / "master.key") << "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\n";
  std::filesystem::permissions(dir / "master.key", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const testutil::TestDatabase made("it_front_");
  const std::string& db = made.name();
  const int hec_port = testutil::FreePort(), engine_port = testutil::FreePort(), metrics_port = testutil::FreePort();
  std::map<std::string, std::string> env = {{"ORVANEL_MASTER_KEY", dir / "master.key"},
                                            {"ORVANEL_DATA", dir / "data"},
                                            {"ORVANEL_CH_DSN", dsn},
                                            {"ORVANEL_VECTOR_BINARY", vector_bin},
                                            {"ORVANEL_VECTOR_CONFIG", dir / "vector"},
                                            {"ORVANEL_ADDR", fmt::format("127.0.0.1:{}", engine_port)}};
  ASSERT_EQ(testing::Run({"dev", "load", "--db", db, "--drop"}, env).status, 0);
  ASSERT_EQ(testing::Run({"inputs", "add", "--type", "hec", "--id", "web", "--bind", "127.0.0.1", "--port",
                          std::to_string(hec_port)},
                         env)
                .status,
            0);
  Ran token = testing::Run({"inputs", "tokens", "add", "web", "--name", "bench"}, env);
  ASSERT_EQ(token.status, 0) << token.output;
  const std::string secret = Between(token.output, "its secret (shown once): ", "\n");
  ASSERT_FALSE(secret.empty()) << token.output;
  Ran apply = testing::Run({"vector", "apply", "--ch-endpoint", ch_url, "--ch-user", user ? user : "default",
                            "--ch-password", pw ? pw : "", "--ch-db", db, "--out", dir / "vector", "--vector-data",
                            dir / "vdata", "--vector-dir", dir / "vector", "--metrics",
                            fmt::format("127.0.0.1:{}", metrics_port)},
                           env);
  ASSERT_EQ(apply.status, 0) << apply.output;
  std::filesystem::create_directories(dir / "vdata");
  Program vector(vector_bin, {"--config", dir / "vector/vector.yaml"}, env, dir / "vector.log");
  // No self-metrics: the report counts the load's events alone.
  testing::Child serve({"serve", "--db", db, "--metrics-interval", "0"}, env, dir / "serve.log");
  ASSERT_TRUE(testutil::WaitPort(hec_port)) << Slurp(dir / "serve.log");
  ASSERT_TRUE(testutil::WaitPort(metrics_port)) << Slurp(dir / "vector.log");

  Ran load = testing::Run({"bench", "load", "--hec", fmt::format("http://127.0.0.1:{}", hec_port), "--hec-token",
                           secret, "--rate", "500", "--duration", "5s"},
                          env);
  ASSERT_EQ(load.status, 0) << load.output;
  const int64_t sent = std::stoll(Between(load.output, "total: sent ", " "));
  EXPECT_GE(sent, 2400);
  int64_t stored = 0;
  const base::Context ctx = base::Context::Background();
  for (testutil::Deadline d; stored < sent && d.Before();) {
    std::this_thread::sleep_for(250ms);
    auto r = client->Query(ctx, fmt::format("SELECT count() FROM `{}`.`events` WHERE sourcetype = 'nginx:access'", db));
    ASSERT_TRUE(r) << r.error().message();
    stored = r->rows[0][0].integer();
  }
  EXPECT_GE(stored, sent);
  // Vector counts a batch once ClickHouse has answered it, a moment after the
  // rows are visible (longer on a loaded host, or after a retried batch).
  const std::string vector_metrics = fmt::format("http://127.0.0.1:{}/metrics", metrics_port);
  for (testutil::Deadline deadline;
       bench::vectorFigures(ctx, vector_metrics).Sent < static_cast<double>(sent) && deadline.Before();) {
    std::this_thread::sleep_for(250ms);
  }
  // The query log is written behind the inserts (about a second, longer on a
  // loaded machine): flush it, so the measure sees the inserts just made.
  ASSERT_TRUE(client->Exec(ctx, "SYSTEM FLUSH LOGS"));

  // The window is wide enough that the load's events stay in it on a slow
  // machine (the database is this test's own; the sample's events are
  // weeks old, so none falls inside).
  Ran measure = testing::Run({"bench", "measure", "--db", db, "--sample", "1s", "--window", "10m", "--vector-metrics",
                              vector_metrics, "--json"},
                             env);
  ASSERT_EQ(measure.status, 0) << measure.output;
  auto r = json::Parse(measure.output);
  ASSERT_TRUE(r) << measure.output;
  EXPECT_GT(r->Find("ingest")->Find("by_index")->Find("web")->AsInt64().value_or(0), 0);
  EXPECT_GT(r->Find("clickhouse")->Find("inserts")->AsInt64().value_or(0), 0);
  EXPECT_GT(r->Find("clickhouse")->Find("rows_per_insert")->AsDouble().value_or(0), 0);
  std::set<std::string> names;
  for (const auto& p : r->Find("processes")->items()) names.insert(p.Find("name")->AsString());
  EXPECT_TRUE(names.contains("clickhouse")) << measure.output;
  EXPECT_TRUE(names.contains("vector")) << measure.output;
  EXPECT_TRUE(names.contains("orvanel")) << measure.output;
  EXPECT_GE(r->Find("vector")->Find("sent_events")->AsDouble().value_or(0), static_cast<double>(sent));
  // The six default searches answer on the engine.
  ASSERT_EQ(r->Find("searches")->size(), 6u);
  for (const auto& t : r->Find("searches")->items()) {
    const json::Value* err = t.Find("error");
    EXPECT_TRUE(!err || err->AsString().empty()) << t.Find("query")->AsString() << ": " << err->AsString();
  }

  // The text form of a live reading, figures masked.
  Ran text = testing::Run({"bench", "measure", "--db", db, "--sample", "1s", "--window", "10m", "--vector-metrics",
                           fmt::format("http://127.0.0.1:{}/metrics", metrics_port)},
                          env);
  ASSERT_EQ(text.status, 0) << text.output;
  const std::string masked = MaskReport(text.output);
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  const std::filesystem::path golden =
      std::filesystem::path(src && *src ? src : ".") / "cmd/orvanel/testdata/bench_measure.txt";
  const char* update = std::getenv("ORVANEL_UPDATE_GOLDEN");
  if (update && std::string_view(update) == "1") {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << masked;
  } else {
    EXPECT_EQ(masked, Slurp(golden)) << text.output;
  }
}

}  // namespace
}  // namespace orvanel::cmd

namespace orvanel::cmd {
namespace {

TEST(BenchText, AReportAndLoadLines) {
  bench::Report r;
  r.Window = "5m0s";
  r.Ingest.Events = 840000;
  r.Ingest.PerSecond = 2800;
  r.Ingest.ByIndex = {{"web", 500000}, {"os", 340000}};
  r.Ingest.LagP50Ms = 850;
  r.Ingest.LagP95Ms = 12345;
  r.ClickHouse.Inserts = 300;
  r.ClickHouse.InsertsPerSecond = 1;
  r.ClickHouse.RowsPerInsert = 2800;
  r.ClickHouse.Errors = {{"system.parts", "ACCESS_DENIED"}};
  r.ClickHouse.MemoryUsed = 1536;
  r.Vector = bench::VectorFigures{.Received = 10, .Sent = 9, .BufferEvents = {{"to_ch", 3}}, .BufferBytes = {{"to_ch", 2048}}};
  r.Processes = {{"clickhouse", 10, 150.25, int64_t{1} << 30}};
  r.SearchAs = "orvanel";
  r.Searches = {{.Query = "index=web", .Ms = 12.5, .Rows = 6, .LimitedBy = "rows"}, {.Query = "index=os | sort", .Error = "no"}};
  EXPECT_EQ(reportText(r),
            "Ingest, last 5m0s\n"
            "  840000 events, 2800 a second (10.1 million an hour)\n"
            "    os           340000\n"
            "    web          500000\n"
            "  lag, send to stored: avg 0ms  p50 850ms  p95 12.3s  p99 0ms  max 0ms\n"
            "ClickHouse\n"
            "  system.parts: ACCESS_DENIED\n"
            "  300 inserts, 1.00 a second, 2800 rows each\n"
            "  0 merges running\n"
            "  delayed inserts 0, rejected inserts 0 (since ClickHouse started)\n"
            "  disk 0 B free of 0 B\n"
            "  memory 1.5 KiB\n"
            "Vector\n"
            "  received 10, sent 9, discarded 0, errors 0 (since Vector started)\n"
            "  buffer to_ch: 3 events, 2.0 KiB\n"
            "Processes\n"
            "  clickhouse  pid 10      cpu 150.2%  memory 1.0 GiB\n"
            "Searches under load, as orvanel: no search user configured, so without the search profile's limits\n"
            "      12ms     6 rows (cut by the rows cap)  index=web\n"
            "       0ms  index=os | sort  error: no\n");
  bench::Stats s{.Elapsed = 10s, .Sent = 28000, .Errors = 5, .Reconnects = 1, .LastError = "down", .Rate = 2800,
                 .Interval = 10s, .IntervalSent = 28000, .IntervalErrors = 5, .IntervalRate = 2800};
  EXPECT_EQ(loadLine(s), "    10s  last 10s: sent 28000 (2800 a second) failed 5  total: sent 28000 (2800 a second) "
                         "failed 5: down  reconnects 1");
}

}  // namespace
}  // namespace orvanel::cmd
