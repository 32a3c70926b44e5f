// Field extractions in searches, two figures, each against a reference of the
// same run:
//  1. Merge/WithExtractions: the search hook with 2000 stored extractions
//     (kv, regex, delimited, json, xml) over 60 sourcetypes, one of them
//     limited to a role, for an account (read once), against Raw/ReadJSON, a
//     plain state::ReadJSON of the same document (goal: at most 2x).
//  2. Search/StoredKV: `sourcetype=app:kv | stats count by user` over
//     --events (1,000,000) events with a stored kv extraction of user,
//     against Search/HandRex, the same search with the extraction's own rex
//     and unquoting eval written by hand (goal: at most 1.1x).
// Pair/MergeThenReadJSON and Pair/StoredKVThenHandRex run each in turns.
//
//   build/bench/extract_merge_bench [--events=1000000]
//       (the stand-in of $ORVANEL_TEST_CLICKHOUSE, or one started here)
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/auth/store.h"
#include "internal/extract/searchfields.h"
#include "internal/extract/searchtime.h"
#include "internal/extract/store.h"
#include "internal/logx/logx.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// Set by main before any benchmark runs and read when engine() first builds its data; a change
// after that has no effect.
int g_events = 1000000;

// Builds item i of the stored set from i alone, so each run merges the same document. As 60 is a
// multiple of 5, a sourcetype's items all share one method: app:st7 gets 7, 67, 127 and so on, all
// delimited. With 2000 items, app:st0 to app:st19 hold 34 each and the rest 33.
extract::Extraction Nth(int i) {
  const std::string st = fmt::format("app:st{}", i % 60);
  const std::string f = fmt::format("f{}", i);
  extract::Extraction x{.ID = fmt::format("x{}", i), .Sourcetype = st};
  switch (i % 5) {
    case 0:
      x.Method = "kv";
      // Only multiples of 5 get here, so every other kv item maps to user: 0 and 10 do, 5 and 15
      // do not.
      x.Fields = {{.Name = f, .Key = "k" + std::to_string(i), .CIM = i % 10 == 0 ? "user" : ""}};
      break;
    case 1:
      x.Method = "regex";
      // The group names carry the field names, so Fields stays empty. For i = 1 this is
      // \bid1=(?<f1>\d+) to (?<g1>[\w.]+).
      x.Regex = fmt::format(R"(\bid{}=(?<{}>\d+) to (?<g{}>[\w.]+))", i, f, i);
      break;
    case 2:
      x.Method = "delimited";
      x.Delimited = extract::Delimited{.Delimiter = ","};
      x.Fields = {{.Name = f, .Column = 2}, {.Name = "g" + std::to_string(i), .Column = 5}};
      break;
    case 3:
      x.Method = "json";
      x.Fields = {{.Name = f, .Path = fmt::format("a.b{}.c", i)}};
      break;
    default:
      x.Method = "xml";
      x.Fields = {{.Name = f, .Path = fmt::format("Event/System/E{}", i)}};
  }
  if (i == 7) x.Roles = {"analyst"};
  return x;
}

// The store keeps a raw pointer to state, so state is declared before it and would be destroyed
// after it. Keep that order when adding members.
struct MergeFixture {
  benchfix::TempDir dir{"extract-merge-bench"};
  std::unique_ptr<state::Files> state;
  std::shared_ptr<auth::Store> accounts;
  std::shared_ptr<extract::Store> store;
  std::vector<ingest::Sourcetype> sourcetypes;
  extract::SearchFields hook;

  MergeFixture() {
    auto f = state::OpenFiles(dir.path());
    if (!f) benchfix::Die(f.error().message());
    state = std::move(*f);
    auto a = auth::Store::OpenStore(*state);
    if (!a) benchfix::Die(a.error().message());
    accounts = std::move(*a);
    // The name must match the actor the merge benchmarks pass to the hook.
    if (!accounts->CreateUser("bench", "", "user", "correct-horse-battery-9", false)) benchfix::Die("account");
    store = std::make_shared<extract::Store>(state.get());
    std::vector<extract::Extraction> all;
    for (int i = 0; i < 2000; ++i) all.push_back(Nth(i));
    // One call stores the whole list; readOnce later expects exactly these 2000 back from the
    // document.
    if (auto st = store->Replace(std::move(all), "bench"); !st) benchfix::Die(st.error().message());
    // The sourcetypes as the ingest store gives them, half with rules of their own.
    for (int i = 0; i < 60; ++i) {
      ingest::Sourcetype st{.Name = fmt::format("app:st{}", i)};
      if (i % 2 == 0) {
        // These rules fall on even sourcetypes, which include those whose kv items map to user
        // (app:st0, app:st10 and so on). There the merge meets a calculated user that already
        // exists.
        ingest::SearchTime r;
        r.Extract.push_back(R"(\bpid=(?<pid>\d+))");
        r.Calculated["user"] = "lower(usr)";
        st.SearchTime = std::move(r);
      }
      sourcetypes.push_back(std::move(st));
    }
    hook = extract::WithExtractions(store, accounts, logx::New(std::make_shared<logx::MemorySink>(), "text"));
  }
};

