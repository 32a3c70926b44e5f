// Kept results over one stand-in, each against a reference of the same run:
//  1. Kept/Save: `save` of a 50,000-row result, against Plain/Insert, the same
//     stored rows inserted as JSON lines in batches of 5000 into a table of
//     the same columns (goal: at most 1.2x).
//  2. Kept/Rows: `rows` of 1000 rows at offset 40,000, against Plain/Select,
//     a SELECT of the same range of that table (goal: at most 1.2x), and
//     Plain/StreamSelect, the same SELECT streamed as the store reads it
//     (QueryTo, TabSeparatedRaw), which shows what the streamed answer costs.
//  3. Route/CSV and Route/NDJSON: the result streamed through the results
//     route over a socket, MB/s, against Plain/SocketLoop, a loop writing the
//     same NDJSON rows to the same kind of socket (goal: at least 0.8x).
// Pair/SaveThenInsert and Pair/RowsThenSelect run the first two in turns,
// Pair/RouteThenSocketLoop the third (NDJSON; its line is a ratio of times,
// the inverse of the MB/s').
//
//   build/bench/kept_results_bench   (the stand-in of $ORVANEL_TEST_CLICKHOUSE,
//                                     or one started here)
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/engine_fixture.h"
#include "bench/interleave.h"
#include "internal/jobs/api/internal.h"

namespace {

using namespace orvanel;
using jobs::api::jobStore;

constexpr int kRows = 50000;

struct Kept {
  benchfix::Engine engine{"kept_bench", true};
  std::unique_ptr<jobStore> store;
  json::Value rows = json::Value::NewArray();
  std::vector<std::string> texts;  // the stored rows
  std::string id;                  // a saved job
  jobs::Snapshot snap;
  std::string ref;  // the reference table

  Kept() {
    store = std::make_unique<jobStore>(*engine.db_client, nullptr);
    auto ctx = base::Context::Background();
    if (auto st = store->ready(ctx); !st) benchfix::Die(st.error().message());
    for (int i = 0; i < kRows; ++i) {
      json::Value r = json::Value::NewObject();
      r.Set("_raw", fmt::format("GET /p/{} status={} user=u{} bytes={}", i % 100, 200 + i % 5, i % 50, i * 7 % 10000));
      r.Set("_time", "2026-12-01T10:00:00.000Z");
      r.Set("bytes", int64_t(i * 7 % 10000));
      r.Set("host", fmt::format("h{}", i % 30));
      r.Set("status", int64_t(200 + i % 5));
      texts.push_back(json::Encode(r));
      rows.Push(std::move(r));
    }
    search::api::SearchResponse resp;
    resp.Columns = {"_time", "_raw", "host", "status", "bytes"};
    resp.Rows = rows;
    resp.Count = kRows;
    resp.Events = true;
    snap.Owner.User = "bench";
    snap.Query = "index=web";
    snap.Request = std::make_shared<const std::any>(search::api::SearchRequest{.Query = "index=web"});
    snap.Result = std::make_shared<const std::any>(std::move(resp));
    snap.State = jobs::kDone;
    snap.TTL = std::chrono::hours(1);
    snap.Created = snap.Started = snap.Finished = absl::Now();
    snap.Expires = snap.Finished + absl::Hours(1);
    id = snap.ID = "bench0000000000a";
    if (auto st = store->save(ctx, snap); !st) benchfix::Die(st.error().message());
    ref = chsql::Quote(engine.db()) + ".`ref_rows`";
    if (auto st = engine.client->Exec(ctx, "CREATE TABLE " + ref +
                                               " (`id` String, `seq` UInt32, `row` String CODEC(ZSTD(3)), `expires` "
                                               "DateTime64(3, 'UTC')) ENGINE = MergeTree ORDER BY (`id`, `seq`)");
        !st) {
      benchfix::Die(st.error().message());
    }
    plainInsert("ref");
    // A server with an empty manager reads the job from ClickHouse.
    engine.srv = engine.makeServer();
  }

