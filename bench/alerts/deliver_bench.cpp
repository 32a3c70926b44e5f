// Delivery against the post underneath it, in the same run:
//   - 10,000 deliveries to the local chat-webhook fake (PerMinute 600, the
//     bucket refilled by an injected clock) against the same body posted by
//     one reused libcurl handle. Goal: at least 0.7x the handle's rate; the
//     rest is mostly the delivery log's update (two fsyncs of the files
//     backend), measured alone and as BM_Deliver less BM_DeliverUnlogged.
//   - Reconcile over 5,000 follows and 5,000 open inbox items. Goal: 2 s.
// Pair/DeliverThenHandle runs a delivery and the handle's post in turns,
// 200 of each a round, and prints the ratio to quote (bench/interleave.h).
//
//   build/bench/deliver_bench    (needs /usr/bin/python3 for the fake)
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <absl/time/clock.h>

#include "bench/die.h"
#include "bench/interleave.h"
#include "internal/destinations/deliver.h"
#include "internal/destinations/payloads.h"
#include "internal/inbox/item.h"
#include "internal/inbox/store.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace {

using namespace orvanel;

// The chat fake of the destination tests, on a loopback port.
struct Fake {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  explicit Fake(const std::string& transcript) {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) return;
    std::string script = (testutil::SourcePath("internal/destinations") / "testdata" / "chatfake.py").string();
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), transcript.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    std::string line;
    char c;
    while (read(b[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(b[0]);
    if (auto v = json::Parse(line)) port = static_cast<int>(v->Find("chat")->AsInt64().value_or(0));
  }
  ~Fake() {
    if (in >= 0) close(in);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

struct World {
  benchfix::TempDir dir{"deliver-bench"};
  std::unique_ptr<state::Files> files;
  destinations::Store store;
  std::unique_ptr<Fake> fake;
  std::unique_ptr<destinations::Sender> sender;
  destinations::Destination dest;
  destinations::Message msg;
  std::atomic<int64_t> clock{1765450260};
  World() {
    files = std::move(*state::OpenFiles(dir.path() + "/state"));
    store.State = files.get();
    fake = std::make_unique<Fake>("/dev/null");
    sender = destinations::NewSender(&store, logx::New(logx::Stderr(), "text"));
    sender->Now = [this] { return absl::FromUnixSeconds(clock.fetch_add(1)); };
    dest = {.ID = "bench", .Name = "Bench", .Type = "chat", .Format = "slack",
            .URL = fmt::format("http://127.0.0.1:{}/hook/x", fake->port), .PerMinute = 600, .Internal = true};
    msg = {.Kind = "firing", .Alert = "a", .Title = "Disk full on db-1", .Severity = "high", .Text = "3 results",
           .Count = 3, .At = absl::FromUnixSeconds(1765450260), .Host = "engine-1",
           .Items = {{.ID = 1, .Label = "host=db-1", .New = true}}};
  }
};

World& world() {
  static World w;
  return w;
}

void BM_Deliver(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto r = w.sender->Deliver(base::Context::Background(), "", "", w.dest, w.msg);
    if (r.Status != "sent") state.SkipWithError(r.Error.c_str());
  }
}
BENCHMARK(BM_Deliver)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// The same without a destination id: nothing logged, so the difference to
// BM_Deliver is the delivery log's share.
void BM_DeliverUnlogged(benchmark::State& state) {
  World& w = world();
  destinations::Destination d = w.dest;
  d.ID.clear();
  for (auto _ : state) {
    auto r = w.sender->Deliver(base::Context::Background(), "", "", d, w.msg);
    if (r.Status != "sent") state.SkipWithError(r.Error.c_str());
  }
}
BENCHMARK(BM_DeliverUnlogged)->Iterations(10000)->Unit(benchmark::kMicrosecond);

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One libcurl handle posting the delivery's body, reused.
struct Handle {
  std::string body;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  explicit Handle(World& w) : body(destinations::Body(destinations::Payload("", w.dest, w.msg))) {
    curl_easy_setopt(h, CURLOPT_URL, w.dest.URL.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  }
  ~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Post() { return curl_easy_perform(h) == CURLE_OK; }
};

void BM_CurlHandle(benchmark::State& state) {
  Handle h(world());
  for (auto _ : state) {
    if (!h.Post()) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlHandle)->Iterations(10000)->Unit(benchmark::kMicrosecond);

// A delivery and the handle's post in turns, on the wall clock (the fake is
// another process).
void BM_Pair(benchmark::State& state) {
  World& w = world();
  Handle h(w);
  orvanel::bench::RunPair(
      state, "deliver/curl handle",
      [&] {
        auto r = w.sender->Deliver(base::Context::Background(), "", "", w.dest, w.msg);
        if (r.Status != "sent") state.SkipWithError(r.Error.c_str());
      },
      [&] {
        if (!h.Post()) state.SkipWithError("curl failed");
      },
      200);
}
BENCHMARK(BM_Pair)->Name("Pair/DeliverThenHandle")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

// The delivery log's share: one entry put first in a log of up to 300.
void BM_LogUpdate(benchmark::State& state) {
  World& w = world();
  destinations::Delivery entry{.At = absl::Now(), .Kind = "firing", .Title = "Disk full", .Status = "sent",
                               .Attempts = 1, .Code = 200, .MS = 1.5};
  for (auto _ : state) {
    auto st = state::Update(*w.files, destinations::LogDocument("share"),
                            [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
                              std::vector<destinations::Delivery> list;
                              if (cur) (void)json::Unmarshal(*cur, &list);
                              list.insert(list.begin(), entry);
                              if (list.size() > 300) list.resize(300);
                              return state::Marshal(list);
                            });
    if (!st) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_LogUpdate)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Reconcile(benchmark::State& state) {
  benchfix::TempDir dir("reconcile-bench");
  auto files = std::move(*state::OpenFiles(dir.path() + "/state"));
  destinations::Store store;
  store.State = files.get();
  auto in = inbox::Store::Open(*files);
  std::vector<destinations::Follow> follows;
  for (int64_t id = 1; id <= 5000; ++id) {
    inbox::Item it;
    it.ID = id;
    it.Key = fmt::format("k{}", id);
    it.Rule = "r";
    it.Severity = "high";
    it.Status = "new";
    (void)in->writeItem("", it);
    follows.push_back({.Dest = "pager", .Type = "pagerduty", .Alert = "r", .Item = id,
                       .Key = fmt::format("orvanel-x-item-{}", id), .Mode = "inbox", .At = absl::Now()});
  }
  (void)state::Put(*files, destinations::kFollowDocument, follows);
  auto sender = destinations::NewSender(&store, logx::New(logx::Stderr(), "text"));
  for (auto _ : state) sender->Reconcile(base::Context::Background(), *in);
}
BENCHMARK(BM_Reconcile)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
