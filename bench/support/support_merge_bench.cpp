// The check for replies' merge and trim of a record of 100 threads of 200
// replies each, one new reply from the maintainers on each, as the record's
// update runs it (decode, merge, trim, canonical encode), against a plain
// decode and encode of the same threads.json in the same run. Goal: at most
// 2x. BM_MergeThenPlain runs the two in turns and prints the ratio to quote.
//
//   build/bench/support_merge_bench
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "bench/interleave.h"
#include "internal/state/json_helpers.h"
#include "internal/support/api/threads.h"
#include "internal/support/sent.h"
#include "internal/support/sync.h"
#include "internal/support/threads.h"

namespace {

using namespace orvanel;
using support::caseThread;
using support::Reply;
using support::threadsState;

// Measures what merging new replies adds to decoding and encoding a record of support threads. The
// fixture builds the stored record, kept as JSON text, and the service's answer to it, and is
// constant once built. Every iteration decodes that text into a document of its own, because the
// merge changes the document it is given. Two rows time the work with and without the merge, a
// third runs both in turns, and the Ratio reporter collects the separate rows' CPU times and
// prints their quotient at the end.
constexpr int kThreads = 100;
constexpr int kReplies = 200;

struct Fixture {
  std::string doc;
  support::SyncAnswer answer;
  std::vector<support::SentCase> sent;
  std::set<std::string> asked;
  // A fixed time, so the record and the merge's input are the same in every run.
  base::Time now = absl::FromUnixSeconds(1767225600);

  Fixture() {
    threadsState record;
    for (int t = 0; t < kThreads; ++t) {
      // The host's side of the case, with all 200 replies marked as seen; reported is the
      // service's side. Case t was last updated t minutes before now, while the service reports
      // now for each.
      caseThread th{.id = fmt::format("C{}", t), .state = "answered", .subject = fmt::format("case {}", t),
                    .url = fmt::format("https://support.example/cases/C{}", t),
                    .updated_at = now - absl::Minutes(t), .seen = kReplies};
      support::Thread reported{.id = th.id, .state = "answered", .subject = th.subject, .url = th.url,
                               .updated_at = now};
      // Both sides get the same replies 1 to 200, so the merge has 200 known ones to match in each
      // thread. Odd ids are from staff, even ones from the customer; reply 1 is dated 199 minutes
      // before now and reply 200 at now.
      for (int r = 1; r <= kReplies; ++r) {
        Reply rep{.id = r, .author = r % 2 ? "staff" : "customer", .name = r % 2 ? "Sam" : "",
                  .text = fmt::format("reply {} of case {}: the search stalls when the index is large, "
                                      "try narrowing the range first and tell us what you see",
                                      r, t),
                  .at = now - absl::Minutes(kReplies - r)};
        th.replies.push_back(rep);
        reported.replies.push_back(rep);
      }
      // Id 201 exists on the service's side alone: the one reply per thread that is new.
      reported.replies.push_back({.id = kReplies + 1, .author = "staff", .text = "one more", .at = now});
      // The moves come last, as reported was filled from th's fields; the id is formatted again
      // below because th is empty by then.
      record.cases.push_back(std::move(th));
      answer.cases.push_back(std::move(reported));
      // A sync asks about the cases this host sent, and takes only those.
      sent.push_back({.id = fmt::format("C{}", t), .claim = fmt::format("K{}", t)});
      asked.insert(sent.back().id);
    }
    doc = *state::Marshal(record);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_MergeAndTrim(benchmark::State& st) {
  const Fixture& f = fixture();
  size_t fresh = 0;
  for (auto _ : st) {
    threadsState doc;
    if (!json::Unmarshal(f.doc, &doc)) st.SkipWithError("no decode");
    // The result is expected to hold one entry per thread, 100 in all; the count is checked after
    // the loop, outside the timing.
    fresh = support::api::mergeThreads(doc, f.answer, f.sent, f.asked, f.now).size();
    auto out = state::Marshal(doc);
    benchmark::DoNotOptimize(out);
  }
  // Any other count means the merge did different work from what the row is meant to time, so its
  // figure is rejected.
  if (fresh != kThreads) st.SkipWithError("not every thread had its new reply");
}

void BM_PlainDecodeEncode(benchmark::State& st) {
  const Fixture& f = fixture();
  // The same steps without the merge. If this takes 10 ms and the merging row 15 ms, the ratio is
  // 1.50 and the merge itself accounts for 5 ms.
  for (auto _ : st) {
    threadsState doc;
    if (!json::Unmarshal(f.doc, &doc)) st.SkipWithError("no decode");
    auto out = state::Marshal(doc);
    benchmark::DoNotOptimize(out);
  }
}

// Finalize looks both rows up by their bare names. Options such as Iterations or UseRealTime add a
// suffix to the name, and the lookup would then find nothing.
BENCHMARK(BM_MergeAndTrim)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDecodeEncode)->Unit(benchmark::kMillisecond);

// The two in turns: the ratio to quote.
void BM_Pair(benchmark::State& st) {
  const Fixture& f = fixture();
  orvanel::bench::RunPair(
      st, "merge and trim/plain decode and encode",
      [&] {
        threadsState doc;
        if (!json::Unmarshal(f.doc, &doc)) st.SkipWithError("no decode");
        benchmark::DoNotOptimize(support::api::mergeThreads(doc, f.answer, f.sent, f.asked, f.now).size());
        benchmark::DoNotOptimize(state::Marshal(doc));
      },
      [&] {
        threadsState doc;
        if (!json::Unmarshal(f.doc, &doc)) st.SkipWithError("no decode");
        benchmark::DoNotOptimize(state::Marshal(doc));
      },
      1, orvanel::bench::PairClock::kThreadCPU);
}
BENCHMARK(BM_Pair)->Name("BM_MergeThenPlain")->Unit(benchmark::kMillisecond)->Apply(orvanel::bench::PairRows);

class Ratio : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Time per iteration in the row's unit; the quotient is valid because both rows use
    // milliseconds.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A row that did not run reads as 0 here, and without the plain row no ratio is printed.
    double a = times_["BM_MergeAndTrim"], b = times_["BM_PlainDecodeEncode"];
    if (b > 0) fmt::print("BM_MergeAndTrim: {:.2f} x BM_PlainDecodeEncode (rows run apart)\n", a / b);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Passed in place of the default console reporter, and must outlive the run, as the times are
  // kept in it.
  Ratio reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