  void plainInsert(const std::string& rid) {
    auto ctx = base::Context::Background();
    std::string expires = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() + absl::Hours(1), absl::UTCTimeZone());
    std::vector<std::string> batch;
    for (size_t i = 0; i < texts.size(); ++i) {
      batch.push_back(fmt::format(R"({{"id":{},"seq":{},"row":{},"expires":"{}"}})", json::QuoteString(rid), i,
                                  json::QuoteString(texts[i]), expires));
      if (batch.size() == 5000 || i + 1 == texts.size()) {
        if (auto st = engine.client->InsertWith(ctx, ref, batch, {{"async_insert", "0"}}); !st) {
          benchfix::Die(st.error().message());
        }
        batch.clear();
      }
    }
  }
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

void BM_Save(benchmark::State& state) {
  auto& k = kept();
  int n = 0;
  for (auto _ : state) {
    jobs::Snapshot s = k.snap;
    s.ID = fmt::format("save{:012d}", n++);
    if (auto st = k.store->save(base::Context::Background(), s); !st) benchfix::Die(st.error().message());
  }
}
BENCHMARK(BM_Save)->Name("Kept/Save")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainInsert(benchmark::State& state) {
  auto& k = kept();
  int n = 0;
  for (auto _ : state) k.plainInsert(fmt::format("plain{:011d}", n++));
}
BENCHMARK(BM_PlainInsert)->Name("Plain/Insert")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Rows(benchmark::State& state) {
  auto& k = kept();
  for (auto _ : state) {
    auto r = k.store->rows(base::Context::Background(), k.id, 40000, 1000, false);
    if (!r || r->size() != 1000) benchfix::Die("rows");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Rows)->Name("Kept/Rows")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSelect(benchmark::State& state) {
  auto& k = kept();
  std::string sql = "SELECT `row` FROM " + k.ref + " WHERE id = 'ref' AND seq >= 40000 AND seq < 41000 ORDER BY seq";
  for (auto _ : state) {
    auto r = k.engine.client->Query(base::Context::Background(), sql);
    if (!r || r->rows.size() != 1000) benchfix::Die("select");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlainSelect)->Name("Plain/Select")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainStreamSelect(benchmark::State& state) {
  auto& k = kept();
  std::string sql = "SELECT `row` FROM " + k.ref +
                    " WHERE id = 'ref' AND seq >= 40000 AND seq < 41000 ORDER BY seq FORMAT TabSeparatedRaw";
  for (auto _ : state) {
    int64_t n = 0;
    auto r = k.engine.client->QueryTo(base::Context::Background(), sql, [&](std::string_view c) {
      n += int64_t(c.size());
      return base::kOk;
    });
    if (!r) benchfix::Die(r.error().message());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainStreamSelect)->Name("Plain/StreamSelect")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SavePair(benchmark::State& state) {
  auto& k = kept();
  int n = 0;
  orvanel::bench::RunPair(
      state, "save/plain insert",
      [&] {
        jobs::Snapshot s = k.snap;
        s.ID = fmt::format("psave{:011d}", n);
        if (auto st = k.store->save(base::Context::Background(), s); !st) benchfix::Die(st.error().message());
      },
      [&] { k.plainInsert(fmt::format("pplain{:010d}", n++)); }, {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_SavePair)->Name("Pair/SaveThenInsert")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

void BM_RowsPair(benchmark::State& state) {
  auto& k = kept();
  std::string sql = "SELECT `row` FROM " + k.ref + " WHERE id = 'ref' AND seq >= 40000 AND seq < 41000 ORDER BY seq";
  orvanel::bench::RunPair(
      state, "rows/SELECT of the range",
      [&] {
        auto r = k.store->rows(base::Context::Background(), k.id, 40000, 1000, false);
        if (!r || r->size() != 1000) benchfix::Die("rows");
      },
      [&] {
        auto r = k.engine.client->Query(base::Context::Background(), sql);
        if (!r || r->rows.size() != 1000) benchfix::Die("select");
      },
      {.warmup = 1, .alternate = true});
}
BENCHMARK(BM_RowsPair)->Name("Pair/RowsThenSelect")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// Reads everything the peer sends until it closes.
int64_t drain(int fd) {
  char buf[1 << 16];
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

// One answer of the results route read whole; its bytes.
int64_t routeOnce(const std::string& addr, const Kept& k, const std::string& format) {
  int fd = server::testing::Dial(addr);
  server::testing::SendAll(fd, "GET /api/v1/jobs/" + k.id + "/results?format=" + format +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                                   k.engine.token + "\r\n\r\n");
  int64_t bytes = drain(fd);
  ::close(fd);
  return bytes;
}

void BM_Route(benchmark::State& state, const std::string& format) {
  auto& k = kept();
  std::string addr = k.engine.Serve();
  int64_t bytes = 0;
  for (auto _ : state) bytes += routeOnce(addr, k, format);
  state.SetBytesProcessed(bytes);
}
BENCHMARK_CAPTURE(BM_Route, csv, std::string("csv"))->Name("Route/CSV")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Route, ndjson, std::string("ndjson"))
    ->Name("Route/NDJSON")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A loop writing the stored rows, one a line, in 64 KiB pieces, to each
// connection it accepts, until it is stopped.
class SocketLoop {
 public:
  explicit SocketLoop(const Kept& k) {
    auto l = server::Listener::Listen("127.0.0.1:0");
    if (!l) benchfix::Die(l.error().message());
    addr_ = l->Addr();
    lfd_ = l->Release();
    writer_ = std::thread([this, &k] {
      while (!stop_) {
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) return;
        std::string buf;
        for (const auto& t : k.texts) {
          buf += t;
          buf += '\n';
          if (buf.size() >= (1 << 16)) {
            server::testing::SendAll(c, buf);
            buf.clear();
          }
        }
        server::testing::SendAll(c, buf);
        ::close(c);
      }
    });
  }
  ~SocketLoop() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    writer_.join();
  }
  // One connection read to its end; its bytes.
  int64_t Once() const {
    int fd = server::testing::Dial(addr_);
    int64_t bytes = drain(fd);
    ::close(fd);
    return bytes;
  }

 private:
  std::string addr_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

void BM_SocketLoop(benchmark::State& state) {
  SocketLoop loop(kept());
  int64_t bytes = 0;
  for (auto _ : state) bytes += loop.Once();
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_SocketLoop)->Name("Plain/SocketLoop")->Unit(benchmark::kMillisecond)->UseRealTime();

// The NDJSON route and the socket loop in turns. The line's ratio is of
// their times, so 0.8x of the loop's MB/s reads as 1.25x here; the counters
// give both sides' MB/s.
void BM_RoutePair(benchmark::State& state) {
  auto& k = kept();
  std::string addr = k.engine.Serve();
  SocketLoop loop(k);
  int64_t route_bytes = 0, loop_bytes = 0;
  orvanel::bench::RunPair(
      state, "results route NDJSON/socket loop", [&] { route_bytes = routeOnce(addr, k, "ndjson"); },
      [&] { loop_bytes = loop.Once(); }, {.warmup = 1, .alternate = true});
  state.counters["route_bytes"] = double(route_bytes);
  state.counters["loop_bytes"] = double(loop_bytes);
}
BENCHMARK(BM_RoutePair)->Name("Pair/RouteThenSocketLoop")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

}  // namespace

BENCHMARK_MAIN();
