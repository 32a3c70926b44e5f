// The load generator against the plain operation underneath, in the same run:
// Load at a rate no target reaches, to a discarding loopback TCP sink and to
// a loopback responder answering 200, against writing the same prepared bytes
// to the same peers (goal: at least 0.5x); Load's pacing at 2,800 a second for
// 10 s (goal: within 1 % of 28,000); and reading and summarising 10,000
// measure reports against a plain decode of the same lines (goal: at most
// 1.5x). The pairs run in turns too: Pair/LoadThenRawTCP and
// Pair/LoadThenRawHEC (each side's time for 100,000 events from a half-second
// run, 5 rounds) and Pair/SummarizeThenDecode.
//
//   build/bench/bench_load_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <absl/time/clock.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "bench/loopback.h"
#include "internal/bench/check.h"
#include "internal/bench/load.h"
#include "internal/bench/report.h"
#include "internal/devdata/events.h"
#include "internal/egress/egress.h"
#include "internal/json/json.h"

namespace {

using namespace orvanel;
using namespace std::chrono_literals;

// Reads and drops whatever comes, on every connection; with http, answers
// each request (found by its Content-Length) with 200.
class Peer {
 public:
  // The thread is started in the body and not in the initialiser list: conns_ is declared after
  // accept_ and must exist before the thread adds to it.
  explicit Peer(bool http) : fd_(benchfix::ListenLoopback()), http_(http) {
    accept_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop see a stop request; a plain accept would block and the
        // destructor's join would hang.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        // Each connection is served on its own thread, so a busy sender doesn't hold up the
        // others. Only the accept thread touches conns_ until the destructor has joined it.
        if (c >= 0) conns_.emplace_back([this, c](std::stop_token s) { Serve(c, s); });
      }
    });
  }
  // The order matters: once the accept thread is joined, conns_ can't grow any more. All
  // connections are asked to stop before clear joins them one by one, so their waits of up to 50
  // ms overlap. The listening socket is closed when no thread uses it.
  ~Peer() {
    accept_.request_stop();
    accept_.join();
    for (auto& t : conns_) t.request_stop();
    conns_.clear();
    ::close(fd_);
  }
  // rawTCP cuts the port out of this string by position, so the address must keep its form.
  std::string addr() const { return fmt::format("127.0.0.1:{}", benchfix::PortOf(fd_)); }

 private:
  // Reads until the sender closes, an error occurs or a stop is requested. head and body_left live
  // across reads, because TCP may split a request anywhere or deliver several in one read.
  void Serve(int c, const std::stop_token& st) {
    std::vector<char> buf(1 << 20);
    std::string head;
    size_t body_left = 0;
    while (!st.stop_requested()) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      // The plain sink never looks at the bytes, which keeps its own cost low beside the sender's.
      if (!http_) continue;
      size_t at = 0;
      while (at < static_cast<size_t>(n)) {
        // Inside a body the bytes are skipped in one step. With 1,000 left and 600 read, 400
        // remain and the answer waits for the next read; bytes after the body's end start the next
        // request's head.
        if (body_left > 0) {
          size_t take = std::min(body_left, static_cast<size_t>(n) - at);
          body_left -= take;
          at += take;
          if (body_left == 0) Answer(c);
          continue;
        }
        // The head is collected byte by byte, so its closing blank line is found even when it
        // falls across two reads.
        head.push_back(buf[at++]);
        if (head.ends_with("\r\n\r\n")) {
          // The name with its colon and space is 16 characters, and stoul stops at the carriage
          // return, so "Content-Length: 42" gives 42. Without the header the body counts as empty
          // and the request is answered at once.
          size_t cl = head.find("Content-Length: ");
          body_left = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
          head.clear();
          if (body_left == 0) Answer(c);
        }
      }
    }
    ::close(c);
  }
  // The explicit length of 0 tells the client that the reply is complete, so it can go on using
  // the connection.
  static void Answer(int c) {
    static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    (void)!::write(c, kOk.data(), kOk.size());
  }

  int fd_;
  bool http_;
  std::jthread accept_;
  std::vector<std::jthread> conns_;
};

