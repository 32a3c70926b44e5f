// Scheduled reports through the whole engine: dashboards drawn by the real
// renderer on the ClickHouse stand-in and mailed to an aiosmtpd peer on
// loopback, whose messages Python's email parser takes apart.
#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/auth/api/api.h"
#include "internal/chsql/builder.h"
#include "internal/dashboard/api/api.h"
#include "internal/limits/limits.h"
#include "internal/notify/api/api.h"
#include "internal/notify/mail_settings.h"
#include "internal/notify/smtp_testing.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/testutil.h"

namespace orvanel::dashboard::api {
namespace {

using namespace std::chrono_literals;

// Drives scheduled reports without waiting for the minute loop: the tests pass chosen minutes to
// dueReports or runReport, then read the outcome from the state store, the SMTP peer and the audit
// log. The fixture builds engines over one state store and one mail store and keeps the Deps of
// each, so a test acts on what the server itself uses. Runs started by dueReports may still be
// going when it returns, so a test waits with stateOf before it looks at their outcome; a direct
// runReport call has finished by then. Tests are skipped when the SMTP peer cannot start.
const std::string kDB = testutil::UniqueName("orvanel_dash_reports_it_");

absl::Time UTC(int y, int mo, int d, int h, int mi) {
  return absl::FromCivil(absl::CivilMinute(y, mo, d, h, mi), absl::UTCTimeZone());
}

class DashboardReportsIT : public routes::testing::StandinTest {
 protected:
  DashboardReportsIT() : StandinTest(kDB, "orvanel-dash-reports") {}
  void SetUp() override {
    OpenStandin();
    // A skip or a fatal failure inside OpenStandin only leaves that function, so SetUp has to
    // check for both before it goes on.
    if (IsSkipped() || HasFatalFailure()) return;
    smtp = std::make_unique<notify::testing::SmtpPeer>("plain");
    if (!smtp->ok()) GTEST_SKIP() << smtp->why();
    ASSERT_TRUE(accounts->CreateUser("ann", "", "power", "a long enough passphrase 1", false));
    auto files = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(files);
    st = std::move(*files);
    store = std::make_shared<Store>(st);
    auto m = notify::OpenMailStore(st, secrets::Key());
    ASSERT_TRUE(m);
    mail = *m;
    // The port comes from the running peer, so the peer has to be up before the settings are
    // saved.
    ASSERT_TRUE(mail->Set("admin", {.Host = "127.0.0.1", .Port = smtp->port(), .Security = "none",
                                    .From = "Reports <reports@example.com>"}));
    srv = engine(&area);
  }
  // srv is still null when SetUp stopped early, hence the check.
  void TearDown() override {
    for (auto& s : others) s->closeBackground();
    if (srv) srv->closeBackground();
  }

  // An engine over this test's store and mail settings.
  std::unique_ptr<server::Server> engine(std::shared_ptr<const Deps>* out) {
    server::Config cfg = RouteConfig();
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    areas.Dashboards = store;
    areas.Mail->Mail = mail;
    // routes::New fills *out with the engine's Deps, so a test can call dueReports with them
    // directly.
    areas.DashboardArea = out;
    areas.Search->Limiter = limits::New(limits::Limits{});
    return routes::New(std::move(cfg), std::move(areas));
  }

  // The query makes its own three rows, so the panel needs no events in the database. The angle
  // brackets in the title show that it reaches the mail's subject and text unescaped.
  static Dashboard board(std::string id, std::string owner, std::vector<Report> reports, std::string tz = "") {
    Dashboard d;
    d.ID = std::move(id);
    d.Title = "Ops <daily>";
    d.Owner = std::move(owner);
    d.Earliest = "-24h";
    d.TZ = std::move(tz);
    Panel p;
    p.ID = "n";
    p.Title = "Rows";
    p.Type = "single";
    p.Query = "| makeresults count=3 | stats count";
    p.Layout = {0, 0, 6, 4};
    d.Panels = {p};
    d.Reports = std::move(reports);
    return d;
  }

