// Admission: TryAcquire and Release of the search limiter from 10 threads,
// against a plain mutex lock and unlock. And POST /api/search over loopback
// to an engine on a stand-in started here, against search::Run with the
// options runSearch gives it, in the same process and run, each pair also
// in turns (Pair/PostThenRun/..., goal 1.1x or less), with the processor
// time each side costs the engine. And a small search
// right after a large one (45,000 rows of 1 KB, whose answer's decode passes
// the chunks the decoder holds) against the small search alone, in turns
// (Pair/AfterLargeThenAlone, goal 1.1x or less), with each side's processor
// time and page faults in the engine and in the stand-in.
//
//   build/bench/search_api_bench [--events=100000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/ch/client.h"
#include "internal/ch/internal_value.h"
#include "internal/chsql/builder.h"
#include "internal/limits/limiter.h"
#include "internal/limits/limits.h"
#include "internal/logx/logx.h"
#include "internal/routes/routes.h"
#include "internal/schema/events.h"
#include "internal/search/search.h"
#include "internal/server/listener.h"
#include "internal/server/server.h"
#include "standins/clickhouse/testing.h"

namespace {

using namespace orvanel;

int g_events = 100000;
constexpr std::string_view kDB = "bench_search_api";
constexpr int kLargeRows = 45000;  // in index big, 1 KB each

[[noreturn]] void die(std::string_view what) {
  std::fprintf(stderr, "search_api_bench: %.*s\n", int(what.size()), what.data());
  std::abort();
}

class Discard : public logx::Sink {
 public:
  void Write(std::string_view) override {}
};

// The stand-in with g_events web events over the last day, and the engine
// serving the routes over it on 127.0.0.1 with a signed-in admin.
struct Loopback {
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;
  std::unique_ptr<server::Server> srv;
  std::string dir, cookie;
  int port = 0;
  base::Context::CancelFunc cancel;
  std::future<base::Status> served;

