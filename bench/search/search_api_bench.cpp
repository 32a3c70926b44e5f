// Admission: TryAcquire and Release of the search limiter from 10 threads,
// against a plain mutex lock and unlock. And POST /api/search over loopback
// to an engine on a stand-in started here, against search::Run with the
// options runSearch gives it, in the same process and run, each pair also
// in turns (Pair/PostThenRun/..., goal 1.1x or less), with the processor
// time each side costs the engine. And a small search
// right after a large one (45,000 rows of 1 KB, whose answer's decode passes
// the chunks the decoder holds) against the small search alone, in turns
// (Pair/AfterLargeThenAlone, goal 1.1x or less), with the stand-in's own
// time for the statement and each process's processor, waits to run and
// page faults; and the two rows that say whose a difference is, against a
// statement of the stand-in's own that spends its processor as the large
// search does and hands the engine nothing (Pair/AfterLargeThenAfterBurn,
// Pair/AfterBurnThenAlone).
//
//   build/bench/search_api_bench [--events=100000]
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/die.h"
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
  benchfix::Leftover stop{[this] {
    if (standin) standin->Stop();
  }};

  Loopback() {
    dir = chstandin::testing::TempDir("bench-search-api").string();
    standin = std::make_unique<chstandin::testing::Standin>(chstandin::testing::TempDir("bench-search-api-ch"),
                                                           std::vector<std::string>{"orvanel:pw"});
    if (!standin->Start()) benchfix::Die("setup step 1");
    client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin->port()), "default")->As("orvanel", "pw");
    auto ctx = base::Context::Background();
    for (const auto& sql : schema::Statements(kDB)) {
      if (!client->Exec(ctx, sql)) benchfix::Die("setup step 2");
    }
    if (!client->Exec(ctx, fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                                       "`sourcetype`, `_raw`, `fields`) SELECT now64(3) - toIntervalSecond(number % "
                                       "80000), now64(3), 'web', concat('web-', toString(number % 16)), 's', 'app', "
                                       "concat('user u', toString(number % 977), ' did login'), CAST('{{}}', 'JSON') "
                                       "FROM numbers({})",
                                       chsql::Quote(kDB), g_events))) {
      benchfix::Die("setup step 3");
    }
    if (!client->Exec(ctx, fmt::format("INSERT INTO {}.`events` (`_time`, `_indextime`, `index`, `host`, `source`, "
                                       "`sourcetype`, `_raw`, `fields`) SELECT now64(3) - toIntervalSecond(number % "
                                       "80000), now64(3), 'big', 'web-0', 's', 'app', concat(toString(number), ' ', "
                                       "repeat('x', 1000)), CAST('{{}}', 'JSON') FROM numbers({})",
                                       chsql::Quote(kDB), kLargeRows))) {
      benchfix::Die("setup step 3b");
    }
    auto opened = auth::Open(dir);
    if (!opened) benchfix::Die("setup step 4");
    std::shared_ptr<auth::Store> accounts = std::move(*opened);
    if (!accounts->CreateUser("ann", "", "admin", "correct-horse-battery-staple", false)) benchfix::Die("setup step 5");
    auto session = accounts->CreateSession("ann", "127.0.0.1", "bench");
    if (!session) benchfix::Die("setup step 6");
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
    if (!l) benchfix::Die("setup step 7");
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
  // failed. id, when given, gets the answer's X-Request-Id: the query id of
  // the search's statements.
  int Post(const std::string& body, std::string* id = nullptr) const {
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
    if (id) {
      const size_t head = got.find("\r\n\r\n");
      for (size_t at = got.find("\r\n"); at < head; at = got.find("\r\n", at + 2)) {
        const size_t colon = got.find(':', at);
        if (colon < head && colon - at - 2 == 12 && strncasecmp(got.c_str() + at + 2, "X-Request-Id", 12) == 0) {
          const size_t from = got.find_first_not_of(' ', colon + 1);
          *id = got.substr(from, got.find("\r\n", from) - from);
        }
      }
    }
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
void postOnce(benchmark::State& state, const std::string& body, std::string* id = nullptr) {
  int status = loopback().Post(body, id);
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

// A rusage's user and system time, in ms.
double cpuMs(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Processor time (ms) of this process, summed over the calls Add times.
struct Cost {
  static double Now() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpuMs(u);
  }
  template <class F>
  void Add(F&& call) {
    const double a = Now();
    call();
    sum += Now() - a;
    ++calls;
  }
  double EngineMs() const { return calls ? sum / calls : 0; }
  double sum = 0;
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

// What the engine's threads and the stand-in's spent between two samples,
// taken outside the timed calls. The engine's processor leaves out the
// calling thread (the bench's own HTTP client); the stand-in's is its
// process's clock. Each side's wait is its threads' time ready to run but
// not running (schedstat, nanoseconds), which a loaded machine adds to the
// wall clock without either process working more; a thread that ends
// between two samples drops out of it.
struct Spent {
  struct Sample {
    double engine_ms = 0, engine_wait_ms = 0, engine_faults = 0;
    double standin_ms = 0, standin_wait_ms = 0, standin_faults = 0;
  };
  // Summed run and wait nanoseconds of pid's threads but skip, in ms.
  static std::pair<double, double> Sched(int pid, int skip) {
    std::pair<double, double> out{0, 0};
    const std::string base = fmt::format("/proc/{}/task", pid);
    DIR* d = ::opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == skip) continue;
      std::ifstream in(base + "/" + e->d_name + "/schedstat");
      double run = 0, wait = 0;
      if (in >> run >> wait) out.first += run / 1e6, out.second += wait / 1e6;
    }
    ::closedir(d);
    return out;
  }
  static Sample Now(int standin) {
    Sample s;
    rusage all{}, me{};
    ::getrusage(RUSAGE_SELF, &all);
    ::getrusage(RUSAGE_THREAD, &me);
    s.engine_ms = cpuMs(all) - cpuMs(me);
    s.engine_faults = static_cast<double>(all.ru_minflt - me.ru_minflt);
    s.engine_wait_ms = Sched(::getpid(), ::gettid()).second;
    s.standin_wait_ms = Sched(standin, 0).second;
    // The process's clock counts the threads that ended too.
    clockid_t clock{};
    timespec t{};
    if (::clock_getcpuclockid(standin, &clock) == 0 && ::clock_gettime(clock, &t) == 0) {
      s.standin_ms = t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }
    // Field 10 (minflt) after the command's closing parenthesis.
    std::ifstream in(fmt::format("/proc/{}/stat", standin));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A stand-in gone has no stat to read (substr past the end would throw).
    if (text.rfind(')') == std::string::npos) return s;
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 10 && rest >> f; ++i) {
      if (i == 10) s.standin_faults = std::stod(f);
    }
    return s;
  }
  void Add(const Sample& a, const Sample& b) {
    sum.engine_ms += b.engine_ms - a.engine_ms;
    sum.engine_wait_ms += b.engine_wait_ms - a.engine_wait_ms;
    sum.engine_faults += b.engine_faults - a.engine_faults;
    sum.standin_ms += b.standin_ms - a.standin_ms;
    sum.standin_wait_ms += b.standin_wait_ms - a.standin_wait_ms;
    sum.standin_faults += b.standin_faults - a.standin_faults;
    ++calls;
  }
  double per(double v) const { return calls ? v / calls : 0; }
  Sample sum;
  int calls = 0;
};

