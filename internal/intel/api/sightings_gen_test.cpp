// Sightings over drawn alert histories (inbox/windows_testing.h): each run
// hands its window's rows to the inbox sink as the scheduler does, which
// files them in a real inbox store and keeps them as sightings on the
// ClickHouse stand-in. With the inbox on or off, and items resolved between
// runs, each event of the windows counts once in the sightings' sums, and an
// indicator's first and last are those of its events.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "internal/exec/value.h"
#include "internal/inbox/change.h"
#include "internal/inbox/sink/sink.h"
#include "internal/inbox/store.h"
#include "internal/inbox/windows_testing.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/tables.h"
#include "internal/logx/logx.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel::api {
namespace {

struct genCase {
  inbox::testing::WindowCase w;
  int inbox = 1;              // 0: off; 1: on; 2: on, open items resolved before the runs of resolve
  std::vector<bool> resolve;  // per run
  std::string Text() const {
    std::string out = fmt::format("inbox {}", inbox == 0 ? "off" : "on");
    if (inbox == 2) {
      out += ", items resolved before runs";
      for (int i = 0; i < w.runs; ++i) {
        if (resolve[static_cast<size_t>(i)]) out += fmt::format(" {}", i);
      }
    }
    return out + "; " + w.Text();
  }
};

genCase drawCase(std::mt19937_64& rng) {
  genCase c{.w = inbox::testing::DrawWindows(rng)};
  c.inbox = static_cast<int>(rng() % 3);
  for (int i = 0; i < c.w.runs; ++i) c.resolve.push_back(rng() % 3 == 0);
  return c;
}

class SightingsGeneratedIT : public testutil::StandInTest {
 protected:
  SightingsGeneratedIT() : StandInTest("intel_gen") {}

  // "" when the invariant holds, else what broke.
  std::string check(const genCase& c) {
    testutil::TempDir dir("intel-gen");
    auto st = std::move(*state::OpenFiles(dir.path()));
    auto store = inbox::Store::Open(*st);
    auto m = std::make_shared<Manager>();
    m->State = st.get();
    m->DB = db_;
    m->Nodes = [cl = *client_] { return std::vector<Node>{{"local", cl, std::nullopt}}; };
    // The log is kept for a failure's message: a warning says a step failed.
    auto log = std::make_shared<logx::MemorySink>();
    m->Logger = logx::New(log, "text");
    inbox::sink::inboxSink sink({.Store = store.get(), .Log = m->Logger, .Intel = sightingsSink(m), .Host = "gen"});
    // Each check writes under a rule of its own: the shrink's checks share
    // the table.
    saved::Search s{.ID = fmt::format("intel-gen-{}", ++checks_), .Title = "Threat intel match",
                    .Detection = std::string(kDetectionID)};
    s.Alert = saved::Alert{.Condition = "always", .Severity = "high", .Inbox = saved::InboxOptions{.On = true}};
    if (c.inbox == 0) s.Alert->Inbox = saved::InboxOptions{.Off = true};
    // The runs' times are recent, so no stored sighting is past its days.
    const absl::Time runs = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) - c.w.End(c.w.runs));
    std::map<std::string, std::set<size_t>> found;  // indicator to event indexes
    for (int run = 0; run < c.w.runs; ++run) {
      if (c.inbox == 2 && c.resolve[static_cast<size_t>(run)]) {
        auto items = store->Items();
        if (!items) return "items: " + items.error().message();
        for (const auto& it : *items) {
          if (!it.Open()) continue;
          if (auto ch = store->Change(it.ID, "ann", inbox::Change{.Status = "resolved"}); !ch) {
            return "resolve: " + ch.error().message();
          }
        }
      }
      std::vector<size_t> in = c.w.In(run);
      if (in.empty()) continue;  // the scheduler files nothing
      saved::Result r{.Count = static_cast<int64_t>(in.size())};
      std::set<std::string> columns;
      for (size_t i : in) {
        const auto& row = c.w.events[i].row;
        r.Rows.push_back(row);
        for (const auto& [k, v] : row) columns.insert(k);
        if (auto v = row.find("ioc_value"); v != row.end()) found[v->second.AsString()].insert(i);
      }
      r.Columns.assign(columns.begin(), columns.end());
      saved::Run at{.At = runs + absl::Seconds(c.w.End(run)), .Via = "schedule"};
      sink.Firing(ctx_, s, at, r);
    }
    auto got = client_->Query(
        ctx_, fmt::format("SELECT indicator, sum(count), toUnixTimestamp(min(first)), toUnixTimestamp(max(last)) "
                          "FROM {}.{} WHERE rule = {} GROUP BY indicator ORDER BY indicator",
                          q(db_), q("intel_sightings"), lit(s.ID)));
    if (!got && found.empty()) return "";  // nothing matched: no table was made
    if (!got) return "sightings: " + got.error().message();
    std::map<std::string, std::string> want, have;
    for (const auto& [indicator, events] : found) {
      int first = INT32_MAX, last = INT32_MIN;
      for (size_t i : events) {
        first = std::min(first, c.w.events[i].at);
        last = std::max(last, c.w.events[i].at);
      }
      auto unix = [](int at) { return absl::ToUnixSeconds(inbox::testing::kWindowsStart + absl::Seconds(at)); };
      want[indicator] = fmt::format("{} events from {} to {}", events.size(), unix(first), unix(last));
    }
    for (const auto& row : got->rows) {
      have[exec::Format(row[0])] =
          fmt::format("{} events from {} to {}", toInt(row[1]), toInt(row[2]), toInt(row[3]));
    }
    if (want == have) return "";
    std::string out = "sightings";
    for (const std::string& line : log->Lines()) {
      if (line.find("WARN") != std::string::npos || line.find("ERROR") != std::string::npos) out += " (" + line + ")";
    }
    for (const auto& [k, v] : have) out += fmt::format(" {}: {};", k, v);
    out += " the windows'";
    for (const auto& [k, v] : want) out += fmt::format(" {}: {};", k, v);
    return out;
  }

  genCase shrink(genCase c) {
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (size_t i = 0; i < c.w.events.size(); ++i) {
        genCase less = c;
        less.w.events.erase(less.w.events.begin() + static_cast<long>(i));
        if (!check(less).empty()) {
          c = std::move(less);
          smaller = true;
          break;
        }
      }
      while (c.w.runs > 1) {
        genCase fewer = c;
        fewer.w.runs--;
        fewer.w.skipped.pop_back();
        fewer.resolve.pop_back();
        if (check(fewer).empty()) break;
        c = std::move(fewer);
        smaller = true;
      }
    }
    return c;
  }

  int checks_ = 0;
};

// CI runs seed 1 for 20 cases; ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run
// it long (scripts/generators-long --only inbox).
TEST_F(SightingsGeneratedIT, EachEventOfTheWindowsCountsOnce) {
  ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE " + q(db_)));
  const auto gen = testutil::GenFromEnv(1, 20);
  std::mt19937_64 rng(gen.seed);
  int n = 0;
  for (; gen.More(static_cast<uint64_t>(n)); ++n) {
    genCase c = drawCase(rng);
    if (check(c).empty()) continue;
    c = shrink(c);
    FAIL() << "seed " << gen.seed << ", case " << n << ": " << check(c) << "\n  " << c.Text();
  }
  std::cout << fmt::format("[ CHECK ] {} alert histories from seed {}\n", n, gen.seed);
}

}  // namespace
}  // namespace orvanel::intel::api
