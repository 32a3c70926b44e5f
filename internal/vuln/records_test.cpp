/*
 * Runs the rules of the vulnerability records through a Manager: what it accepts as settings, what
 * its readers return for absent or broken documents, and how long the history and the timeline may
 * grow. Tests that need storage open their own store in a temporary directory, so no state passes
 * between them. Documents are damaged by writing raw text to the store, past the manager, and
 * results are mostly compared as encoded JSON, which also pins the key names and the members left
 * out.
 */
#include "internal/vuln/records.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/manager_testing.h"
#include "internal/vuln/version.h"

namespace orvanel::vuln {
namespace {

TEST(SettingsTest, CheckedAndNormalised) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> set;
    std::string err;  // empty: accepted
    // Runs on accepted cases only; a null or omitted function means there is no normalised value
    // to look at.
    std::function<void(const Settings&)> then;
  };
  // The rows sit on both sides of each limit: 720 hours pass and 721 fail, 365 days pass and 366
  // fail. A stale_days below 1 is corrected to 7 while one above the limit is refused. Severity
  // names and URL schemes must be lower case. The row with two bad URLs pins the order of the
  // checks, since only the first rule broken is reported.
  const std::vector<Case> cases = {
      {"every_hours 0", [](Settings& s) { s.EveryHours = 0; }, "", nullptr},
      {"every_hours 720", [](Settings& s) { s.EveryHours = 720; }, "", nullptr},
      {"every_hours 721", [](Settings& s) { s.EveryHours = 721; }, "the schedule is 0 (on demand) to 720 hours"},
      {"every_hours -1", [](Settings& s) { s.EveryHours = -1; }, "the schedule is 0 (on demand) to 720 hours"},
      {"alert_min empty", [](Settings& s) { s.AlertMin = ""; }, "",
       [](const Settings& s) { EXPECT_EQ(s.AlertMin, "high"); }},
      {"alert_min none", [](Settings& s) { s.AlertMin = "none"; }, ""},
      {"alert_min unknown", [](Settings& s) { s.AlertMin = "unknown"; }, "alert_min is critical, high, medium, low or none"},
      {"alert_min High", [](Settings& s) { s.AlertMin = "High"; }, "alert_min is critical, high, medium, low or none"},
      {"alert_min severe", [](Settings& s) { s.AlertMin = "severe"; }, "alert_min is critical, high, medium, low or none"},
      {"stale_days 0", [](Settings& s) { s.StaleDays = 0; }, "", [](const Settings& s) { EXPECT_EQ(s.StaleDays, 7); }},
      {"stale_days -3", [](Settings& s) { s.StaleDays = -3; }, "", [](const Settings& s) { EXPECT_EQ(s.StaleDays, 7); }},
      {"stale_days 365", [](Settings& s) { s.StaleDays = 365; }, ""},
      {"stale_days 366", [](Settings& s) { s.StaleDays = 366; }, "stale_days is at most 365"},
      {"kev_url ftp", [](Settings& s) { s.KEVURL = "ftp://mirror/kev.json"; },
       R"("ftp://mirror/kev.json" is not an http or https URL)"},
      {"osv_url capitals", [](Settings& s) { s.OSV = "HTTPS://osv.example"; },
       R"("HTTPS://osv.example" is not an http or https URL)"},
      {"epss_url quoted", [](Settings& s) { s.EPSSURL = "file:\"x\"\n"; },
       R"("file:\"x\"\n" is not an http or https URL)"},
      {"osv before kev", [](Settings& s) { s.OSV = "gopher://a"; s.KEVURL = "ftp://b"; },
       R"("gopher://a" is not an http or https URL)"},
      {"empty urls", [](Settings& s) { s.OSV = s.KEVURL = s.EPSSURL = ""; }, ""},
      {"http url", [](Settings& s) { s.OSV = "http://127.0.0.1:9"; }, ""},
  };
  testutil::TempDir dir("vuln-settings");
  Manager m;
  m.State = testing::openStore(dir / "state");
  testing::Clock clock;
  // By reference, so the manager and the expectations below read the same clock object, not a copy
  // of it.
  m.Now = std::ref(clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from the defaults, so a value set by an earlier row can't cause the error
    // under test.
    Settings s = DefaultSettings();
    c.set(s);
    // Used by the refused rows alone. The store is shared by the whole loop and the first row is
    // accepted, so a document exists by the time a row is refused.
    auto before = m.State->Read(kSettingsDocument);
    auto stored = m.SetSettings("alice", s);
    if (c.err.empty()) {
      ASSERT_TRUE(stored) << stored.error().message();
      EXPECT_EQ(stored->UpdatedBy, "alice");
      EXPECT_EQ(stored->UpdatedAt.t, clock());
      auto back = m.Settings();
      ASSERT_TRUE(back);
      EXPECT_EQ(*json::Marshal(*back), *json::Marshal(*stored));
      if (c.then) c.then(*stored);
      continue;
    }
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), c.err);
    // The error's type matters as well as its text: a caller can tell a broken rule from a failed
    // store by it.
    ASSERT_NE(AsValidationError(stored.error()), nullptr);
    // Nothing written: the document is the last accepted one.
    auto after = m.State->Read(kSettingsDocument);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->version, before->version);
  }
}