  // The report's state once a run of minute that ended after since is
  // recorded (the claim alone keeps the last run's outcome).
  std::optional<ReportState> stateOf(const std::string& key, absl::Time minute, absl::Time since) {
    for (testutil::Deadline deadline; deadline.Before();) {
      auto all = store->ReportStates();
      if (all) {
        auto it = all->find(key);
        // LastRun is stored in whole seconds, so since is cut to its second too: a run begun at
        // 10.2 and ended at 10.7 is kept as 10, which would fail against 10.2.
        if (it != all->end() && it->second.LastDue == minute && it->second.LastRun >= absl::FromUnixSeconds(absl::ToUnixSeconds(since))) {
          return it->second;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Members are destroyed from the last to the first, so the servers go before the stores and the
  // SMTP peer they work with.
  std::unique_ptr<notify::testing::SmtpPeer> smtp;
  std::shared_ptr<state::Store> st;
  std::shared_ptr<Store> store;
  std::shared_ptr<notify::MailStore> mail;
  std::shared_ptr<const Deps> area;
  std::unique_ptr<server::Server> srv;
  std::vector<std::unique_ptr<server::Server>> others;
};

TEST_F(DashboardReportsIT, AReportIsMailedOnceAMinuteWithItsPDF) {
  ASSERT_TRUE(store->Create(board("ops", "ann", {Report{.ID = "r1", .Cron = "* * * * *", .To = {"team@example.com"}}})));
  // A second engine over the same store claims the same minutes.
  std::shared_ptr<const Deps> second;
  others.push_back(engine(&second));
  ASSERT_TRUE(area && second);
  // Cut to the whole minute, as the loop would pass it: 12:34:56 becomes 12:34:00. The same value
  // is expected later in the attachment's name.
  const absl::Time minute = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) / 60 * 60);
  auto ctx = base::Context::Background();
  const absl::Time since = absl::Now();
  // Three calls for one minute across two engines: the first takes it, and the other two must find
  // it taken.
  dueReports(area, ctx, minute);
  dueReports(second, ctx, minute);
  dueReports(area, ctx, minute);
  auto state = stateOf("ops/r1", minute, since);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->OK) << state->Error;
  EXPECT_GT(state->Bytes, 0);
  // Gives a second run, had one wrongly started, time to mail before the messages are counted.
  std::this_thread::sleep_for(300ms);
  auto taken = smtp->taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].rcpt_tos, std::vector<std::string>{"team@example.com"});