// The same bytes as Load makes, prepared once.
std::string SyslogLines(int n) {
  devdata::Rand r(1);
  std::string out;
  for (int i = 0; i < n; ++i) out += bench::syslogLine(r, absl::Now()) + "\n";
  return out;
}

// One JSON object a line. The caller's n must be the number rawHEC counts for each post, which is
// why both callers pass kHECBatch.
std::string CollectorBody(int n) {
  devdata::Rand r(1);
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto e = devdata::Web(r, absl::Now(), absl::LocalTimeZone());
    out += "{\"event\":" + json::QuoteString(e.raw, true) + ",\"host\":" + json::QuoteString(e.host, true) +
           ",\"index\":\"web\",\"source\":\"/var/log/nginx/access.log\",\"sourcetype\":\"nginx:access\",\"time\":1}\n";
  }
  return out;
}

constexpr auto kRun = 3s;

// Each sender for `run`; the events it sent.
int64_t loadTCP(Peer& sink, std::chrono::milliseconds run) {
  auto [s, st] = bench::Load(base::Context::Background(), {.Targets = {{.Kind = "syslog-tcp", .Addr = sink.addr()}},
                                                           .Rate = 100000000,
                                                           .Duration = run});
  return s.Sent;
}

// lines must hold exactly 20,000 events, the number added for each pass. The clock is checked only
// between passes, so a pass that has begun goes on beyond the end of the run.
int64_t rawTCP(Peer& sink, const std::string& lines, std::chrono::milliseconds run) {
  int64_t sent = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(sink.addr().substr(10))));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const auto end = std::chrono::steady_clock::now() + run;
  while (std::chrono::steady_clock::now() < end) {
    size_t off = 0;
    while (off < lines.size()) {
      // send may take only part of the data, so off moves by what it took. MSG_NOSIGNAL turns a
      // closed peer into an error return instead of a SIGPIPE that would end the process.
      ssize_t w = ::send(fd, lines.data() + off, lines.size() - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    sent += 20000;
  }
  ::close(fd);
  return sent;
}

int64_t loadHEC(Peer& responder, std::chrono::milliseconds run) {
  auto [s, st] = bench::Load(base::Context::Background(),
                             {.Targets = {{.Kind = "hec", .Addr = "http://" + responder.addr(), .Token = "t"}},
                              .Rate = 100000000,
                              .Duration = run});
  return s.Sent;
}

// A batch as big as Load's at its own pace makes: the rate of one 10 ms tick
// is unbounded, so use the size Load settled on in the same run's spirit.
constexpr int kHECBatch = 20000;

// One client serves the whole run. Only a post answered with 200 adds its batch, so failed posts
// lower the rate instead of raising it.
int64_t rawHEC(Peer& responder, const std::string& body, std::chrono::milliseconds run) {
  auto client = egress::Client("bench", 10s);
  const std::string url = "http://" + responder.addr() + "/services/collector/event";
  int64_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + run;
  while (std::chrono::steady_clock::now() < end) {
    auto r = client->Do(base::Context::Background(),
                        {.method = "POST", .url = url, .headers = {{"Authorization", "Splunk t"}}, .body = body});
    if (r && r->status == 200) sent += kHECBatch;
  }
  return sent;
}

void BM_LoadTCP(benchmark::State& state) {
  Peer sink(false);
  int64_t sent = 0;
  for (auto _ : state) sent += loadTCP(sink, kRun);
  // This makes the library report items_per_second, which Ratios reads to compare the rows.
  state.SetItemsProcessed(sent);
}

void BM_RawTCP(benchmark::State& state) {
  Peer sink(false);
  // Prepared before the loop, so the raw side pays only for sending.
  const std::string lines = SyslogLines(20000);
  int64_t sent = 0;
  for (auto _ : state) sent += rawTCP(sink, lines, kRun);
  state.SetItemsProcessed(sent);
}

void BM_LoadHEC(benchmark::State& state) {
  Peer responder(true);
  int64_t sent = 0;
  for (auto _ : state) sent += loadHEC(responder, kRun);
  state.SetItemsProcessed(sent);
}

void BM_RawHEC(benchmark::State& state) {
  Peer responder(true);
  const std::string body = CollectorBody(kHECBatch);
  int64_t sent = 0;
  for (auto _ : state) sent += rawHEC(responder, body, kRun);
  state.SetItemsProcessed(sent);
}

// A sender's time for 100,000 events, from a half-second run: the pair's
// sides, so that the ratio of times is the inverse of the rates'.
template <typename Send>
auto per100k(Send send) {
  // send is captured by value because the returned callable outlives this call; what send itself
  // refers to, such as the peer and the prepared bytes, must live until RunPair returns. If
  // nothing was sent the side reports -1, which avoids a division by zero.
  return bench::Reported([send] {
    const int64_t sent = send(std::chrono::milliseconds(500));
    return sent > 0 ? 1000.0 * 100000 / static_cast<double>(sent) : -1.0;
  });
}

void BM_TCPPair(benchmark::State& state) {
  Peer sink(false);
  const std::string lines = SyslogLines(20000);
  // Both sides send to the same peer, so its cost weighs on both alike.
  bench::RunPair(
      state, "Load/raw writes to a TCP sink, time for 100,000 events",
      per100k([&](std::chrono::milliseconds run) { return loadTCP(sink, run); }),
      per100k([&](std::chrono::milliseconds run) { return rawTCP(sink, lines, run); }), {.alternate = true});
}
void BM_HECPair(benchmark::State& state) {
  Peer responder(true);
  const std::string body = CollectorBody(kHECBatch);
  bench::RunPair(
      state, "Load/raw posts to a collector, time for 100,000 events",
      per100k([&](std::chrono::milliseconds run) { return loadHEC(responder, run); }),
      per100k([&](std::chrono::milliseconds run) { return rawHEC(responder, body, run); }), {.alternate = true});
}

void BM_Pacing2800(benchmark::State& state) {
  Peer sink(false);
  for (auto _ : state) {
    auto [s, st] = bench::Load(base::Context::Background(),
                               {.Targets = {{.Kind = "syslog-tcp", .Addr = sink.addr()}}, .Rate = 2800, .Duration = 10s});
    state.counters["sent"] = static_cast<double>(s.Sent);
    // The target is 2,800 x 10 = 28,000 events; 27,720 sent gives -1, and a positive figure means
    // too many were sent.
    state.counters["off_pct"] = 100.0 * (static_cast<double>(s.Sent) - 28000) / 28000;
  }
}

// One report a line, a minute apart. The figures agree with each other: 2,800 a second over five
// minutes is 840,000 events, which is also the sum of the two indexes. The rate and the buffer
// figure vary with i, so the reports are not all alike.
std::string ReportLines() {
  std::string out;
  for (int i = 0; i < 10000; ++i) {
    bench::Report r;
    r.At = absl::FromUnixSeconds(1765000000 + 60 * i);
    r.Window = "5m0s";
    r.Ingest.PerSecond = 2800 + i % 50;
    r.Ingest.Events = 840000;
    r.Ingest.ByIndex = {{"web", 500000}, {"os", 340000}};
    r.ClickHouse.BytesOnDisk = 1000000 + i;
    r.Vector = bench::VectorFigures{.BufferEvents = {{"out_clickhouse", 10.0 * (i % 7)}}};
    r.Processes = {{"clickhouse", 10, 150, 1 << 30}, {"vector", 11, 40, 200 << 20}};
    for (const auto& q : bench::kDefaultSearches) r.Searches.push_back({.Query = q, .Ms = 100, .Rows = 10});
    out += json::Marshal(r).value() + "\n";
  }
  return out;
}

// Reading the lines is part of what is measured, as the plain decode reads them too. The step's
// rate matches the base rate in ReportLines.
void summarizeOnce(const std::string& lines) {
  bench::Step step;
  step.Name = "2800";
  step.Rate = 2800;
  step.Reports = bench::ReadReports(lines).value();
  benchmark::DoNotOptimize(bench::Summarize(step, {}));
}

// Relies on every line ending in a newline, as ReportLines writes them: end is then always found,
// and end + 1 is the start of the next line or the end of the text. Adding up the sizes gives each
// decoded value a use.
void plainDecode(const std::string& lines) {
  size_t n = 0;
  for (size_t at = 0; at < lines.size();) {
    size_t end = lines.find('\n', at);
    n += json::Parse(std::string_view(lines).substr(at, end - at))->size();
    at = end + 1;
  }
  benchmark::DoNotOptimize(n);
}

void BM_ReadAndSummarize(benchmark::State& state) {
  const std::string lines = ReportLines();
  for (auto _ : state) summarizeOnce(lines);
}

void BM_PlainDecode(benchmark::State& state) {
  const std::string lines = ReportLines();
  for (auto _ : state) plainDecode(lines);
}

void BM_SummarizePair(benchmark::State& state) {
  const std::string lines = ReportLines();
  // Neither side waits for a peer here, so the thread's CPU time is compared, which leaves out the
  // time other processes take.
  bench::RunPair(
      state, "read and summarise/plain decode", [&] { summarizeOnce(lines); }, [&] { plainDecode(lines); },
      {.clock = bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}

// One iteration already lasts kRun, so the library is kept from repeating it. Real time is needed
// because the rate is events by the wall clock, and the benchmark thread's CPU time would leave
// out waiting and the work of other threads.
BENCHMARK(BM_LoadTCP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawTCP)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadHEC)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawHEC)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pacing2800)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// These rows are short, so the library picks the number of iterations itself.
BENCHMARK(BM_ReadAndSummarize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TCPPair)->Name("Pair/LoadThenRawTCP")->Unit(benchmark::kMillisecond)->Iterations(bench::PairRounds(5))->UseRealTime();
BENCHMARK(BM_HECPair)->Name("Pair/LoadThenRawHEC")->Unit(benchmark::kMillisecond)->Iterations(bench::PairRounds(5))->UseRealTime();
BENCHMARK(BM_SummarizePair)->Name("Pair/SummarizeThenDecode")->Unit(benchmark::kMillisecond)->Apply(bench::PairRows);