  Loopback() {
    dir = chstandin::testing::TempDir("bench-search-api").string();
    standin = std::make_unique<chstandin::testing::Standin>(chstandin::testing::TempDir("bench-search-api-ch"),
                                                           std::vector<std::string>{"orvanel:pw"});
    if (!standin->Start()) die("setup step 1");
    client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin->port()), "default")->As("orvanel", "pw");
    auto ctx = base::Context::Background();
    for (const auto& sql : schema::Statements(kDB)) {
      if (!client->Exec(ctx, sql)) die("setup step 2");
    }
    if (!client->Exec(ctx, fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                                       "`sourcetype`, `_raw`, `fields`) SELECT now64(3) - toIntervalSecond(number % "
                                       "80000), now64(3), 'web', concat('web-', toString(number % 16)), 's', 'app', "
                                       "concat('user u', toString(number % 977), ' did login'), CAST('{{}}', 'JSON') "
                                       "FROM numbers({})",
                                       chsql::Quote(kDB), g_events))) {
      die("setup step 3");
    }
    if (!client->Exec(ctx, fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                                       "`sourcetype`, `_raw`, `fields`) SELECT now64(3) - toIntervalSecond(number % "
                                       "80000), now64(3), 'big', 'web-0', 's', 'app', concat(toString(number), ' ', "
                                       "repeat('x', 1000)), CAST('{{}}', 'JSON') FROM numbers({})",
                                       chsql::Quote(kDB), kLargeRows))) {
      die("setup step 3b");
    }
    auto opened = auth::Open(dir);
    if (!opened) die("setup step 4");
    std::shared_ptr<auth::Store> accounts = std::move(*opened);
    if (!accounts->CreateUser("ann", "", "admin", "correct-horse-battery-staple", false)) die("setup step 5");
    auto session = accounts->CreateSession("ann", "127.0.0.1", "bench");
    if (!session) die("setup step 6");
    cookie = *session;
    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir));
    cfg.Logger = std::make_shared<logx::Logger>(std::make_shared<Discard>(), false, logx::Level::kInfo);
    cfg.BudgetPerMinute = -1;
    cfg.Client = *client;
    cfg.Database = std::string(kDB);
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    srv = routes::New(std::move(cfg), std::move(areas));
    auto [c, cancel_fn] = base::Context::Background().WithCancel();
    cancel = cancel_fn;
    auto l = server::Listener::Listen("127.0.0.1:0");
    if (!l) die("setup step 7");
    std::string addr = l->Addr();
    port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    served = std::async(std::launch::async, [this, c, l = std::move(*l)]() mutable {
      return srv->Serve(c, std::move(l), "", "");
    });
  }
  ~Loopback() {
    cancel();
    served.wait();
    standin->Stop();
  }

  // One POST over a fresh connection; the status code, 0 when the exchange
  // failed.
  int Post(const std::string& body) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return 0;
    }
    std::string req = fmt::format(
        "POST /api/search HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nCookie: orvanel_session={}\r\n"
        "X-Orvanel-Client: web\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        cookie, body.size(), body);
    for (size_t off = 0; off < req.size();) {
      ssize_t n = ::write(fd, req.data() + off, req.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (got.size() < 12) return 0;
    return std::atoi(got.substr(9, 3).c_str());
  }
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

std::string searchBody(std::string_view query) {
  return fmt::format(R"({{"query":"{}","earliest":"-2d"}})", query);
}

// One POST of body; a status but 200 ends the row.
void postOnce(benchmark::State& state, const std::string& body) {
  int status = loopback().Post(body);
  if (status != 200) state.SkipWithError(fmt::format("status {}", status).c_str());
}

void postSearch(benchmark::State& state, std::string_view query) {
  const std::string body = searchBody(query);
  for (auto _ : state) postOnce(state, body);
}

// What runSearch hands the runner for this request.
search::Options runOptions() {
  Loopback& l = loopback();
  const limits::Limits lim = limits::Defaults();
  search::Options o;
  o.Database = std::string(kDB);
  o.Earliest = "-2d";
  o.Latest = "now";
  o.Limit = 1000;
  o.QueryID = "bench";
  o.Killer = *l.client;
  o.TableRows = lim.TableRows;
  o.MaxBytes = lim.TableBytes;
  o.Timeout = lim.Timeout;
  o.Settings["log_comment"] = "ann";
  o.Indexes = {"*"};
  return o;
}

void runOnce(benchmark::State& state, std::string_view query, const search::Options& o) {
  auto r = search::Run(base::Context::Background(), *loopback().client, query, o);
  if (!r) state.SkipWithError(r.error().message().c_str());
  benchmark::DoNotOptimize(r);
}

void runSearch(benchmark::State& state, std::string_view query) {
  const search::Options o = runOptions();
  for (auto _ : state) runOnce(state, query, o);
}

// The route and the runner alone, in turns (the wall clock: both wait on
// the stand-in), and what each costs this process's processors: the
// route's share past the runner's is what the API adds, a figure the
// stand-in's swings in wall time (12-14 ms a call) leave as it is.
void postThenRun(benchmark::State& state, std::string_view what, std::string_view query);
void BM_PostThenRunHead10(benchmark::State& s) { postThenRun(s, "head 10", "index=web | head 10"); }
void BM_PostThenRunStatsByHost(benchmark::State& s) {
  postThenRun(s, "stats by host", "index=web | stats count by host");
}

// Processor time (ms) and minor page faults of this process and of the
// stand-in's, summed over the calls Add times.
struct Cost {
  struct Sample {
    double engine_ms = 0, engine_faults = 0, standin_ms = 0, standin_faults = 0;
  };
  static Sample Now() {
    Sample s;
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    s.engine_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    s.engine_faults = static_cast<double>(u.ru_minflt);
    // Fields 10 (minflt), 14 and 15 (utime, stime in clock ticks) after the
    // command's closing parenthesis.
    std::ifstream in(fmt::format("/proc/{}/stat", loopback().standin->pid()));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 15 && rest >> f; ++i) {
      if (i == 10) s.standin_faults = std::stod(f);
      if (i == 14 || i == 15) s.standin_ms += std::stod(f) * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return s;
  }
  template <class F>
  void Add(F&& call) {
    const Sample a = Now();
    call();
    const Sample b = Now();
    sum.engine_ms += b.engine_ms - a.engine_ms;
    sum.engine_faults += b.engine_faults - a.engine_faults;
    sum.standin_ms += b.standin_ms - a.standin_ms;
    sum.standin_faults += b.standin_faults - a.standin_faults;
    ++calls;
  }
  double per(double v) const { return calls ? v / calls : 0; }
  double EngineMs() const { return per(sum.engine_ms); }
  double EngineFaults() const { return per(sum.engine_faults); }
  double StandinMs() const { return per(sum.standin_ms); }
  double StandinFaults() const { return per(sum.standin_faults); }
  Sample sum;
  int calls = 0;
};

void postThenRun(benchmark::State& state, std::string_view what, std::string_view query) {
  const std::string body = searchBody(query);
  const search::Options o = runOptions();
  Cost post, run;
  orvanel::bench::RunPair(
      state, fmt::format("POST /api/search/search::Run {}", what), [&] { post.Add([&] { postOnce(state, body); }); },
      [&] { run.Add([&] { runOnce(state, query, o); }); }, {.warmup = 1, .alternate = true});
  std::fprintf(stderr, "a call of the route/the runner, %.*s: engine %.3f/%.3f ms of processor (the API adds %.3f)\n",
               int(what.size()), what.data(), post.EngineMs(), run.EngineMs(), post.EngineMs() - run.EngineMs());
}

// A small search right after a large one, the large one untimed, against
// the small one after itself. The large one's decode must leave the
// decoder's chunk cache past its held chunks, or the row measures nothing.
void BM_AfterLargeThenAlone(benchmark::State& state) {
  const std::string small = searchBody("index=web | head 1000");
  const std::string large = searchBody("index=big | stats count by _raw");
  postOnce(state, large);
  if (ch::ChunkCache::Count().freed_bytes == 0) {
    state.SkipWithError("the large search's answer stayed within the decoder's held chunks");
    return;
  }
  // Whose the time is: the processor time and page faults of this process
  // (the engine) and of the stand-in over each side's timed calls.
  Cost after, alone;
  orvanel::bench::RunPair(
      state, "POST /api/search head 1000 after 45,000 rows of 1 KB/alone",
      orvanel::bench::WithReset([&] { after.Add([&] { postOnce(state, small); }); }, [&] { postOnce(state, large); }),
      orvanel::bench::WithReset([&] { alone.Add([&] { postOnce(state, small); }); }, [&] { postOnce(state, small); }),
      {.warmup = 1, .alternate = true});
  std::fprintf(stderr,
               "a call after the large/alone: engine %.2f/%.2f ms of processor and %.0f/%.0f page faults, stand-in "
               "%.2f/%.2f ms and %.0f/%.0f page faults\n",
               after.EngineMs(), alone.EngineMs(), after.EngineFaults(), alone.EngineFaults(), after.StandinMs(),
               alone.StandinMs(), after.StandinFaults(), alone.StandinFaults());
}

void BM_PostHead10(benchmark::State& s) { postSearch(s, "index=web | head 10"); }
void BM_RunHead10(benchmark::State& s) { runSearch(s, "index=web | head 10"); }
void BM_PostStatsByHost(benchmark::State& s) { postSearch(s, "index=web | stats count by host"); }
void BM_RunStatsByHost(benchmark::State& s) { runSearch(s, "index=web | stats count by host"); }
BENCHMARK(BM_PostHead10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunHead10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostStatsByHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunStatsByHost)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostThenRunHead10)->Name("Pair/PostThenRun/Head10")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_PostThenRunStatsByHost)
    ->Name("Pair/PostThenRun/StatsByHost")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_AfterLargeThenAlone)
    ->Name("Pair/AfterLargeThenAlone")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);

limits::Limiter& limiter() {
  static limits::Limiter l([] {
    limits::Limits x;
    x.Concurrency = 1000;
    x.PerUser = 1000;
    return x;
  }());
  return l;
}

void BM_AcquireRelease(benchmark::State& state) {
  limits::Limiter& l = limiter();
  std::string id = "t" + std::to_string(state.thread_index());
  int64_t refused = 0;
  for (auto _ : state) {
    limits::Search s;
    s.ID = id;
    s.User = "u" + std::to_string(state.thread_index() % 5);
    auto slot = l.TryAcquire(nullptr, std::move(s));
    if (slot) {
      (*slot)->Release();
    } else {
      ++refused;
    }
  }
  state.counters["refused"] = double(refused);
}
BENCHMARK(BM_AcquireRelease)->Threads(10);

void BM_MutexPair(benchmark::State& state) {
  static std::mutex mu;
  static int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_MutexPair)->Threads(10);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = std::atoi(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