  // The message as a mail reader takes it apart; the PDF checked by qpdf.
  testutil::TempDir out("report-mail");
  const std::string eml = out.path() + "/m.eml", pdf = out.path() + "/a.pdf", parsed = out.path() + "/parsed";
  // The temporary stream is closed at the end of this statement, so the Python process reads a
  // complete file.
  std::ofstream(eml) << taken[0].content;
  // Takes the message, the PDF path and the text path as arguments. The text file gets the subject
  // as its first line, then the attachment's name and the plain text body in the order the message
  // holds them.
  const std::string script =
      "import email,sys\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
      "o=open(sys.argv[3],'w')\n"
      "o.write(str(m['subject'])+'\\n')\n"
      "for p in m.walk():\n"
      "  if p.get_filename():\n"
      "    o.write(p.get_filename()+'\\n'); open(sys.argv[2],'wb').write(p.get_payload(decode=True))\n"
      "  elif p.get_content_type()=='text/plain':\n"
      "    o.write(p.get_payload(decode=True).decode())\n";
  std::ofstream(out.path() + "/parse.py") << script;
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 {}/parse.py {} {} {}", out.path(), eml, pdf, parsed).c_str()), 0);
  std::ifstream in(parsed);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("Orvanel report: Ops <daily>\n")) << text;
  EXPECT_NE(text.find(fmt::format("ops-{}.pdf\n", absl::FormatTime("%Y%m%d-%H%M", minute, absl::UTCTimeZone()))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Ops <daily>, drawn "), std::string::npos) << text;
  EXPECT_NE(text.find("This report is scheduled on the dashboard ("), std::string::npos) << text;
  EXPECT_NE(text.find(") by ann."), std::string::npos) << text;
  EXPECT_EQ(text.find("Open it"), std::string::npos);
  EXPECT_EQ(std::system(fmt::format("qpdf --check {} >/dev/null", pdf).c_str()), 0);
  // Only runReport writes this entry, so the two calls that found the minute taken add none.
  EXPECT_EQ(auditOf("dashboard.report").size(), 1u);

  // The state route: last, next and the schedule in words.
  server::testing::MemoryWriter w;
  server::Request req = Signed("GET", "/api/dashboards/ops/reports", "ann", "full", "");
  srv->ServeHTTP(w, req);
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v);
  const json::Value* r1 = v->Find("reports")->Find("r1");
  ASSERT_TRUE(r1) << w.body;
  EXPECT_TRUE(r1->Find("last")->Find("ok")->AsBool());
  EXPECT_TRUE(r1->Find("next"));
  EXPECT_FALSE(r1->Find("schedule")->AsString().empty());
}

TEST_F(DashboardReportsIT, ZonesPausesAndFailedRuns) {
  ASSERT_TRUE(accounts->CreateUser("bob", "", "user", "a long enough passphrase 2", false));
  ASSERT_TRUE(store->Create(board(
      "berlin", "ann",
      {Report{.ID = "am", .Cron = "0 8 * * 1-5", .To = {"a@example.com"}},
       Report{.ID = "off", .Cron = "* * * * *", .To = {"a@example.com"}, .Paused = true}},
      "Europe/Berlin")));
  ASSERT_TRUE(store->Create(board("bobs", "bob", {Report{.ID = "r", .Cron = "* * * * *", .To = {"b@example.com"}}})));
  // Bob is disabled after his dashboard is stored, so the refusal has to come from the owner check
  // made at run time.
  ASSERT_TRUE(accounts->Update("bob", {.Disabled = true}));
  auto ctx = base::Context::Background();
  // 08:00 in Berlin: 07:00 UTC in winter, 06:00 UTC in summer (Mondays).
  struct tcase {
    absl::Time minute;
    bool runs;
  };
  // Both UTC hours are tried in each season, so a fixed offset would fail: UTC+1 all year would
  // miss 06:00 in July and run at 07:00 instead.
  const std::vector<tcase> cases = {
      {UTC(2026, 1, 12, 6, 0), false},
      {UTC(2026, 1, 12, 7, 0), true},
      {UTC(2026, 7, 13, 6, 0), true},
      {UTC(2026, 7, 13, 7, 0), false},
  };
  const absl::Time since = absl::Now();
  for (const auto& c : cases) {
    dueReports(area, ctx, c.minute);
    // The claim is made before dueReports returns.
    auto all = store->ReportStates();
    ASSERT_TRUE(all);
    // The key stays in the store after the first claim, so its presence alone proves nothing. In
    // the fourth case LastDue is still 06:00 on 13 July, not 07:00, which shows that no claim was
    // made.
    const bool claimed = all->contains("berlin/am") && all->at("berlin/am").LastDue == c.minute;
    EXPECT_EQ(claimed, c.runs) << absl::FormatTime(c.minute);
    if (!claimed) continue;
    // Waiting here gets this run recorded before a later case claims the next minute under the
    // same key.
    auto s = stateOf("berlin/am", c.minute, since);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->OK) << s->Error;
  }
  auto names = [&] {
    std::vector<std::string> v;
    for (const auto& t : smtp->taken()) v.push_back(t.rcpt_tos.at(0));
    return v;
  };
  // Only the two Berlin runs were mailed: the paused report never, the
  // disabled owner's never.
  std::this_thread::sleep_for(300ms);
  // The paused report mails to the same address, so a third entry here would mean that it ran.
  EXPECT_EQ(names(), (std::vector<std::string>{"a@example.com", "a@example.com"}));
  // Bob's four runs go in parallel; whichever is recorded last shows why.
  std::optional<ReportState> bob;
  // The cases serve only as a retry count. Bob's runs overwrite one state, so LastDue is read
  // afresh on each pass in case another run was recorded while stateOf waited for an earlier
  // minute.
  for (const auto& c : cases) {
    auto all = store->ReportStates();
    if (all && all->contains("bobs/r")) bob = stateOf("bobs/r", all->at("bobs/r").LastDue, since);
    if (bob) break;
    (void)c;
  }
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->OK);
  EXPECT_NE(bob->Error.find("disabled"), std::string::npos) << bob->Error;
  auto states = store->ReportStates();
  ASSERT_TRUE(states);
  // dueReports passes over a paused report before the claim, so not even an empty state is stored
  // for it.
  EXPECT_FALSE(states->contains("berlin/off"));

  // A mail server that is down: the sender's text is kept, nothing sent.
  ASSERT_TRUE(mail->Set("admin", {.Host = "127.0.0.1", .Port = 1, .Security = "none", .From = "r@example.com"}));
  // A Tuesday, 08:00 in Berlin, and a minute no earlier case has claimed.
  const absl::Time later = UTC(2026, 7, 14, 6, 0);
  std::this_thread::sleep_for(1s);  // the run's end is kept in whole seconds
  // The claim moves LastDue to the new minute while the last good outcome is still stored. The
  // second's gap makes that older LastRun fail stateOf's check, so only the new run can satisfy
  // it.
  const absl::Time down_since = absl::Now();
  dueReports(area, ctx, later);
  auto down = stateOf("berlin/am", later, down_since);
  ASSERT_TRUE(down);
  EXPECT_FALSE(down->OK);
  EXPECT_FALSE(down->Error.empty());
  EXPECT_EQ(smtp->taken().size(), 2u);

  // The paused report shows its last state only; the other its next run.
  server::testing::MemoryWriter w;
  server::Request req = Signed("GET", "/api/dashboards/berlin/reports", "ann", "full", "");
  srv->ServeHTTP(w, req);
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = json::Parse(w.body);
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->Find("reports")->Find("off")->Find("next"));
  EXPECT_FALSE(v->Find("reports")->Find("off")->Find("schedule"));
  EXPECT_TRUE(v->Find("reports")->Find("am")->Find("next"));
}

