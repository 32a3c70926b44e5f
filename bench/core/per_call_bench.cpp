// What a call costs that it need not, each pair in turns, ours (the tree's
// way now) against the way it was, written out here:
//  1. Pair/MillisThenFormatTime: 10,000 millisecond texts (ClickHouse's
//     DateTime64(3) form) by base::FormatMillis, against absl::FormatTime's
//     parse of the same fixed format a call.
//  2. Pair/AuditHeldThenReopened: 1,000 audit records through auth::Audit,
//     which keeps its file open and looks at its path, against the folder
//     check, open, write and close a record it did before.
//  3. Pair/JobPageThenCopy: a page of 10 rows of a 20,000-row job's answer
//     made into the answer's JSON, against the answer's JSON made whole (its
//     rows copied) and its rows replaced by the page.
//  4. Pair/JobSearchThenCopy: `head 5` over a 20,000-row job's answer, read
//     where it is, against a copy of the answer first (its JSON rows and
//     table).
//  5. Pair/TokensThenEscapes: the feed readers' check of a 100,000-record
//     JSON body (escapes, numbers and words, one pass), against the escape
//     pass alone it was; Parse/JSON is the body's whole parse, for scale.
// No goal: the lines show before and after.
//
//   build/bench/per_call_bench
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/auth/records/audit.h"
#include "internal/base/text.h"
#include "internal/exec/value.h"
#include "internal/fsutil/fsutil.h"
#include "internal/intel/parse.h"
#include "internal/jobs/api/internal.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

void BM_MillisThenFormatTime(benchmark::State& state) {
  std::vector<absl::Time> times;
  const absl::Time now = absl::Now();
  for (int i = 0; i < 10000; ++i) times.push_back(now - absl::Milliseconds(int64_t(i) * 7919));
  size_t sink = 0;
  bench::RunPair(
      state, "FormatMillis/absl::FormatTime 10000 times",
      [&] {
        for (absl::Time t : times) sink += base::FormatMillis(t, ' ').size();
      },
      [&] {
        for (absl::Time t : times) sink += absl::FormatTime("%Y-%m-%d %H:%M:%E3S", t, absl::UTCTimeZone()).size();
      },
      {.clock = bench::PairClock::kThreadCPU});
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_MillisThenFormatTime)->Name("Pair/MillisThenFormatTime")->Apply(bench::PairRows);

// The record as it was written: its folder made, the file opened, written
// and closed.
void reopenedRecord(const std::string& path, const std::string& line) {
  (void)fsutil::MkdirAllOwned(std::filesystem::path(path).parent_path().string(), 0750);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  ::close(fd);
}

void BM_AuditHeldThenReopened(benchmark::State& state) {
  benchfix::TempDir dir("per_call_bench");
  auto audit = auth::NewAudit(dir.path());
  const std::string other = dir.path() + "/other/audit/audit.jsonl";
  auth::AuditEvent e{.Event = "search", .Actor = "admin", .Via = "session", .IP = "192.0.2.1", .OK = true};
  e.Details["query"] = json::Value("index=web | head 10");
  json::EncodeOptions opts;
  opts.escape_html = true;
  auto record = [&] {
    auth::AuditEvent x = e;
    x.Time = absl::Now();
    return x;
  };
  bench::RunPair(
      state, "audit held/reopened 1000 records",
      [&] {
        for (int i = 0; i < 1000; ++i) audit->Log(record());
      },
      [&] {
        for (int i = 0; i < 1000; ++i) {
          std::string line = json::Marshal(record(), opts).value_or("");
          line += '\n';
          reopenedRecord(other, line);
        }
      },
      {.clock = bench::PairClock::kThreadCPU});
}
BENCHMARK(BM_AuditHeldThenReopened)->Name("Pair/AuditHeldThenReopened")->Apply(bench::PairRows);

// A job's answer of n rows of ten fields, its table beside its JSON.
jobs::api::SearchResponse answerOf(int n) {
  jobs::api::SearchResponse r;
  r.Query = "index=web";
  r.Events = true;
  r.Columns = {"_time", "host", "source", "status", "bytes", "user", "path", "method", "agent", "_raw"};
  r.Table = exec::Table{r.Columns, {}, true};
  const absl::Time t0 = absl::FromUnixSeconds(1700000000);
  for (int i = 0; i < n; ++i) {
    exec::Row row;
    row.Set("_time", exec::Value(t0 + absl::Seconds(i)));
    row.Set("host", exec::Value(fmt::format("web-{}", i % 17)));
    row.Set("source", exec::Value(std::string("/var/log/nginx/access.log")));
    row.Set("status", exec::Value(int64_t(200 + i % 5)));
    row.Set("bytes", exec::Value(int64_t(1000 + i)));
    row.Set("user", exec::Value(fmt::format("u{}", i % 101)));
    row.Set("path", exec::Value(fmt::format("/p/{}", i)));
    row.Set("method", exec::Value(std::string(i % 3 ? "GET" : "POST")));
    row.Set("agent", exec::Value(std::string("Mozilla/5.0 (X11; Linux x86_64)")));
    row.Set("_raw", exec::Value(fmt::format("{} web-{} GET /p/{} 200 {}", i, i % 17, i, 1000 + i)));
    r.Rows.Push(search::api::jsonRow(row));
    r.Table.Rows.push_back(std::move(row));
  }
  r.Count = n;
  return r;
}

