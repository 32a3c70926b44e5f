// `orvanel config` through the built executable on real data directories and
// real git: the log after other commands' changes, diffs, a restore with its
// answers, the mirror (a local bare repository and an sshd), and the
// command's conduct without git.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "cmd/orvanel/testutil_test.h"
#include "internal/confgit/testing_test.h"

namespace orvanel::cmd {
namespace {

struct Out {
  int status;
  std::string out, err;
};

// The executable on a keyed data directory, with stdin from the given text
// (none: end of input at once).
struct ConfigShell {
  testutil::TempDir dir{"cmd-config"};
  std::string data = dir / "data";
  std::string path = "/usr/bin:/bin";
  std::string env;  // more "NAME=value " assignments

  ConfigShell() {
    std::filesystem::create_directories(data);  // there, as an engine's is
    std::ofstream(dir / "master.key") << "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
    ::chmod((dir / "master.key").c_str(), 0400);
  }
  Out operator()(const std::vector<std::string>& args, const std::string& input = "") const {
    static int n = 0;
    std::string base = dir / ("run" + std::to_string(++n));
    std::ofstream(base + ".in") << input;
    std::string cmd = "env -i PATH=" + path + " HOME=" + dir.path() + " " + env + "ORVANEL_DATA=" + data +
                      " ORVANEL_MASTER_KEY=" + (dir / "master.key") + " " + std::getenv("ORVANEL_BINARY");
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " <" + base + ".in >" + base + ".out 2>" + base + ".err";
    int rc = std::system(cmd.c_str());
    return {WEXITSTATUS(rc), testing::Slurp(base + ".out"), testing::Slurp(base + ".err")};
  }
  // The short id of the newest commit whose log line ends with subject.
  std::string commitOf(const std::string& subject) const {
    std::istringstream log((*this)({"config", "log", "--n", "100"}).out);
    for (std::string line; std::getline(log, line);) {
      if (line.ends_with(" " + subject)) return line.substr(0, line.find(' '));
    }
    return "";
  }
};

#define NEED_BINARY() \
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set"

TEST(ConfigCommand, LogAndDiffShowWhatOtherCommandsCommitted) {
  NEED_BINARY();
  ConfigShell sh;
  // The first use records the configuration as it stands.
  Out started = sh({"config", "log"});
  ASSERT_EQ(started.status, 0) << started.err;
  // Latin-1 where a width is counted: 19 bytes, not 19 characters.
  EXPECT_TRUE(RE2::FullMatch(started.out, RE2("[0-9a-f]{7,}  [^\n]{19}  orvanel      config\\.import \\S+\n"
                                              "        A README\\.md\n",
                                              RE2::Latin1)))
      << started.out;
  Out added = sh({"users", "add", "eve"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");
  Out inbox = sh({"inbox", "settings", "--as", "cli", "--max-open", "777"});
  ASSERT_EQ(inbox.status, 0) << inbox.err;
  EXPECT_EQ(inbox.err, "");

  Out log = sh({"config", "log"});
  ASSERT_EQ(log.status, 0) << log.err;
  // Newest first: short id, local time to the second, author in 12, subject;
  // then the files line, indented by 8.
  const RE2 first(
      "^([0-9a-f]{7,})  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  cli          inbox\\.settings\n"
      "        [AMD] [^\n]*inbox[^\n]*\n"
      // The inbox command was the first to open the stores, which wrote the built-in alerts.
      "[0-9a-f]{7,}  [^\n]{19}  cli          savedsearch\\.seed\n"
      "        A searches/[^\n]*\n"
      "[0-9a-f]{7,}  [^\n]{19}  cli          user\\.create eve\n"
      "        A [^\n]*eve[^\n]*\n",
      RE2::Latin1);
  EXPECT_TRUE(RE2::PartialMatch(log.out, first)) << log.out;
  EXPECT_EQ(sh({"config", "log", "--n", "1"}).out.find("user.create"), std::string::npos);
  Out only = sh({"config", "log", "--path", "inbox-settings.json"});
  EXPECT_EQ(only.out.find("user.create"), std::string::npos) << only.out;
  EXPECT_NE(only.out.find("inbox.settings"), std::string::npos) << only.out;

  // One commit gives what that commit did, as git prints it.
  Out patch = sh({"config", "diff", "HEAD"});
  ASSERT_EQ(patch.status, 0) << patch.err;
  EXPECT_TRUE(patch.out.starts_with("diff --git a/inbox-settings.json b/inbox-settings.json\n")) << patch.out;
  EXPECT_NE(patch.out.find("777"), std::string::npos) << patch.out;
  Out before = sh({"config", "diff", "HEAD~2"});
  EXPECT_TRUE(before.out.starts_with("diff --git a/users/eve.json b/users/eve.json\nnew file mode")) << before.out;
  Out range = sh({"config", "diff", "HEAD~3", "HEAD", "--path", "users/"});
  EXPECT_TRUE(range.out.starts_with("diff --git a/users/eve.json")) << range.out;
  EXPECT_EQ(range.out.find("inbox"), std::string::npos) << range.out;
  EXPECT_EQ(sh({"config", "diff", "HEAD", "HEAD"}).out, "no difference\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"config"}, 2, "error: config needs a subcommand: log, diff, restore, remote\n"},
      {{"config", "diff"}, 2, "error: usage: orvanel config diff <commit> [<commit>] [--path P]\n"},
      {{"config", "diff", "a", "b", "c"}, 2, "error: usage: orvanel config diff <commit> [<commit>] [--path P]\n"},
      {{"config", "restore"}, 2,
       "error: usage: orvanel config restore <commit> [path...] [--users] [--dry-run] [--yes]\n"},
      {{"config", "remote"}, 2,
       "error: usage: orvanel config remote set <url> [--accept-host-key SHA256:...] | show | rm\n"},
      {{"config", "remote", "set", "/a.git", "/b.git"}, 2,
       "error: usage: orvanel config remote set git@host:org/repo.git [--accept-host-key SHA256:...]\n"},
      {{"config", "remote", "frob"}, 1, "error: unknown remote subcommand \"frob\"\n"},
      {{"config", "frob"}, 1, "error: unknown config subcommand \"frob\"\n"},
  };
  for (const auto& c : cases) {
    Out got = sh(c.args);
    EXPECT_EQ(got.status, c.status) << c.args.back();
    EXPECT_EQ(got.err, c.err) << c.args.back();
  }
  Out bad_n = sh({"config", "log", "--n", "abc"});
  EXPECT_EQ(bad_n.status, 1);
  EXPECT_TRUE(bad_n.err.starts_with("invalid value \"abc\" for flag -n")) << bad_n.err;
  Out help = sh({"config", "log", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("restore: include the accounts in a whole restore"), std::string::npos) << help.err;
  Out unknown_ref = sh({"config", "diff", "nosuchcommit"});
  EXPECT_EQ(unknown_ref.status, 1) << unknown_ref.err;
}

TEST(ConfigCommand, AnUnknownWordStillCreatesTheHistory) {
  NEED_BINARY();
  ConfigShell sh;
  EXPECT_EQ(sh({"config", "frob"}).status, 1);
  EXPECT_TRUE(std::filesystem::exists(sh.data + "/config.git/HEAD"));
}

// The stores write the built-in alerts the first time a command opens them;
// with a history already there, that is committed at once, so a restore to
// the newest commit has nothing to take away.
TEST(ConfigCommand, TheBuiltInAlertsWrittenOnOpeningAreCommitted) {
  NEED_BINARY();
  ConfigShell sh;
  ASSERT_EQ(sh({"config", "log"}).status, 0);
  Out dry = sh({"config", "restore", "HEAD", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err, "");
  EXPECT_TRUE(dry.out.starts_with("nothing to restore: the configuration already matches ")) << dry.out;
  Out log = sh({"config", "log", "--n", "1"});
  EXPECT_NE(log.out.find("  cli          savedsearch.seed\n"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("A searches/"), std::string::npos) << log.out;
  // Opened again, the stores add nothing and nothing more is committed.
  ASSERT_EQ(sh({"config", "restore", "HEAD", "--dry-run"}).status, 0);
  EXPECT_EQ(sh({"config", "log", "--n", "1"}).out, log.out);
}

TEST(ConfigCommand, RestoreListsAsksAndPutsBack) {
  NEED_BINARY();
  ConfigShell sh;
  // As under an engine, the stores write what they start with (the built-in
  // alerts) before the history starts.
  ASSERT_EQ(sh({"inbox", "list", "--as", "cli"}).status, 0);
  ASSERT_EQ(sh({"config", "log"}).status, 0);
  ASSERT_EQ(sh({"inputs", "add", "--type", "hec", "--id", "web", "--port", "18088"}).status, 0);
  ASSERT_EQ(sh({"inputs", "rm", "web"}).status, 0);
  const std::string had = sh.commitOf("input.create web");
  ASSERT_FALSE(had.empty()) << sh({"config", "log"}).out;

  const RE2 plan("^restoring to " + had + " would change 1 files:\n  A inputs/web\\.json {26}comes back\n");
  Out dry = sh({"config", "restore", had, "--dry-run", "--yes"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(RE2::PartialMatch(dry.out, plan)) << dry.out;
  EXPECT_EQ(dry.out.find("restored"), std::string::npos);
  // A restore limited to another kind has nothing to do.
  EXPECT_EQ(sh({"config", "restore", had, "dashboards/"}).out,
            "nothing to restore: the configuration already matches " + had + "\n");

  for (std::string answer : {"n\n", "\n", "", "yes please\n"}) {
    Out no = sh({"config", "restore", had}, answer);
    EXPECT_EQ(no.status, 0) << no.err;
    EXPECT_TRUE(no.out.ends_with("restore? [y/N] nothing changed\n")) << answer << ": " << no.out;
  }
  EXPECT_EQ(sh({"inputs", "list"}).out.find("web "), std::string::npos) << "nothing was restored yet";

  Out done = sh({"config", "restore", had}, " Y \n");
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  EXPECT_NE(done.out.find("restore? [y/N] restored 1 files to " + had + "\n"), std::string::npos) << done.out;
  EXPECT_TRUE(RE2::PartialMatch(done.out, "HEC tokens that came back have new secrets \\(shown once\\); "
                                          "senders need them:\n  input web, token default: \\S+\n"))
      << done.out;
  EXPECT_TRUE(done.out.ends_with("inputs or sourcetypes changed: run `orvanel vector apply` to update Vector\n"))
      << done.out;
  EXPECT_NE(sh({"inputs", "list"}).out.find("web "), std::string::npos);

  // The restore is the newest commit, with its note, and audited.
  Out log = sh({"config", "log", "--n", "1"});
  EXPECT_NE(log.out.find("  cli          config.restore " + had + "\n"), std::string::npos) << log.out;
  Out shown = sh({"config", "diff", "HEAD"});
  EXPECT_NE(shown.out.find("inputs/web.json"), std::string::npos) << shown.out;
  std::string audit = testing::Slurp(sh.data + "/audit/audit.jsonl");
  EXPECT_NE(audit.find(R"("event":"config.restore","actor":"cli","via":"cli","target":")" + had + R"(","ok":true)"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("changes":1)"), std::string::npos) << audit;
  EXPECT_EQ(sh({"config", "restore", had, "--yes"}).out,
            "nothing to restore: the configuration already matches " + had + "\n");
}

// A restore from the host's shell takes the checks of the commands that
// write the same files: a retention policy that begins to export an index no
// export can serve is refused, by the dry run as by the restore, and the
// firewall rules it puts back say that they are in force with no trial.
TEST(ConfigCommand, ARestoreTakesTheChecksOfTheFilesItWrites) {
  NEED_BINARY();
  ConfigShell sh;
  auto newest = [&] {
    std::string line = sh({"config", "log", "--n", "1"}).out;
    return line.substr(0, line.find(' '));
  };
  ASSERT_EQ(sh({"config", "log"}).status, 0);
  // An export mark from elsewhere (the command refuses one here), committed
  // with the next change the command makes.
  std::ofstream(sh.data + "/retention.json") << R"({"default_days": 30, "indexes": {"web": 10}, "export": ["web"]})";
  ASSERT_EQ(sh({"retention", "set", "web", "11"}).status, 0);
  const std::string exported = newest();
  ASSERT_EQ(sh({"retention", "set", "web", "--no-export"}).status, 0);
  const std::string now = testing::Slurp(sh.data + "/retention.json");
  ASSERT_EQ(now.find("export"), std::string::npos) << now;
  for (const std::string flag : {"--dry-run", "--yes"}) {
    Out r = sh({"config", "restore", exported, "retention.json", flag});
    EXPECT_EQ(r.status, 1) << flag << r.out;
    EXPECT_TRUE(r.err.starts_with("error: retention: web cannot be exported: no export can be made on this host"))
        << flag << r.err;
  }
  EXPECT_EQ(testing::Slurp(sh.data + "/retention.json"), now);

  ASSERT_EQ(sh({"firewall", "allow", "ui", "10.0.0.0/8", "--enforce"}).status, 0);
  const std::string allowed = newest();
  ASSERT_EQ(sh({"firewall", "disable", "--scope", "ui"}).status, 0);
  Out back = sh({"config", "restore", allowed, "firewall.json", "--yes"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("the firewall rules changed and are in force (no trial from the host's shell); every "
                          "engine takes them within 10 seconds\n"),
            std::string::npos)
      << back.out;
  Out shown = sh({"firewall", "show"});
  EXPECT_NE(shown.out.find("10.0.0.0/8"), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("on trial"), std::string::npos) << shown.out;
}

TEST(ConfigCommand, ALocalMirrorIsSetShownAndRemoved) {
  NEED_BINARY();
  ConfigShell sh;
  ASSERT_EQ(sh({"users", "add", "eve"}).status, 0);
  std::string bare = sh.dir / "mirror.git";
  ASSERT_EQ(std::system(("git init -q --bare " + bare).c_str()), 0);

  Out none = sh({"config", "remote", "show"});
  EXPECT_EQ(none.out, "no remote is set; orvanel config remote set git@host:org/repo.git\n");
  Out set = sh({"config", "remote", "set", "file://" + bare});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_TRUE(RE2::FullMatch(set.out, RE2("remote:      " + bare +
                                          "\ndeploy key:  ssh-ed25519 \\S+ \\S+\n"
                                          "last push:   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                          "\\([0-9a-f]{12}\\)\n")))
      << set.out;
  std::string head = confgit::testing::run({"git", "--git-dir", bare, "rev-parse", "refs/heads/main"});
  EXPECT_NE(set.out.find("(" + head.substr(0, 12) + ")"), std::string::npos) << head;
  EXPECT_EQ(sh({"config", "remote", "show"}).out, set.out);

  Out rm = sh({"config", "remote", "rm"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "the remote is removed; the deploy key is kept for the next one\n");
  Out after = sh({"config", "remote", "show"});
  EXPECT_TRUE(after.out.starts_with("no remote is set; orvanel config remote set git@host:org/repo.git\n"
                                    "deploy key: ssh-ed25519 "))
      << after.out;
  std::string audit = testing::Slurp(sh.data + "/audit/audit.jsonl");
  EXPECT_NE(audit.find(R"("event":"config.remote.update","actor":"cli","via":"cli","target":"file://)"),
            std::string::npos)
      << audit;
  EXPECT_NE(audit.find(R"("event":"config.remote.delete","actor":"cli","via":"cli","target":")" + bare),
            std::string::npos)
      << audit;
}

TEST(ConfigCommand, AnSSHMirrorAsksForTheHostKeyThenPins) {
  NEED_BINARY();
  if (!std::filesystem::exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is missing (openssh-server)";
  ConfigShell sh;
  ASSERT_EQ(sh({"users", "add", "eve"}).status, 0);
  confgit::testing::GitSSHD sshd(sh.dir);
  ASSERT_TRUE(sshd.ok()) << sshd.log();
  std::string bare = sh.dir / "mirror.git";
  ASSERT_EQ(std::system(("git init -q --bare " + bare).c_str()), 0);
  std::string user = confgit::testing::run({"id", "-un"});
  user = user.substr(0, user.find('\n'));
  std::string url = "ssh://" + user + "@127.0.0.1:" + std::to_string(sshd.port()) + bare;

  Out asked = sh({"config", "remote", "set", url});
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err, "error: the host key is not confirmed; nothing was changed\n");
  EXPECT_TRUE(asked.out.starts_with("127.0.0.1 presents these host keys:\n"))
      << asked.out;
  const std::string ed = confgit::testing::Fingerprint(sshd.host_pubs[0]);
  EXPECT_NE(asked.out.find("  ssh-ed25519          " + ed + "\n"), std::string::npos) << asked.out;
  size_t at = asked.out.find("the deploy key to add on the server with write access:\n  ");
  ASSERT_NE(at, std::string::npos) << asked.out;
  std::string deploy = asked.out.substr(at + 56);
  deploy = deploy.substr(0, deploy.find('\n'));
  EXPECT_EQ(testing::Slurp(sh.data + "/audit/audit.jsonl").find("config.remote"), std::string::npos);

  sshd.Authorize(deploy);
  Out pinned = sh({"config", "remote", "set", url, "--accept-host-key", ed});
  ASSERT_EQ(pinned.status, 0) << pinned.err << sshd.log();
  EXPECT_NE(pinned.out.find("host key:    " + ed + " (pinned)\n"), std::string::npos) << pinned.out;
  EXPECT_NE(pinned.out.find("last push:   "), std::string::npos) << pinned.out << sshd.log();
  EXPECT_EQ(confgit::testing::run({"git", "--git-dir", bare, "rev-parse", "refs/heads/main"}),
            confgit::testing::run({"git", "--git-dir", sh.data + "/config.git", "rev-parse", "refs/heads/main"}));
}

// On the shared state backend the data directory's files hold next to
// nothing: a command's commit must take the tree from the backend, or it
// would record every input as deleted.
TEST(ConfigCommand, OnTheClickHouseBackendACommandCommitsTheBackendsTree) {
  NEED_BINARY();
  const char* url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  if (!url || !*url) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
  const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
  std::string dsn = url;
  dsn.insert(dsn.find("://") + 3, fmt::format("{}:{}@", user ? user : "default", pw ? pw : ""));
  ConfigShell sh;
  sh.env = "ORVANEL_STORE=clickhouse ORVANEL_CH_DSN=" + dsn + " ";
  const std::string id = testutil::UniqueName("cfg");
  ASSERT_EQ(sh({"inbox", "list", "--as", "cli"}).status, 0);
  ASSERT_EQ(sh({"config", "log"}).status, 0);
  Out in = sh({"inputs", "add", "--type", "hec", "--id", id, "--port", "18089"});
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_FALSE(std::filesystem::exists(sh.data + "/inputs.json")) << "the input lives in the backend";
  Out added = sh({"users", "add", id});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "");

  Out log = sh({"config", "log", "--n", "1"});
  EXPECT_NE(log.out.find("  cli          user.create " + id + "\n        A users/" + id + ".json\n"),
            std::string::npos)
      << log.out;
  std::string tree = confgit::testing::run(
      {"git", "--git-dir", sh.data + "/config.git", "ls-tree", "-r", "--name-only", "refs/heads/main"});
  EXPECT_NE(tree.find("inputs/" + id + ".json\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("users/" + id + ".json\n"), std::string::npos) << tree;
  // The command's own view of the backend agrees: nothing to restore at the head.
  Out same = sh({"config", "restore", "HEAD", "--dry-run"});
  EXPECT_TRUE(same.out.starts_with("nothing to restore: the configuration already matches ")) << same.out << same.err;
  EXPECT_EQ(sh({"inputs", "rm", id}).status, 0);
  EXPECT_EQ(sh({"users", "rm", id}).status, 0);
}

TEST(ConfigCommand, WithoutGitChangesAreSavedWithAWarning) {
  NEED_BINARY();
  ConfigShell sh;
  sh.path = sh.dir / "empty-bin";
  std::filesystem::create_directories(sh.path);
  Out added = sh({"users", "add", "eve"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err,
            "warning: the change is saved but not committed to the configuration history: configuration history: git "
            "is not installed\n");
  sh.path = "/usr/bin:/bin";
  EXPECT_NE(sh({"users", "list"}).out.find("eve"), std::string::npos);
  sh.path = sh.dir / "empty-bin";
  Out log = sh({"config", "log"});
  EXPECT_EQ(log.status, 1);
  EXPECT_EQ(log.err, "error: configuration history: git is not installed (apt install git)\n");
}

}  // namespace
}  // namespace orvanel::cmd