// Built on the first call and never deleted. The benchmarks call it ahead of their timing loops,
// which keeps the 2000 writes and the account setup out of the figures.
MergeFixture& merge() {
  static MergeFixture* m = new MergeFixture;
  return *m;
}

void mergeOnce(MergeFixture& m, const server::requestActor& actor) {
  auto got = m.hook(m.sourcetypes, actor);
  if (got.size() != 60) benchfix::Die("the merge lost sourcetypes");
  benchmark::DoNotOptimize(got);
}

// The list starts empty on each call, so the reference pays for building all 2000 extractions, not
// just for reading the bytes.
void readOnce(MergeFixture& m) {
  std::vector<extract::Extraction> list;
  if (auto v = state::ReadJSON(*m.state, extract::kDocument, &list); !v || list.size() != 2000) {
    benchfix::Die("the document did not read back");
  }
  benchmark::DoNotOptimize(list);
}

void BM_WithExtractions(benchmark::State& state) {
  auto& m = merge();
  const server::requestActor actor{.User = "bench"};
  for (auto _ : state) mergeOnce(m, actor);
}
BENCHMARK(BM_WithExtractions)->Name("Merge/WithExtractions")->Unit(benchmark::kMicrosecond);

void BM_ReadJSON(benchmark::State& state) {
  auto& m = merge();
  for (auto _ : state) readOnce(m);
}
BENCHMARK(BM_ReadJSON)->Name("Raw/ReadJSON")->Unit(benchmark::kMicrosecond);

void BM_MergePair(benchmark::State& state) {
  auto& m = merge();
  const server::requestActor actor{.User = "bench"};
  // Both sides go through the same helpers as the single benchmarks, so their checks are part of
  // the work in either case.
  orvanel::bench::RunPair(
      state, "the merge/ReadJSON of the document", [&] { mergeOnce(m, actor); }, [&] { readOnce(m); },
      {.reps = 20, .clock = orvanel::bench::PairClock::kThreadCPU, .warmup = 1, .alternate = true});
}
BENCHMARK(BM_MergePair)->Name("Pair/MergeThenReadJSON")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The extraction's rules, for the search written by hand.
const extract::Extraction kUser{.ID = "app-kv-user", .Sourcetype = "app:kv", .Method = "kv",
                                .KV = extract::KV{.Separator = "="}, .Fields = {{.Name = "user", .Key = "user"}}};

// A query-language string literal.
std::string Lit(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Regex text is full of backslashes, and each must reach the query parser doubled: \d+ is
    // written as "\\d+", and a quote becomes \".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

benchfix::Engine& engine() {
  static benchfix::Engine* e = [] {
    auto* x = new benchfix::Engine("extract_merge_bench");
    std::vector<std::string> rows;
    rows.reserve(100000);
    absl::Time now = absl::Now();
    for (int i = 0; i < g_events; ++i) {
      // Spreads the events evenly over the last 20 hours, inside the 24 hour window of the
      // searches. With 1,000,000 events, number 500000 lies 36001 seconds back. The product is
      // taken in 64 bits because i * 72000 overflows an int long before the last event.
      std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S",
                                       now - absl::Seconds(1 + int64_t(i) * 20 * 3600 / g_events), absl::UTCTimeZone());
      // Every seventh event has a quoted user with a space, so unquoting has real work to do:
      // event 0 gives user="u 0", event 1 gives user=u1. At the default size that makes 977 plain
      // and 13 quoted users, 990 groups.
      rows.push_back(fmt::format(R"({{"_time":"{}","_indextime":"{}","index":"main","host":"h{}","source":"app",)"
                                 R"("sourcetype":"app:kv","_raw":"action=login user={} src=10.0.{}.{} bytes={}"}})",
                                 t, t, i % 30, i % 7 ? fmt::format("u{}", i % 977) : fmt::format("\\\"u {}\\\"", i % 13),
                                 i % 256, i % 200, i * 7 % 10000));
      if (rows.size() == 100000) {
        x->Insert(rows);
        rows.clear();
      }
    }
    // Inserts what the last full batch left over: 50000 rows for 250000 events, none for
    // 1,000,000.
    x->Insert(rows);
    return x;
  }();
  return *e;
}

struct SearchFixture {
  benchfix::TempDir dir{"extract-merge-search"};
  std::unique_ptr<state::Files> state;
  std::string stored, by_hand;
  // The engine with the extraction store, and one without it for the search
  // written by hand (else that search would run the extraction too).
  std::unique_ptr<server::Server> with, plain;

