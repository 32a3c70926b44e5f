/*
 * Runs the inbox command on a temporary data directory and checks its exit status, its exact text
 * and its audit entries. InboxData fills the directory directly through the stores and, called
 * like a function, runs one inbox command with the environment pointing there. Tests that need
 * further items open the store again in an inner block, so that their own handles are gone before
 * the command opens the directory. One test also starts an engine on the same directory and
 * compares what both see. Without ORVANEL_BINARY in the environment every test is skipped.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "cmd/orvanel/testutil_test.h"
#include "internal/auth/store.h"
#include "internal/inbox/case.h"
#include "internal/inbox/store.h"
#include "internal/render/testkit/testkit.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

// A data directory with 120 open items (7 high, the rest low), one account
// and case C-3 holding items 1 and 2.
struct InboxData {
  // These members build on each other in this order: data needs tmp, and env needs data.
  testutil::TempDir tmp{"cmd-inbox"};
  std::string data = tmp / "data";
  std::map<std::string, std::string> env{{"ORVANEL_DATA", data}};

  // Opens the stores as locals, so they are released when the constructor ends and before the
  // first command runs. A failed step aborts the process, because the fatal assertions of
  // GoogleTest cannot be used in a constructor.
  InboxData() {
    auto st = std::move(*state::OpenFiles(data));
    auto accounts = std::move(*auth::Store::OpenStore(*st));
    if (!accounts->CreateUser("ann", "Ann", "power", "a long enough passphrase 1", false)) std::abort();
    auto store = inbox::Store::Open(*st);
    for (int id = 1; id <= 120; ++id) {
      inbox::Item it;
      it.ID = id;
      it.Key = fmt::format("r {}", id);
      it.Rule = "r";
      // Item 7 alone has a title too long for its column and a high severity; the tests lean on
      // both.
      it.RuleTitle = id == 7 ? "A rule title that is longer than thirty-four bytes" : "Rule";
      it.Severity = id == 7 ? "high" : "low";
      it.Status = "new";
      it.Count = id;
      it.LastSeen = absl::FromUnixSeconds(1765000000 + id);
      it.Seen = "0123456789ab";
      // Writes the item as it stands, which lets the fixture choose ids, states and times that
      // firings would otherwise set.
      if (!store->writeItem("", it)) std::abort();
    }
    for (int i = 0; i < 3; ++i) {
      // Only the third case gets items. The tests rely on the store numbering the cases from 1,
      // which makes "case 3" C-3.
      if (!store->CreateCase("ann", {.Title = fmt::format("case {}", i + 1), .Items = i == 2 ? std::vector<int64_t>{1, 2} : std::vector<int64_t>{}})) {
        std::abort();
      }
    }
  }
  // Puts "inbox" in front, so a test names only the subcommand and what follows it.
  testing::Ran operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "inbox");
    return testing::Run(args, env);
  }
  std::string audit() { return testing::Slurp(data + "/audit/audit.jsonl"); }
};

TEST(InboxCmd, ListShowAndUsage) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  auto list = run({"list"});
  ASSERT_EQ(list.status, 0) << list.output;
  EXPECT_TRUE(list.output.starts_with("ITEM   SEVERITY  STATUS          RULE"));
  // The title keeps 33 bytes, up to the blank after "than", and then the ellipsis. The row also
  // shows that severity counts in the order: by latest time or highest count alone, the 50 rows
  // would be items 120 down to 71, without item 7.
  EXPECT_NE(list.output.find("\n#7     high      new             A rule title that is longer than … "),
            std::string::npos)
      << list.output;
  EXPECT_TRUE(list.output.ends_with("50 of 120; --limit shows more.\n"));
  EXPECT_EQ(run({"list", "--assignee", "none", "--json"}).status, 0);
  EXPECT_EQ(run({"list", "--q", "nothing-like-this"}).output, "No item matches.\n");

  // The number is accepted with and without its #.
  auto a = run({"show", "#7"}), b = run({"show", "7"});
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.output, b.output);
  EXPECT_TRUE(a.output.starts_with("#7 A rule title"));
  auto json = run({"show", "7", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_NE(json.output.find("\"rule_title\""), std::string::npos) << json.output;
  EXPECT_EQ(json.output.find("\"seen\""), std::string::npos) << "the prints of its events are the store's";
  EXPECT_EQ(run({"list", "--json"}).output.find("\"seen\""), std::string::npos);

  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  // Each entry pairs arguments with the exact message they must give. The first has no arguments
  // at all, so not even a subcommand.
  std::vector<Usage> usage = {
      {{}, "inbox needs a subcommand: list, show, assign, status, comment, tag, snooze, metrics, cases, export, settings, sweep"},
      {{"frob"}, "inbox: list, show, assign, status, comment, tag, snooze, metrics, cases, export, settings, sweep"},
      {{"show"}, "inbox show needs an item number"},
      {{"show", "x7"}, "\"x7\" is not an item number"},
      {{"assign", "7"}, "inbox assign <n> <account|role:name|none>"},
      {{"status", "7"}, "inbox status <n> <status> [--note text]"},
      {{"comment", "7"}, "inbox comment <n> <text>"},
      {{"tag", "7"}, "inbox tag <n> <tag>... [--remove]"},
      {{"snooze", "7", "1h", "2h"}, "inbox snooze <n> <1h|4h|7d|off>"},
      {{"export"}, "inbox export <case> [--format md|pdf] [--out file]"},
      {{"export", "3", "--format", "txt"}, "--format is md or pdf"},
      {{"settings", "--email", "maybe"}, "--email is on or off"},
      {{"status", "7", "resolved", "--as", ""}, "--as names the account the change is made as"},
  };
  // Compared with the log after the loop, to show that a refused call writes no audit entry.
  std::string before = run.audit();
  for (const Usage& u : usage) {
    auto r = run(u.args);
    // Usage errors end with 2; the other failures these tests provoke end with 1.
    EXPECT_EQ(r.status, 2) << u.error;
    EXPECT_EQ(r.output, "error: " + u.error + "\n");
  }
  EXPECT_EQ(run.audit(), before);
}

TEST(InboxCmd, ChangesAreAuditedAsTheActor) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  auto ghost = run({"assign", "7", "ghost"});
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.output, "error: no account named \"ghost\"\n");
  EXPECT_EQ(run({"assign", "7", "role:soc"}).output,
            "#7 A rule title that is longer than thirty-four bytes: assigned to role:soc.\n");
  EXPECT_EQ(run({"assign", "7", "none"}).status, 0);
  // The item is new already, so the command reports no change. The entry checked next is still
  // written, with ok true and ops as its actor.
  EXPECT_EQ(run({"status", "7", "new", "--as", "ops"}).output, "#7 was already so.\n");
  EXPECT_NE(run.audit().find(R"("event":"inbox.change","actor":"ops","via":"cli","target":"#7","ok":true)"),
            std::string::npos)
      << run.audit();
  // The status is typed with an underscore and printed with a blank.
  EXPECT_EQ(run({"status", "8", "false_positive", "--note", "test box"}).output,
            "#8 Rule: set to false positive.\n");
  EXPECT_EQ(run({"tag", "8", "a", "b"}).status, 0);
  EXPECT_EQ(run({"tag", "8", "a", "b", "--remove"}).output, "#8 Rule: untagged a, b.\n");
  EXPECT_EQ(run({"snooze", "8", "off"}).output, "#8 was already so.\n");
  // ParseSeen refuses the unit, and its message is passed on unchanged, which is why it speaks of
  // "seen".
  auto weeks = run({"snooze", "8", "3w"});
  EXPECT_EQ(weeks.status, 1);
  EXPECT_NE(weeks.output.find("seen \"3w\": a number of days"), std::string::npos);
  EXPECT_EQ(run({"comment", "8", "looked", "at", "it"}).output, "#8 Rule: commented.\n");
  EXPECT_EQ(run({"show", "999"}).output, "error: no such item\n");

  auto shown = run({"show", "8"}).output;
  EXPECT_NE(shown.find("  resolved  test box\n"), std::string::npos) << shown;
  // The wide gap after "comment" is three blanks of padding to ten columns, one before the empty
  // To field and one before the text.
  EXPECT_NE(shown.find(" cli      comment     looked at it\n"), std::string::npos) << shown;
}

TEST(InboxCmd, CasesExportAndSettings) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  auto cases = run({"cases"});
  // The case took its severity from items 1 and 2, which are both low. The blanks come from the
  // column widths in cases().
  EXPECT_TRUE(cases.output.starts_with("C-3    low       open         -                2 items  case 3\n"))
      << cases.output;
  std::string file = run.tmp / "case.pdf";
  // A lower-case prefix works for the argument, and the reply uses the normal form C-3.
  auto pdf = run({"export", "c-3", "--format", "pdf", "--out", file});
  ASSERT_EQ(pdf.status, 0) << pdf.output;
  EXPECT_EQ(pdf.output, "Wrote C-3 to " + file + ".\n");
  // checkPDF answers with an empty string when it has nothing to object to.
  EXPECT_EQ(render::testkit::checkPDF(testing::Slurp(file)), "");
  auto md = run({"export", "3", "--as", "ops"});
  EXPECT_TRUE(md.output.starts_with("# C-3: case 3\n"));
  EXPECT_NE(md.output.find(" by ops, "), std::string::npos);
  EXPECT_EQ(run({"export", "C-9"}).output, "error: no such case\n");

  // The store refuses 99, so the exit status is 1 and not the 2 of a usage error, and the refusal
  // is audited. The entry has no target, so ok follows via directly.
  EXPECT_EQ(run({"settings", "--max-open", "99"}).status, 1);
  EXPECT_NE(run.audit().find(R"("event":"inbox.settings","actor":"cli","via":"cli","ok":false)"),
            std::string::npos);
  // Only two flags are given; the 90 and 365 days are the values already in force.
  EXPECT_EQ(run({"settings", "--max-open", "200", "--email", "off"}).output,
            "Closed items are kept 90 days, closed cases 365 days; at most 200 open items; email "
            "notifications off.\n");
  EXPECT_EQ(run({"settings"}).status, 0);
}

TEST(InboxCmd, MetricsSumUpTheWindow) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  {
    auto st = std::move(*state::OpenFiles(run.data));
    auto store = inbox::Store::Open(*st);
    // Together with ResolvedAt one hour later, this makes each of the four items take exactly one
    // hour to resolve and puts them within the two-day window.
    base::Time made = absl::Now() - absl::Hours(1);
    const char* closed[] = {"false_positive", "false_positive", "benign", "resolved"};
    for (int i = 0; i < 4; ++i) {
      inbox::Item it;
      // Ids from 301 on keep clear of the fixture's 1 to 120.
      it.ID = 301 + i;
      it.Rule = "noisy";
      it.RuleTitle = "Noisy rule";
      it.Status = closed[i];
      it.CreatedAt = made;
      // Three hits on each of four items make the 12 firings expected below. The fixture's items
      // have no hits and add none, whatever their Count.
      it.Hits = {{.At = made}, {.At = made}, {.At = made}};
      it.ResolvedAt = made + absl::Hours(1);
      // The only acknowledgement time among the four, so the median is its 90 seconds, printed as
      // 1m30s.
      if (i == 0) it.AckAt = made + absl::Seconds(90);
      ASSERT_TRUE(store->writeItem("", it));
    }
  }
  // Items 1 and 2 were acknowledged by joining case C-3.
  auto r = run({"metrics", "--days", "2"});
  ASSERT_EQ(r.status, 0) << r.output;
  // Of the four closed items two are false positives and one is benign, so 3 of 4 gives the 75%.
  // Of the 120 open ones, item 7 is the single high, and taking away items 1 and 2 leaves 118 not
  // acknowledged.
  EXPECT_EQ(r.output,
            "Over the last 2 days: 4 opened, 4 closed (2 false positive, 1 benign), 12 firings.\n"
            "Open now: 120 (critical 0, high 1, medium 0, low 119, info 0), 120 unassigned, 118 not acknowledged.\n"
            "Time to acknowledge: median 1m30s; to resolve: median 1h0m0s.\n"
            "Noisy: Noisy rule, 12 firings, 75% closed as nothing.\n");
  auto j = run({"metrics", "--json", "--days", "7"});
  ASSERT_EQ(j.status, 0) << j.output;
  auto v = json::Parse(j.output);
  ASSERT_TRUE(v) << j.output;
  EXPECT_EQ(v->Find("days")->AsInt64(), 7);
  // The series has one entry for each day of the window.
  EXPECT_EQ(v->Find("series")->size(), 7u);
  EXPECT_EQ(v->Find("cases")->Find("opened_in_window")->AsInt64(), 3);
}

// The command and a running engine over one data directory see each
// other's writes at once.
TEST(InboxCmd, TheCommandAndARunningEngineAgree) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  std::string token;
  {
    auto st = std::move(*state::OpenFiles(run.data));
    auto accounts = std::move(*auth::Store::OpenStore(*st));
    // The token is made before the engine starts, through a store that is released at the end of
    // this block. Its secret is all that the test keeps.
    auto t = accounts->CreateTokenWith("ann", {.Name = "test", .Scope = "full"});
    ASSERT_TRUE(t) << t.error().message();
    token = t->Secret;
  }
  int port = testutil::FreePort();
  std::string log = run.tmp / "engine.log";
  testing::Child engine({"serve"},
                        {{"ORVANEL_DATA", run.data},
                         {"ORVANEL_ADDR", "127.0.0.1:" + std::to_string(port)},
                         {"ORVANEL_CH_DSN", "http://127.0.0.1:1"},
                         {"HOME", run.tmp.path()}},
                        log);
  // Polls the log every 50 milliseconds until the engine says it is listening or the deadline
  // passes. The assertion after the loop tells the two endings apart.
  for (testutil::Deadline d;
       testing::Slurp(log).find("msg=listening") == std::string::npos && d.Before();) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(testing::Slurp(log).find("msg=listening"), std::string::npos) << testing::Slurp(log);

  auto [status, served] = testing::Call(port, token, "GET", "/api/cases/3/export?format=md");
  ASSERT_EQ(status, "HTTP/1.0 200 OK") << served;
  // Run as ann, the account that owns the token, because the document names who exported it and
  // the two are compared byte for byte.
  auto printed = run({"export", "3", "--format", "md", "--as", "ann"});
  ASSERT_EQ(printed.status, 0) << printed.output;
  EXPECT_TRUE(served.starts_with("# C-3: case 3\n")) << served;
  EXPECT_EQ(printed.output, served);

  // The change is written by a second process while the engine runs; the request that follows must
  // already show it, with no restart in between.
  auto changed = run({"status", "3", "resolved", "--as", "ops"});
  ASSERT_EQ(changed.status, 0) << changed.output;
  auto [shown_status, shown] = testing::Call(port, token, "GET", "/api/inbox/3");
  ASSERT_EQ(shown_status, "HTTP/1.0 200 OK") << shown;
  auto v = json::Parse(shown);
  ASSERT_TRUE(v) << shown;
  const auto& item = *v->Find("item");
  EXPECT_EQ(item.Find("status")->AsString(), "resolved");
  // The last activity is the newest, and it carries the name given with --as.
  EXPECT_EQ(item.Find("activity")->items().back().Find("by")->AsString(), "ops") << shown;

  // The engine must stop on the interrupt and exit with 0; if not, its log is printed.
  engine.Signal(SIGINT);
  EXPECT_EQ(engine.Wait(), 0) << testing::Slurp(log);
}

TEST(InboxCmd, SweepRemovesWhatIsPastItsRetention) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  InboxData run;
  {
    auto st = std::move(*state::OpenFiles(run.data));
    auto store = inbox::Store::Open(*st);
    // One item on each side of the 90 days that closed items are kept: 91 days must go and 89 must
    // stay.
    for (auto [id, days] : std::vector<std::pair<int, int>>{{201, 91}, {202, 89}}) {
      inbox::Item it;
      it.ID = id;
      it.Status = "resolved";
      it.ResolvedAt = absl::Now() - absl::Hours(24 * days);
      ASSERT_TRUE(store->writeItem("", it));
    }
  }
  auto swept = run({"sweep"});
  ASSERT_EQ(swept.status, 0) << swept.output;
  EXPECT_EQ(swept.output, "Removed 1 closed items and 0 closed cases past their retention.\n");
  EXPECT_EQ(run({"show", "201"}).output, "error: no such item\n");
  EXPECT_EQ(run({"show", "202"}).status, 0);
  // The entry lists the removed ids, and cases comes before items because the details are held in
  // a sorted map.
  EXPECT_NE(run.audit().find(R"("event":"inbox.sweep","actor":"cli","via":"cli","ok":true,"details":{"cases":[],"items":[201]})"),
            std::string::npos)
      << run.audit();
}

}  // namespace
}  // namespace orvanel::cmd