// The stand-in's own time for each statement of these query ids (its query
// log, microseconds), in the order given; 0 for one it has no row of.
std::vector<double> statementMs(const std::vector<std::string>& ids) {
  auto ctx = base::Context::Background();
  const ch::Client& c = *loopback().client;
  if (ids.empty() || !c.Exec(ctx, "SYSTEM FLUSH LOGS")) return {};
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "" : ", ") + chsql::Literal(id);
  auto r = c.Query(ctx, fmt::format("SELECT query_id, toFloat64(toUnixTimestamp64Micro(event_time_microseconds) - "
                                    "toUnixTimestamp64Micro(query_start_time_microseconds)) FROM system.query_log "
                                    "WHERE type = 'QueryFinish' AND query_id IN ({})",
                                    list));
  if (!r) return {};
  std::map<std::string, double> us;
  for (const auto& row : r->rows) {
    if (row.size() != 2 || !row[0].is_text()) continue;
    const ch::Value& v = row[1];
    us[std::string(row[0].text())] = v.is_float() ? v.number() : v.is_int() ? static_cast<double>(v.integer()) : 0;
  }
  std::vector<double> out;
  for (const auto& id : ids) out.push_back(us.count(id) ? us[id] / 1e3 : 0);
  return out;
}

// What comes before a timed small search, untimed: the large search; a
// statement of the stand-in's own that spends as much of its processor as
// the large one does there and hands the engine nothing (the burn); or the
// small search itself.
enum class Before { kLarge, kBurn, kSmall };