  SearchFixture() {
    auto& e = engine();
    auto f = state::OpenFiles(dir.path());
    if (!f) benchfix::Die(f.error().message());
    state = std::move(*f);
    auto xs = std::make_shared<extract::Store>(state.get());
    if (auto made = xs->Create("bench", kUser); !made) benchfix::Die(made.error().message());
    // The lambda holds its own reference to the store, which in turn points into state, so state
    // has to outlive this server.
    with = e.makeServer([xs](routes::Areas& a) { a.Extractions = xs; });
    plain = e.makeServer();
    // Starts with a comma because it is appended right after the query's value in the JSON body.
    const std::string window = R"(,"earliest":"-24h","latest":"now")";
    stored = R"({"query":)" + json::QuoteString("sourcetype=app:kv | stats count by user") + window + "}";
    // The rule and eval come from the stored extraction itself, so the search by hand follows any
    // change to kUser. Only one of each is pasted into the query, hence the check below.
    ingest::SearchTime r = extract::SearchTime(kUser);
    if (r.Extract.size() != 1 || r.Calculated.size() != 1) benchfix::Die("a kv extraction is one rule and one eval");
    const std::string q = fmt::format("sourcetype=app:kv | rex {} | eval user={} | stats count by user",
                                      Lit(r.Extract[0]), r.Calculated.begin()->second);
    by_hand = R"({"query":)" + json::QuoteString(q) + window + "}";
    // Both must give the same answer, or the figure compares different work.
    auto a = Call(with, stored), b = Call(plain, by_hand);
    if (a.status != 200 || b.status != 200) benchfix::Die(fmt::format("search: {} {}", a.body, b.body));
    // Goes to stderr to keep the benchmark's own report on stdout unmixed.
    fmt::print(stderr, "stored: {}\nby hand: {}\n", Field(a.body, "sql"), Field(b.body, "sql"));
    // Two answers without rows would both be empty strings and compare equal; the length test
    // rejects that case.
    if (Rows(a.body) != Rows(b.body) || Rows(a.body).size() < 900) {
      benchfix::Die(fmt::format("the two searches disagree: {} / {}", a.body.substr(0, 300), b.body.substr(0, 300)));
    }
  }
  // The engine's answer through one of the two servers.
  static benchfix::Answer Call(std::unique_ptr<server::Server>& srv, const std::string& body) {
    auto& e = engine();
    // Lends the given server to the shared engine for one call, so both searches read the same
    // events. Until the swap back, srv holds the engine's own server, so calls must not overlap.
    e.srv.swap(srv);
    auto a = e.Call("POST", "/api/search", body);
    e.srv.swap(srv);
    return a;
  }
  static std::string Field(const std::string& body, const char* key) {
    auto v = json::Parse(body);
    return v && v->Find(key) ? v->Find(key)->AsString() : "";
  }
  // Gives the rows as JSON text, so comparing two answers also compares row order. A body that
  // does not parse or has no rows gives an empty string.
  static std::string Rows(const std::string& body) {
    auto v = json::Parse(body);
    if (!v || !v->Find("rows")) return "";
    return json::Encode(*v->Find("rows"));
  }
};

SearchFixture& search() {
  static SearchFixture* s = new SearchFixture;
  return *s;
}

void searchOnce(std::unique_ptr<server::Server>& srv, const std::string& body) {
  auto a = SearchFixture::Call(srv, body);
  if (a.status != 200) benchfix::Die(fmt::format("search {}: {}", a.status, a.body.substr(0, 300)));
  benchmark::DoNotOptimize(a.body);
}

// The server is taken by non-const reference because Call swaps the pointer on every pass.
void Run(benchmark::State& state, std::unique_ptr<server::Server>& srv, const std::string& body) {
  for (auto _ : state) searchOnce(srv, body);
}

void BM_StoredKV(benchmark::State& state) { Run(state, search().with, search().stored); }
// Wall time counts here, since a search also waits on work done outside this thread.
BENCHMARK(BM_StoredKV)->Name("Search/StoredKV")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandRex(benchmark::State& state) { Run(state, search().plain, search().by_hand); }
BENCHMARK(BM_HandRex)->Name("Search/HandRex")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchPair(benchmark::State& state) {
  auto& f = search();
  orvanel::bench::RunPair(
      state, "stored kv extraction/rex by hand", [&] { searchOnce(f.with, f.stored); },
      [&] { searchOnce(f.plain, f.by_hand); }, {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_SearchPair)->Name("Pair/StoredKVThenHandRex")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

// Written out instead of BENCHMARK_MAIN to read --events before any fixture exists. Initialize
// leaves flags it does not know in argv, and nothing here rejects them.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // The prefix is 9 characters long, so argv[i] + 9 points at the number.
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = std::atoi(argv[i] + 9);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
