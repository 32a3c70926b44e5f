// A converted correlation on ClickHouse against the plain search of its
// events, in the same run: over 1,000,000 synthetic events of a day (the
// development generators) of which 100,000 match the rule, the event_count
// Test search of "whoami five times in ten minutes" against its Events search
// followed by "| stats count", with the stages of each run (how much ran in
// SQL, how much in the engine) (goal: at most 5x). Then ConvertCorrelation
// of a temporal over ten rules against Convert of the same ten rules alone
// (goal: at most 2x). Each pair also prints its ratio line of rounds in
// turns (bench/interleave.h), the figure to quote.
//
//   build/bench/sigma_correlation_bench [--events=1000000] [--matching=100000] [--keep]
//   (--keep leaves the loaded database bench_sigma_corr, to run its statements
//   by hand)
//   (from the checkout, or with ORVANEL_SOURCE_DIR; ORVANEL_TEST_CLICKHOUSE
//   picks a running stand-in, else one is started here)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/clickhouse_fixture.h"
#include "bench/die.h"
#include "bench/ratio_line.h"
#include "internal/chsql/builder.h"
#include "internal/devdata/events.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/correlate.h"
#include "internal/sigma/rule.h"

namespace {

using namespace orvanel;

constexpr std::string_view kDB = "bench_sigma_corr";
const absl::Time kStart = devdata::kDatasetStart;

template <typename F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

devdata::Event Whoami(absl::Time t, int user) {
  json::Value::Object f;
  f.emplace_back("Channel", json::Value("Microsoft-Windows-Sysmon/Operational"));
  f.emplace_back("EventID", json::Value(1));
  f.emplace_back("Image", json::Value("C:\\Windows\\System32\\whoami.exe"));
  f.emplace_back("CommandLine", json::Value("whoami /all"));
  f.emplace_back("User", json::Value(fmt::format("user{}", user)));
  return devdata::Event{t,
                        "win",
                        fmt::format("ws-{}", user % 20),
                        "sysmon",
                        "windows:event:json",
                        "whoami /all",
                        json::Value(std::move(f))};
}

bool Load(const ch::Client& client, int events, int matching) {
  auto ctx = base::Context::Background();
  if (!devdata::CreateSchema(ctx, client, kDB, true)) return false;
  devdata::Rand r(7);
  const absl::TimeZone utc = absl::UTCTimeZone();
  std::vector<std::string> rows;
  const int every = events / std::max(matching, 1);
  for (int i = 0; i < events; ++i) {
    const absl::Time t = kStart + absl::Milliseconds(int64_t{86400000} * i / events);
    devdata::Event e;
    if (matching > 0 && i % every == 0 && i / every < matching) {
      e = Whoami(t, static_cast<int>(r.Below(50)));
    } else {
      switch (i % 3) {
        case 0:
          e = devdata::Web(r, t, utc);
          break;
        case 1:
          e = devdata::Auth(r, t, utc);
          break;
        default:
          e = devdata::App(r, t, utc);
          break;
      }
    }
    rows.push_back(devdata::eventRow(e));
    if (rows.size() == 100000 || i + 1 == events) {
      if (!client.Insert(ctx, devdata::eventsTable(kDB), rows)) return false;
      rows.clear();
    }
  }
  return true;
}

struct Timed {
  double seconds = 1e9;
  search::Result last;
};

Timed RunBest(const ch::Client& client, const std::string& q, int reps) {
  Timed out;
  search::Options so;
  so.Database = std::string(kDB);
  so.Now = kStart + absl::Hours(24);
  so.Earliest = std::to_string(absl::ToUnixSeconds(kStart));
  so.Latest = std::to_string(absl::ToUnixSeconds(kStart + absl::Hours(24)));
  so.Indexes = {"*"};
  for (int i = 0; i < reps; ++i) {
    base::Result<search::Result> r;
    double s = Seconds([&] { r = search::Run(base::Context::Background(), client, q, so); });
    if (!r) {
      std::fprintf(stderr, "search failed: %s\n%s\n", r.error().message().c_str(), q.c_str());
      std::exit(1);
    }
    if (s < out.seconds) {
      out.seconds = s;
      out.last = std::move(*r);
    }
  }
  return out;
}

void PrintStages(const char* what, const Timed& t) {
  std::printf("%s: %.3f s, %zu rows; in the engine: %zu command(s)\n", what, t.seconds,
              t.last.Rows.size(), t.last.Residual.size());
  for (const auto& s : t.last.Stages)
    std::printf("    %-10s %9.1f ms  %s\n", s.Name.c_str(), s.MS, s.Detail.c_str());
}

std::vector<sigma::Rule> TenRules() {
  std::vector<sigma::Rule> out;
  std::string corr = "title: Ten\ncorrelation:\n  type: temporal\n  rules:\n";
  for (int i = 0; i < 10; ++i) {
    auto r = sigma::ParseRule(
        fmt::format("title: R{0}\nname: r{0}\nlogsource: {{product: windows, category: "
                    "process_creation}}\ndetection:\n  sel:\n    Image|endswith: '\\tool{0}.exe'\n"
                    "    CommandLine|contains: ' /x{0}'\n  filter:\n    User|cased: 'SYSTEM'\n"
                    "  condition: sel and not filter\n",
                    i));
    if (!r) benchfix::Die("failed");
    out.push_back(*r);
    corr += fmt::format("    - r{}\n", i);
  }
  corr += "  group-by: [host]\n  timespan: 10m\n  condition: {gte: 3}\n";
  auto c = sigma::ParseRule(corr);
  if (!c) benchfix::Die("failed");
  out.push_back(*c);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 1000000, matching = 100000;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) events = std::atoi(argv[i] + 9);
    if (std::strncmp(argv[i], "--matching=", 11) == 0) matching = std::atoi(argv[i] + 11);
    if (std::strcmp(argv[i], "--keep") == 0) keep = true;
  }
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  const std::string root = src ? src : ".";

  sigma::Options o;
  o.Table = sigma::NewTable({});

  // The conversion alone.
  {
    auto rules = TenRules();
    std::vector<sigma::Ref> refs;
    for (int i = 0; i < 10; ++i)
      refs.push_back(sigma::Ref{rules[i].Name, rules[i].Title, rules[i], o});
    const int n = 500;
    size_t sink = 0;
    auto plain_once = [&] {
      for (int k = 0; k < n; ++k) {
        for (int i = 0; i < 10; ++i) sink += sigma::Convert(rules[i], o).Query.size();
      }
    };
    auto corr_once = [&] {
      for (int k = 0; k < n; ++k)
        sink += sigma::ConvertCorrelation(rules[10], refs, 15).Query.size();
    };
    // A first pass of each fills the field-name and row caches; then the
    // best of five alternating rounds, which the load of the machine moves
    // least.
    plain_once();
    corr_once();
    double plain = 1e9, corr = 1e9;
    std::vector<double> plain_ms, corr_ms;
    for (int round = 0; round < 5; ++round) {
      plain_ms.push_back(Seconds(plain_once) * 1e3);
      corr_ms.push_back(Seconds(corr_once) * 1e3);
      plain = std::min(plain, plain_ms.back() / 1e3);
      corr = std::min(corr, corr_ms.back() / 1e3);
    }
    std::printf(
        "Convert of 10 rules: %.1f us; ConvertCorrelation of a temporal over them: %.1f us; ratio "
        "%.2f [%zu]\n",
        plain / n * 1e6, corr / n * 1e6, corr / plain, sink % 10);
    std::printf("%s\n", bench::RatioLine("ConvertCorrelation/Convert of its ten rules",
                                         bench::Spread(corr_ms, plain_ms))
                            .c_str());
  }

  // The searches.
  auto docs = sigma::ReadFile(Slurp(root + "/internal/sigma/testdata/correlate/whoami_burst.yml"));
  if (docs.size() != 2 || !docs[0].Rule || !docs[1].Rule) {
    std::fprintf(stderr, "run from the checkout or set ORVANEL_SOURCE_DIR\n");
    return 1;
  }
  sigma::Result res = sigma::ConvertCorrelation(
      *docs[1].Rule, {sigma::Ref{"whoami_all", "", *docs[0].Rule, o}}, 15);
  if (!res.Problems.empty()) {
    std::fprintf(stderr, "%s\n", res.Problems[0].c_str());
    return 1;
  }
  auto chx = benchfix::OpenClickHouse();
  if (!chx) {
    std::fprintf(stderr, "%s\n", chx.error().message().c_str());
    return 1;
  }
  double load = Seconds([&] {
    if (!Load(*chx->client, events, matching)) benchfix::Die("failed");
  });
  std::printf("loaded %d events (%d matching) in %.1f s\n", events, matching, load);
  // The two in turns (ORVANEL_BENCH_ROUNDS, 5 unless set): the ratio line of
  // the rounds, and the best of each for the stages below.
  Timed count, test;
  std::vector<double> test_ms, count_ms;
  for (int round = 0; round < bench::PairRounds(5); ++round) {
    const bool test_first = round % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      const bool is_test = (side == 0) == test_first;
      Timed t = RunBest(*chx->client, is_test ? res.Test : res.Events + " | stats count", 1);
      (is_test ? test_ms : count_ms).push_back(t.seconds * 1e3);
      Timed& best = is_test ? test : count;
      if (t.seconds < best.seconds) best = std::move(t);
    }
  }
  // Where the time goes: the window count alone (its peak, so that it is
  // computed), before the filter and the condensing stats.
  const std::string window = res.Test.substr(0, res.Test.find(" | where "));
  Timed stream = RunBest(*chx->client, window + " | stats max(" + res.Metric + ")", 5);
  PrintStages("Events | stats count", count);
  PrintStages("sort and streamstats | stats max", stream);
  PrintStages("Test", test);
  std::printf("Test / (Events | stats count): %.2f\n", test.seconds / count.seconds);
  std::printf("%s\n", bench::RatioLine("Test/Events | stats count", bench::Spread(test_ms, count_ms)).c_str());
  if (!keep) {
    (void)chx->client->Exec(base::Context::Background(),
                            "DROP DATABASE IF EXISTS " + chsql::Quote(kDB));
  }
  return 0;
}