// Calls runReport directly, with no claim and no background task, so the state can be read as soon
// as it returns.
TEST_F(DashboardReportsIT, RunsThatCannotMailRecordWhy) {
  const Report rep{.ID = "r", .Cron = "* * * * *", .To = {"x@example.com"}};
  ASSERT_TRUE(store->Create(board("ops", "ann", {rep})));
  const Dashboard db = *store->Get("ops");
  // A separate state directory gives a mail store in which no settings were saved, while the
  // fixture's own stays set up.
  auto other = state::OpenFiles(dir.path() + "/other-state");
  ASSERT_TRUE(other);
  std::shared_ptr<state::Store> other_store = std::move(*other);
  auto unset = notify::OpenMailStore(other_store, secrets::Key());
  ASSERT_TRUE(unset);
  struct tcase {
    std::string name;
    std::function<void(Deps&)> change;
    std::string error;
  };
  // The first case stops at runReport's null check, before drawing. The second passes it and fails
  // in Send, so only the start of the text is compared.
  const std::vector<tcase> cases = {
      {"no sender", [](Deps& d) { d.Mail = nullptr; }, "email is not set up: Settings, Email"},
      {"no settings", [&](Deps& d) { d.Mail = *unset; }, "email is not set up"},
      {"too large",
       [](Deps& d) {
         // Mail still points at the working peer here, so an empty peer at the end shows that the
         // size check stopped the message: 6000000 is over 5242880.
         d.PDF = [](std::string_view, std::string_view, std::span<const render::panel::PanelResult>,
                    const absl::TimeZone*, const render::panel::World*) { return std::string(6000000, 'x'); };
       },
       "the report is 6000000 bytes, over the 5242880 a message carries"},
  };
  absl::Time minute = UTC(2026, 3, 2, 9, 0);
  for (const auto& c : cases) {
    // A copy for each case, so one case's change does not carry over into the next or into the
    // engine.
    Deps d = *area;
    c.change(d);
    // Each case gets its own minute, from 09:01 on, so LastDue proves that the state read below is
    // from this run.
    minute += absl::Minutes(1);
    runReport(d, base::Context::Background(), minute, db, rep);
    auto all = store->ReportStates();
    ASSERT_TRUE(all);
    const ReportState& s = all->at("ops/r");
    EXPECT_EQ(s.LastDue, minute) << c.name;
    EXPECT_FALSE(s.OK) << c.name;
    EXPECT_TRUE(s.Error.starts_with(c.error)) << c.name << ": " << s.Error;
  }
  EXPECT_TRUE(smtp->taken().empty());
  // Failed runs are audited as well, one entry for each case.
  EXPECT_EQ(auditOf("dashboard.report").size(), cases.size());
}

}  // namespace
}  // namespace orvanel::dashboard::api