void BM_JobPageThenCopy(benchmark::State& state) {
  const jobs::api::SearchResponse resp = answerOf(20000);
  size_t sink = 0;
  bench::RunPair(
      state, "job page/whole answer copied 20000 rows",
      [&] {
        const auto& items = resp.Rows.items();
        std::vector<json::Value> page(items.begin() + 100, items.begin() + 110);
        jobs::api::SearchResponse head = jobs::api::withoutRows(resp);
        for (auto& v : page) head.Rows.Push(std::move(v));
        json::Value out = std::move(head).ToJSON();
        sink += json::Encode(out).size();
      },
      [&] {
        const auto& items = resp.Rows.items();
        std::vector<json::Value> page(items.begin() + 100, items.begin() + 110);
        json::Value out = resp.ToJSON();
        json::Value rows = json::Value::NewArray();
        for (auto& v : page) rows.Push(std::move(v));
        out.Set("rows", std::move(rows));
        sink += json::Encode(out).size();
      },
      {.clock = bench::PairClock::kThreadCPU});
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_JobPageThenCopy)->Name("Pair/JobPageThenCopy")->Apply(bench::PairRows);

void BM_JobSearchThenCopy(benchmark::State& state) {
  const jobs::api::SearchResponse resp = answerOf(20000);
  const auto ctx = base::Context::Background();
  const limits::Limits lim = limits::Defaults();
  const std::optional<absl::TimeZone> zone = absl::UTCTimeZone();
  size_t sink = 0;
  bench::RunPair(
      state, "job search/answer copied first 20000 rows",
      [&] {
        auto out = jobs::api::searchJobResult(ctx, lim, resp, "head 5", zone);
        sink += out ? out->Rows.items().size() : 0;
      },
      [&] {
        jobs::api::SearchResponse base = resp;
        auto out = jobs::api::searchJobResult(ctx, lim, base, "head 5", zone);
        sink += out ? out->Rows.items().size() : 0;
      },
      {.clock = bench::PairClock::kThreadCPU});
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_JobSearchThenCopy)->Name("Pair/JobSearchThenCopy")->Apply(bench::PairRows);

const std::string& feedBody() {
  static const std::string body = [] {
    std::string out = "{\"query_status\":\"ok\",\"data\":[\n";
    for (int i = 0; i < 100000; ++i) {
      out += fmt::format(
          "{}{{\"id\":\"{}\",\"ioc_value\":\"host-{}.evil-{}.example\",\"ioc_type\":\"domain\","
          "\"threat_type\":\"botnet_cc\",\"malware_printable\":\"Family {} with a \\\"longer\\\" text\","
          "\"confidence_level\":{},\"first_seen\":\"2024-05-01 10:{:02}:{:02} UTC\",\"tags\":[\"a\",null,true,1.5e3],"
          "\"reference\":\"https:\\/\\/reference.example\\/ioc\\/{}\"}}\n",
          i ? "," : "", i, i, i % 977, i % 50, i % 100, i % 60, (i / 60) % 60, i);
    }
    out += "]}\n";
    return out;
  }();
  return body;
}

// The escape pass alone, as the readers ran it before.
bool escapesOnly(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p))))) {
    if (end - p < 2) return false;
    if (p[1] == 'u') {
      auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
      if (end - p < 6 || !std::all_of(p + 2, p + 6, hex)) return false;
      p += 6;
    } else if (p[1] != '\0' && std::string_view("\"\\/bfnrt").find(p[1]) != std::string_view::npos) {
      p += 2;
    } else {
      return false;
    }
  }
  return true;
}

void BM_TokensThenEscapes(benchmark::State& state) {
  const std::string& body = feedBody();
  int ok = 0;
  bench::RunPair(
      state, fmt::format("tokens/escapes pass {} MB", body.size() >> 20),
      [&] { ok += intel::detail::tokensValid(body); }, [&] { ok += escapesOnly(body); },
      {.clock = bench::PairClock::kThreadCPU});
  if (ok != 2 * state.iterations()) state.SkipWithError("a pass refused the body");
}
BENCHMARK(BM_TokensThenEscapes)->Name("Pair/TokensThenEscapes")->Apply(bench::PairRows);

void BM_ParseJSON(benchmark::State& state) {
  const std::string& body = feedBody();
  for (auto _ : state) {
    auto p = intel::Parse(body, "json", std::nullopt);
    if (!p) state.SkipWithError(p.error().message().c_str());
  }
}
BENCHMARK(BM_ParseJSON)->Name("Parse/JSON")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