const std::string& smallSearch() {
  static const std::string b = searchBody("index=web | head 1000");
  return b;
}
const std::string& largeSearch() {
  static const std::string b = searchBody("index=big | stats count by _raw");
  return b;
}

// The burn, sized once so that the stand-in spends on it what it spends on
// the large search (the mean of three of each, by the stand-in's processor).
const std::string& burnStatement(benchmark::State& state) {
  static std::string sql;
  if (!sql.empty()) return sql;
  const int standin = loopback().standin->pid();
  auto ctx = base::Context::Background();
  auto burn = [&](int64_t n) {
    return fmt::format("SELECT sum(cityHash64(number, 'x')) FROM numbers_mt({}) SETTINGS max_threads = 4", n);
  };
  auto spentOn = [&](auto&& call) {
    double ms = 0;
    for (int i = 0; i < 3; ++i) {
      const Spent::Sample a = Spent::Now(standin);
      call();
      ms += Spent::Now(standin).standin_ms - a.standin_ms;
    }
    return ms / 3;
  };
  const int64_t probe = 50'000'000;
  const double large_ms = spentOn([&] { postOnce(state, largeSearch()); });
  const double probe_ms = spentOn([&] {
    if (!loopback().client->Exec(ctx, burn(probe))) state.SkipWithError("the burn failed");
  });
  if (state.error_occurred() || probe_ms <= 0) return sql;
  sql = burn(static_cast<int64_t>(static_cast<double>(probe) * large_ms / probe_ms));
  std::fprintf(stderr, "the burn: %.0f ms of the stand-in's processor a statement, as the large search's %.0f\n",
               spentOn([&] { (void)loopback().client->Exec(ctx, sql); }), large_ms);
  return sql;
}

