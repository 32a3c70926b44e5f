/*
 * Checks how error lines are picked out of Vector's JSON log, and how a Watch reports a Vector
 * that failed to start. The first two tests feed log text straight to LastErrorLines: one against
 * written-out answers, the other by comparing two renderings of the same random lines. The last
 * test starts a real process against an occupied port, then reads one Watch twice, because the
 * second reading depends on what the first one stored.
 */
#include "internal/vector/watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/testutil/deadline.h"

namespace orvanel::vector {
namespace {

using namespace std::chrono_literals;

TEST(Watch, LastErrorLines) {
  // Builds one log line by plain concatenation, with no JSON escaping, so arguments must not
  // contain quotes or backslashes. An empty err leaves the member out altogether.
  auto line = [](std::string level, std::string msg, std::string err = "") {
    return "{\"level\":\"" + level + "\",\"message\":\"" + msg + "\"" + (err.empty() ? "" : ",\"error\":\"" + err + "\"") +
           "}\n";
  };
  struct Case {
    std::string name, log;
    size_t keep;
    // The expected text joins message and error with the message's final dot dropped:
    // "Configuration error." and "b" give "Configuration error: b". For a repeated line the latest
    // occurrence sets its place, so a, b, a gives b, a.
    std::vector<std::string> want;
  } cases[] = {
      {"none", line("INFO", "Vector has started."), 3, {}},
      {"errors before the last start are over",
       line("ERROR", "Configuration error.", "old") + line("INFO", "Vector has started.") +
           line("ERROR", "Configuration error.", "cannot listen on 127.0.0.1:9598: Address already in use"),
       3,
       {"Configuration error: cannot listen on 127.0.0.1:9598: Address already in use"}},
      {"a failing restart repeats one line",
       line("ERROR", "Configuration error.", "a") + line("ERROR", "Configuration error.", "b") +
           line("ERROR", "Configuration error.", "a"),
       3,
       {"Configuration error: b", "Configuration error: a"}},
      {"the last ones kept",
       line("ERROR", "e1") + line("ERROR", "e2") + line("ERROR", "e3") + "not json\n" + line("WARN", "w"), 2,
       {"e2", "e3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(LastErrorLines(c.log, c.keep), c.want) << c.name;
}

// Lines whose keys are written in any spelling a JSON writer may use (a
// letter as an escape, spaces around the colon, members in any order, some
// missing) give the errors the same lines give with plain keys.
TEST(Watch, GeneratedKeySpellingsReadAsPlainKeys) {
  auto gen = testutil::GenFromEnv(283, 300);
  std::mt19937_64 rng(gen.seed);
  // Small pools make repeats and start lines frequent, so duplicate removal and the cut at the
  // last start are exercised along with the keys.
  const std::string levels[] = {"ERROR", "INFO", "WARN", ""};
  const std::string messages[] = {"Vector has started.", "Configuration error.", "e1", "", "5"};
  auto spell = [&](std::string_view key) {
    std::string s = "\"";
    for (char c : key) s += rng() % 3 ? std::string(1, c) : (rng() % 2 ? fmt::format("\\u{:04x}", c) : fmt::format("\\u{:04X}", c));
    return s + "\"" + std::string(rng() % 3, ' ') + ":" + std::string(rng() % 3, ' ');
  };
  for (int n = 0; gen.More(n); ++n) {
    std::vector<std::vector<std::pair<std::string, std::string>>> lines;
    for (int k = 1 + rng() % 6; k > 0; --k) {
      std::vector<std::pair<std::string, std::string>> m;
      if (rng() % 5) m.emplace_back("level", levels[rng() % std::size(levels)]);
      if (rng() % 5) m.emplace_back("message", messages[rng() % std::size(messages)]);
      if (rng() % 2) m.emplace_back("error", messages[rng() % std::size(messages)]);
      std::shuffle(m.begin(), m.end(), rng);
      lines.push_back(std::move(m));
    }
    // With plain false, each call draws fresh spellings from rng, so two renderings of the same
    // lines can differ. The text under test is therefore held in spelled.
    auto render = [&](bool plain) {
      std::string log;
      for (const auto& m : lines) {
        log += "{";
        for (size_t i = 0; i < m.size(); ++i)
          log += (i ? "," : "") + (plain ? "\"" + m[i].first + "\":" : spell(m[i].first)) + "\"" + m[i].second + "\"";
        log += "}\n";
      }
      return log;
    };
    std::string spelled = render(false);
    auto want = LastErrorLines(render(true), 3);
    if (LastErrorLines(spelled, 3) == want) continue;
    // The shortest repro: the fewest lines that still read otherwise.
    for (size_t i = lines.size(); i-- > 0;) {
      // Going from the last index down keeps the lower indices valid after an erase. The copy
      // restores the line when both readings agree without it.
      auto keep = lines;
      lines.erase(lines.begin() + static_cast<ptrdiff_t>(i));
      spelled = render(false);
      if (LastErrorLines(spelled, 3) == LastErrorLines(render(true), 3)) lines = keep;
    }
    spelled = render(false);
    FAIL() << "seed " << gen.seed << ", case " << n << ": " << base::Quote(spelled) << " reads "
           << testing::PrintToString(LastErrorLines(spelled, 3)) << ", with plain keys "
           << testing::PrintToString(LastErrorLines(render(true), 3));
  }
}


// A Vector whose metrics port is taken exits at start; the watch says it is
// down and why, and keeps saying why after the log is gone.
TEST(Watch, VectorThatCannotStart) {
  if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
  testutil::TempDir dir("orvanel-watch");
  // Held the way another program would: listening, and never answering.
  testutil::Listening held;
  std::string addr = "127.0.0.1:" + std::to_string(held.port());
  std::string config = dir / "vector.yaml", log = dir / "vector.log";
  // The temporary stream closes at the end of this statement, so the configuration is on disk
  // before the service starts.
  std::ofstream(config) << "data_dir: " << dir.path() << "\n"
                        << "sources:\n  vector_metrics:\n    type: internal_metrics\n"
                        << "sinks:\n  vector_metrics_out:\n    type: prometheus_exporter\n"
                        << "    inputs: [vector_metrics]\n    address: \"" << addr << "\"\n";
  testutil::VectorService v(config, log);
  v.Start(held.port());
  // The loop ends on exit or at the deadline; the assertion after it tells the two apart and
  // prints the log.
  for (testutil::Deadline d; v.Running() && d.Before();) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(v.Running()) << v.Log();

  // With APIAddress left empty, the metrics address decides, and the held port accepts connections
  // without replying.
  Watch w({.MetricsAddress = addr, .LogFile = log});
  auto ctx = base::Context::Background().WithTimeout(500ms);
  auto l = w.Read(ctx);
  EXPECT_EQ(l.state, "down");
  EXPECT_NE(l.error.find("Address already in use"), std::string::npos) << l.error;
  EXPECT_NE(l.error.find(addr), std::string::npos) << l.error;
  // Emptying the log leaves the error remembered by this same Watch as the source for the second
  // reading, so a new Watch here would not test it.
  std::ofstream(log, std::ios::trunc).close();
  EXPECT_EQ(w.Read(base::Context::Background().WithTimeout(500ms)).error, l.error);
}

}  // namespace
}  // namespace orvanel::vector