// Collects each row's rate and time as it is reported, and prints the ratios in Finalize, when all
// rows have run.
class Ratios : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Only rows that call SetItemsProcessed have this counter; the others get a rate of 0.
      auto it = r.counters.find("items_per_second");
      rates_[r.benchmark_name()] = it == r.counters.end() ? 0 : double(it->second);
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The full names carry suffixes for settings such as the iteration count and real time, so
    // rows are looked up by prefix. A row that was filtered out gives 0.
    auto find = [](const std::map<std::string, double>& m, const std::string& prefix) {
      for (const auto& [k, v] : m) {
        if (k.starts_with(prefix)) return v;
      }
      return 0.0;
    };
    auto rate = [&](const char* ours, const char* ref) {
      double a = find(rates_, ours), b = find(rates_, ref);
      // Without the reference row there is nothing to divide by, and the line is left out. 400,000
      // against 800,000 events a second prints 0.50.
      if (b > 0) fmt::print("{}: {:.2f} x {} in events a second (rows run apart)\n", ours, a / b, ref);
    };
    rate("BM_LoadTCP", "BM_RawTCP");
    rate("BM_LoadHEC", "BM_RawHEC");
    // These are times and not rates, so here a lower ratio is better: 3 ms against 2 ms prints
    // 1.50.
    double a = find(times_, "BM_ReadAndSummarize"), b = find(times_, "BM_PlainDecode");
    if (b > 0) fmt::print("BM_ReadAndSummarize: {:.2f} x BM_PlainDecode (rows run apart)\n", a / b);
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Ratios reporter;
  // The reporter has to be passed in here; with the library's default one the ratios would not be
  // printed.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