// A small search after one thing against it after another, in turns, each
// timed call's wall clock with the stand-in's own time for its statement
// (its query log; the rest is the engine's, the loopback's and the bench's
// client's), and what each process spent over it (Spent).
void smallAfter(benchmark::State& state, const std::string& what, Before ours, Before ref) {
  // The large one's decode must leave the decoder's chunk cache past its
  // held chunks, or the row measures nothing.
  postOnce(state, largeSearch());
  if (ch::ChunkCache::Count().freed_bytes == 0) {
    state.SkipWithError("the large search's answer stayed within the decoder's held chunks");
    return;
  }
  const std::string& burn = burnStatement(state);
  if (state.error_occurred()) return;
  const int standin = loopback().standin->pid();
  struct Side {
    Before before;
    Spent spent;
    std::vector<double> wall;
    std::vector<std::string> ids;
  };
  Side a{ours}, b{ref};
  // The call's samples: the last one before it, taken at its reset's end,
  // and the first one after it, at the next reset's start or the row's end.
  Side* open = nullptr;
  Spent::Sample start;
  auto closeCall = [&] {
    if (open) open->spent.Add(start, Spent::Now(standin));
    open = nullptr;
  };
  auto timed = [&](Side& side) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string id;
    postOnce(state, smallSearch(), &id);
    side.wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    side.ids.push_back(std::move(id));
  };
  auto reset = [&](Side& next) {
    closeCall();
    switch (next.before) {
      case Before::kLarge:
        postOnce(state, largeSearch());
        break;
      case Before::kBurn:
        if (!loopback().client->Exec(base::Context::Background(), burn)) state.SkipWithError("the burn failed");
        break;
      case Before::kSmall:
        postOnce(state, smallSearch());
        break;
    }
    start = Spent::Now(standin);
    open = &next;
  };
  orvanel::bench::RunPair(state, what, orvanel::bench::WithReset([&] { timed(a); }, [&] { reset(a); }),
                          orvanel::bench::WithReset([&] { timed(b); }, [&] { reset(b); }),
                          {.warmup = 1, .alternate = true});
  closeCall();
  if (state.error_occurred()) return;
  auto median = [](const std::vector<double>& v) { return orvanel::benchfix::Percentile(v, 50); };
  auto rest = [](const Side& side, const std::vector<double>& statement) {
    std::vector<double> out;
    for (size_t i = 0; i < statement.size() && i < side.wall.size(); ++i) out.push_back(side.wall[i] - statement[i]);
    return out;
  };
  const std::vector<double> st_a = statementMs(a.ids), st_b = statementMs(b.ids);
  const Spent::Sample& x = a.spent.sum;
  const Spent::Sample& y = b.spent.sum;
  auto pa = [&](double v) { return a.spent.per(v); };
  auto pb = [&](double v) { return b.spent.per(v); };
  std::fprintf(stderr,
               "%s, a call's medians: %.2f/%.2f ms, the stand-in's statement %.2f/%.2f ms and the rest %.2f/%.2f\n"
               "  means: engine %.2f/%.2f ms of processor (the bench's client left out), %.2f/%.2f waiting to run, "
               "%.0f/%.0f page faults; stand-in %.2f/%.2f ms of processor, %.2f/%.2f waiting to run, %.0f/%.0f page "
               "faults\n",
               what.c_str(), median(a.wall), median(b.wall), median(st_a), median(st_b), median(rest(a, st_a)),
               median(rest(b, st_b)), pa(x.engine_ms), pb(y.engine_ms), pa(x.engine_wait_ms), pb(y.engine_wait_ms),
               pa(x.engine_faults), pb(y.engine_faults), pa(x.standin_ms), pb(y.standin_ms), pa(x.standin_wait_ms),
               pb(y.standin_wait_ms), pa(x.standin_faults), pb(y.standin_faults));
}

// The row with the goal: after the large search against alone. The other
// two say whose any difference is: after the large search against after the
// burn (what the large answer's handling leaves behind, in the engine and
// in the stand-in, past the stand-in's processor it took), and after the
// burn against alone (what a burst of the stand-in's processor alone does
// to the next search on a loaded machine).
void BM_AfterLargeThenAlone(benchmark::State& s) {
  smallAfter(s, "POST /api/search head 1000 after 45,000 rows of 1 KB/alone", Before::kLarge, Before::kSmall);
}
void BM_AfterLargeThenAfterBurn(benchmark::State& s) {
  smallAfter(s, "POST /api/search head 1000 after 45,000 rows of 1 KB/after the stand-in's burn", Before::kLarge,
             Before::kBurn);
}
void BM_AfterBurnThenAlone(benchmark::State& s) {
  smallAfter(s, "POST /api/search head 1000 after the stand-in's burn/alone", Before::kBurn, Before::kSmall);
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
BENCHMARK(BM_AfterLargeThenAfterBurn)
    ->Name("Pair/AfterLargeThenAfterBurn")
    ->Unit(benchmark::kMillisecond)
    ->Apply(orvanel::bench::PairRows);
BENCHMARK(BM_AfterBurnThenAlone)
    ->Name("Pair/AfterBurnThenAlone")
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
