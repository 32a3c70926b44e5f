/*
 * Runs the built binary named by ORVANEL_BINARY against a data directory of the test's own and
 * judges it by exit status, printed text and the files it leaves. The first test covers wrong use
 * and refusals on a store that stays empty. The second is one long story on a single destination,
 * in which each step builds on the state left by the ones before, so its order can't be changed
 * freely. Both are skipped without the binary, and the second also without Python, which runs the
 * receiver.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/destinations/chatfake_test.h"
#include "internal/saved/model.h"
#include "internal/saved/store.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

bool has(const std::string& out, std::string_view what) { return out.find(what) != std::string::npos; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A keyed shell with a helper for the files that the secret flags read.
struct Shell : testing::KeyedShell {
  Shell() : KeyedShell("destinations-cmd") {}
  std::string file(const std::string& name, const std::string& text) {
    std::string p = dir / name;
    // The temporary stream is closed at the end of this statement, so the text is on disk before a
    // command opens the path. The added newline has to be trimmed by the command.
    std::ofstream(p) << text << "\n";
    return p;
  }
};

TEST(DestinationsCmd, WrongUseExitsTwoAndNamesTheFix) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  // Status 2 marks wrong use and 1 a well-formed command that fails. "set x --internal yes" gives
  // 2 although x doesn't exist, because flag values are checked before the lookup. The cases share
  // one data directory, and the last one expects that none before it stored anything.
  std::vector<Case> cases = {
      {{"destinations"}, 2, "error: destinations needs a subcommand: list, show, add, set, test, log, remove\n"},
      {{"destinations", "frob"}, 2, "error: destinations frob: the subcommands are list, show, add, set, test, log, remove\n"},
      {{"destinations", "show"}, 2, "error: destinations show needs a destination id\n"},
      {{"destinations", "remove"}, 2, "error: destinations remove needs a destination id\n"},
      {{"destinations", "add", "--type", "slack", "--follow", "maybe"}, 2, "error: --follow is on or off\n"},
      {{"destinations", "set", "x", "--internal", "yes"}, 2, "error: --internal is on or off\n"},
      {{"destinations", "show", "nosuch"}, 1, "error: no such destination\n"},
      {{"destinations", "list"}, 0,
       "No destinations. Add one with orvanel destinations add, or under Settings, Chat and paging.\n"},
  };
  for (const auto& c : cases) {
    auto r = sh(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.output;
    EXPECT_EQ(r.output, c.output) << c.args.back();
  }
  // A refused add says why and leaves nothing behind.
  auto bad = sh({"destinations", "add", "--type", "pagerduty", "--name", "Pager", "--key-file",
                 sh.file("short", "abc")});
  // The flags are well formed and the file is readable; it is the key in it, 3 characters where 32
  // are needed, that is refused, hence 1 and not 2.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.output, "error: the integration key is 32 letters and digits\n");
  EXPECT_EQ(sh({"destinations", "list"}).status, 0);
  EXPECT_TRUE(has(sh({"destinations", "list"}).output, "No destinations."));
}

// Add, test against real receivers, change without the secret, read the log
// and remove: the secret path is never printed, audited or stored in the clear.
TEST(DestinationsCmd, AddTestSetLogAndRemoveKeepTheSecret) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 runs the chat fake";
  Shell sh;
  destinations::ChatFake fake(sh.dir / "transcript.jsonl");
  ASSERT_TRUE(fake.ok());
  // This URL holds SECRETPATH, the marker searched for at the end. The file is kept in sh.dir and
  // not under sh.data, where that search would find it.
  std::string url_file = sh.file("url", fake.url("slack"));

  auto added = sh({"destinations", "add", "--type", "slack", "--name", "Ops", "--url-file", url_file, "--internal",
                   "on", "--severities", "high, critical", "--as", "alice"});
  ASSERT_EQ(added.status, 0) << added.output;
  // The id "ops" comes from the name "Ops"; the later commands use it.
  EXPECT_EQ(added.output, "Added Ops (ops). Try it: orvanel destinations test ops\n");

  auto sent = sh({"destinations", "test", "ops"});
  ASSERT_EQ(sent.status, 0) << sent.output;
  EXPECT_TRUE(has(sent.output, "Sent a test to Ops (Slack http://127.0.0.1:")) << sent.output;
  EXPECT_TRUE(sent.output.ends_with("(200, 1 try).\n")) << sent.output;
  auto got = fake.transcript();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("path")->AsString(), "/hook/SECRETPATH");
  // The test body: the made-up "cli-test" alert, marked as a test, by the caller.
  const json::Value* attachment = &got[0].Find("body")->Find("attachments")->items()[0];
  // A reference into got, which must outlive it. The first block is the heading and the last one
  // holds the context line.
  const auto& blocks = attachment->Find("blocks")->items();
  EXPECT_EQ(blocks.front().Find("text")->Find("text")->AsString(), "Test: Orvanel test message");
  std::string context = blocks.back().Find("elements")->items()[0].Find("text")->AsString();
  EXPECT_TRUE(context.starts_with("A test message: nothing fired. Orvanel on ")) << context;
  // No --as was given for this test, so the sender is the default, "cli".
  EXPECT_TRUE(context.ends_with(" · sent by cli")) << context;

  // set without --url-file keeps the stored URL: the next test still arrives.
  auto changed = sh({"destinations", "set", "ops", "--per-minute", "5", "--severities", "all", "--follow", "off"});
  ASSERT_EQ(changed.status, 0) << changed.output;
  EXPECT_EQ(changed.output, "Changed Ops.\n");
  auto shown = sh({"destinations", "show", "ops"});
  EXPECT_TRUE(has(shown.output, "  secret   set (never shown)\n")) << shown.output;
  // "3 tries" is the default of 2 retries plus the first try, as --retries was not given.
  EXPECT_TRUE(has(shown.output, "  limit    5 a minute, 3 tries\n  follows  false\n")) << shown.output;
  // "all" emptied the severity list, and show prints its routes line only for a list that isn't
  // empty.
  EXPECT_FALSE(has(shown.output, "routes")) << shown.output;
  ASSERT_EQ(sh({"destinations", "test", "ops"}).status, 0);
  EXPECT_EQ(fake.transcript().size(), 2u);

  // A receiver's refusal fails the command with its answer and the try count.
  fake.script("slack", json::Value(json::Value::Array{json::Value::Object{{"status", 404}, {"body", "no_service"}}}));
  auto refused = sh({"destinations", "test", "ops"});
  // The 404 ends the test after one try although three are allowed: this answer isn't tried again.
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_TRUE(has(refused.output, "error: Ops: ")) << refused.output;
  EXPECT_TRUE(has(refused.output, " answered 404: no_service (1 try)\n")) << refused.output;

  auto log = sh({"destinations", "log", "ops"});
  ASSERT_EQ(log.status, 0) << log.output;
  EXPECT_TRUE(log.output.starts_with("TIME ")) << log.output;
  // Four lines: the headings and one for each of the three tests so far, two sent and one refused.
  EXPECT_EQ(std::count(log.output.begin(), log.output.end(), '\n'), 4) << log.output;
  auto failed = sh({"destinations", "log", "ops", "--status", "failed", "--json"});
  ASSERT_EQ(failed.status, 0) << failed.output;
  auto entries = json::Parse(failed.output);
  ASSERT_TRUE(entries) << failed.output;
  ASSERT_EQ(entries->size(), 1u) << failed.output;
  EXPECT_EQ(entries->items()[0].Find("kind")->AsString(), "test");
  // A missing code becomes 0 and fails the comparison, where reading an empty optional would be
  // undefined.
  EXPECT_EQ(entries->items()[0].Find("code")->AsInt64().value_or(0), 404);

  auto list = sh({"destinations", "list"});
  EXPECT_TRUE(has(list.output, "ops  Slack  http://127.0.0.1:")) << list.output;
  // The two spaces before "on" are the gap between columns.
  EXPECT_TRUE(has(list.output, "2 sent, 1 failed  on")) << list.output;

  // Removing a destination an alert uses is refused and names the alert.
  {
    // Writes the alert straight into the state, as this command can't make one. The braces drop
    // the test's handle on the store before the next command opens the same directory.
    auto st = state::OpenFiles(sh.data);
    ASSERT_TRUE(st);
    saved::Search s;
    s.ID = "failed-logins";
    s.Title = "Failed logins";
    s.Query = "index=main";
    saved::Action a;
    // Type and destination must both match for remove to see the action as a use.
    a.Type = "slack";
    a.Destination = "ops";
    s.Alert = saved::Alert{.Severity = "high", .Actions = {a}};
    ASSERT_TRUE(state::Put(**st, saved::kSearchesDoc, std::vector<saved::Search>{s}));
  }
  auto in_use = sh({"destinations", "remove", "ops"});
  EXPECT_EQ(in_use.status, 1);
  EXPECT_TRUE(has(in_use.output, "error: ops is in use by failed-logins: take it off them first")) << in_use.output;
  {
    auto st = state::OpenFiles(sh.data);
    ASSERT_TRUE(st);
    // Puts an empty list in place of the one search, so nothing uses "ops" any more and the same
    // command now succeeds.
    ASSERT_TRUE(state::Put(**st, saved::kSearchesDoc, std::vector<saved::Search>{}));
  }
  auto removed = sh({"destinations", "remove", "ops", "--as", "bob"});
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_EQ(removed.output, "Removed ops.\n");
  EXPECT_EQ(sh({"destinations", "show", "ops"}).status, 1);

  // alice comes from the add and bob from the removal; the commands between them ran as the
  // default account.
  std::string audit = slurp(sh.data + "/audit/audit.jsonl");
  for (std::string_view event : {"\"destination.create\"", "\"destination.update\"", "\"destination.test\"",
                                 "\"destination.delete\""}) {
    EXPECT_TRUE(has(audit, event)) << event << "\n" << audit;
  }
  EXPECT_TRUE(has(audit, "\"actor\":\"alice\"")) << audit;
  EXPECT_TRUE(has(audit, "\"actor\":\"bob\"")) << audit;
  // Walks the whole data directory, the audit log included, so a secret written in clear by any of
  // the commands above would show up.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sh.data)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(has(slurp(entry.path()), "SECRETPATH")) << entry.path();
  }
  for (const auto& out : {added.output, sent.output, shown.output, refused.output, log.output, failed.output,
                          list.output}) {
    EXPECT_FALSE(has(out, "SECRETPATH")) << out;
  }
}

}  // namespace
}  // namespace orvanel::cmd