TEST(SettingsTest, DefaultsAndOmittedKeys) {
  testutil::TempDir dir("vuln-settings");
  Manager m;
  m.State = testing::openStore(dir / "state");
  auto fresh = m.Settings();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*json::Marshal(*fresh), R"({"every_hours":24,"inbox":true,"alert_min":"high","stale_days":7})");
  // Only one key is stored. The others must come back with their defaults, above all inbox, which
  // would turn false if the reader began with zeroed members.
  ASSERT_TRUE(m.State->Write(kSettingsDocument, R"({"every_hours": 6})", "*"));
  auto partial = m.Settings();
  ASSERT_TRUE(partial);
  EXPECT_EQ(*json::Marshal(*partial), R"({"every_hours":6,"inbox":true,"alert_min":"high","stale_days":7})");
}

TEST(RecordsTest, ReadersOfMissingAndDamagedDocuments) {
  testutil::TempDir dir("vuln-records");
  Manager m;
  m.State = testing::openStore(dir / "state");
  auto rep = m.Report();
  ASSERT_TRUE(rep);
  EXPECT_TRUE(rep->CheckedAt.IsZero());
  // A report that was never written is not an error; with its members empty or zero, the encoder
  // leaves out each of them.
  EXPECT_EQ(*json::Marshal(*rep), "{}");
  auto dec = m.Decisions();
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->empty());
  EXPECT_FALSE(m.Progress().has_value());

  // Damage, unlike absence, must surface as an error that names the document, and must not be read
  // as defaults or as an empty list.
  for (auto name : {kSettingsDocument, kReportDocument, kDecisionsDocument}) {
    ASSERT_TRUE(m.State->Write(name, "{not json", "*"));
  }
  auto s = m.Settings();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("vulns/settings.json is not valid JSON")) << s.error().message();
  EXPECT_TRUE(m.Report().error().message().starts_with("vulns/report.json is not valid JSON"));
  EXPECT_TRUE(m.Decisions().error().message().starts_with("vulns/decisions.json is not valid JSON"));

  // A damaged history or timeline is logged, and the run's own outcome stands.
  auto sink = std::make_shared<logx::MemorySink>();
  m.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo);
  ASSERT_TRUE(m.State->Write(kHistoryDocument, "[{", "*"));
  // Valid JSON, but a number where a list is expected, so the timeline fails by shape and the
  // history above by syntax.
  ASSERT_TRUE(m.State->Write(kLogDocument, "7", "*"));
  m.addRun(vuln::Run{.ID = "a"});
  m.log({LogEntry{.Key = "k", .Action = "found"}});
  std::string text = sink->Text();
  EXPECT_NE(text.find("msg=\"vulnerabilities: the run was not recorded\" err=\"vulns/history.json is not valid JSON"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("msg=\"vulnerabilities: the timeline was not written\""), std::string::npos) << text;
}

// Both lists are newest first and drop from the old end. Runs r0 to r100 are 101 entries, so r0
// goes.
TEST(RecordsTest, HistoryAndTimelineAreBounded) {
  testutil::TempDir dir("vuln-records");
  Manager m;
  m.State = testing::openStore(dir / "state");
  for (int i = 0; i < 101; ++i) m.addRun(vuln::Run{.ID = fmt::format("r{}", i)});
  auto h = m.History();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 100u);
  EXPECT_EQ(h->front().ID, "r100");
  EXPECT_EQ(h->back().ID, "r1");
  std::vector<LogEntry> many;
  for (int i = 0; i < 1999; ++i) many.push_back({.Key = fmt::format("k{}", i), .Action = "found"});
  // The batch is one short of the limit, so the two entries that follow make 2001 and exactly one
  // is dropped. It is k1998, the last of this batch: a batch goes in front of the older entries
  // but keeps its own order, hence "a" before "b" and k1997 at the end.
  m.log(many);
  m.log({{.Key = "a", .Action = "fixed"}, {.Key = "b", .Action = "fixed"}});
  auto l = m.Log();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2000u);
  EXPECT_EQ((*l)[0].Key, "a");
  EXPECT_EQ((*l)[1].Key, "b");
  EXPECT_EQ(l->back().Key, "k1997");
}

TEST(RecordsTest, NewIDs) {
  std::string a = Manager::newID(), b = Manager::newID();
  EXPECT_EQ(a.size(), 12u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(RecordsTest, ManagerClockIsUTCWholeSeconds) {
  Manager m;
  // The 123 milliseconds must be gone from what now() returns.
  m.Now = [] { return absl::FromUnixMillis(1767225600123); };
  EXPECT_EQ(m.now(), absl::FromUnixSeconds(1767225600));
}

}  // namespace
}  // namespace orvanel::vuln
