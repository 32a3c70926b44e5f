// The cluster tls command: its usage errors and root check through the
// executable, the status text and JSON of a plain, a part-way and a strict
// cluster, the witness file lines, the bundle's move across file systems,
// a rehearsed bundle and install, and the second signal context in a child
// process of its own.
#include "cmd/orvanel/cluster_tls_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "cmd/orvanel/signal_context.h"
#include "cmd/orvanel/testutil_test.h"
#include "internal/cluster/membership.h"
#include "internal/fsutil/fsutil.h"
#include "internal/cluster/local_file.h"
#include "internal/hostpaths/paths.h"
#include "internal/json/json.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

namespace fs = std::filesystem;

// Runs the binary as uid and gid 65534 with no supplementary groups, which is what makes the root
// check fail. setpriv can only switch like this when the test itself has the right to, normally as
// root. ORVANEL_BINARY has to be set, since a null from getenv would go into a std::string; the
// ClusterTLSCmd fixture skips its tests before that can happen.
testing::RanApart tlsAsNobody(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   std::getenv("ORVANEL_BINARY"), "cluster", "tls"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = proc::Run(base::Context::Background(), argv, {.env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  // An ASSERT returns void and cannot be used in a function with a result, so a run that did not
  // start is recorded here and handed back as status -1, which no test expects.
  EXPECT_TRUE(run) << run.error().message();
  return run ? testing::RanApart{run->status, run->out, run->err} : testing::RanApart{-1, "", ""};
}

// Puts "cluster tls" in front of the words and runs them through RunInput. Every call in this file
// leaves input empty, so a step that waited for a typed answer would get none.
testing::RanApart tls(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {"cluster", "tls"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunInput(argv, input);
}

class ClusterTLSCmd : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this SetUp alone. The test body is then not run, but a derived SetUp
  // goes on unless it asks IsSkipped itself.
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
};

TEST_F(ClusterTLSCmd, NoWordIsAUsageErrorAndEveryWordNeedsRootFirst) {
  // With no word at all the usage error wins over the root check: status 2 even for an ordinary
  // user, where the words below give 1.
  auto none = tlsAsNobody({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err,
            "error: cluster tls needs a subcommand: status, enable, disable, rotate, bundle (for a witness), install "
            "(on a witness)\n");
  // Before the word is looked at, and before each word's own usage errors.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"status", "--json"}, {"enable", "--wait", "29s"}, {"disable"},
        {"rotate", "--dry-run"}, {"bundle"}, {"install"}, {"frobnicate"}}) {
    // Several of these would fail on their own with status 2: a wait of 29s, a bundle without
    // --for, an install without --bundle, an unknown word. Status 1 with the root message shows
    // that none of those checks was reached.
    auto r = tlsAsNobody(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // The message names the word alone, without its flags, and an unknown word such as frobnicate
    // is named the same way.
    EXPECT_EQ(r.err, fmt::format("error: cluster tls {} reads the cluster's CA and passwords: run it as root\n", args[0]));
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ClusterTLSCmd, UsageErrorsInARehearsalAndNoInstallLogBeforeTheirCheck) {
  // One rehearsal root serves all the cases, so an install log left by one of them would fail the
  // check in every later one too.
  testutil::TempDir root("tls-usage");
  struct Case {
    std::vector<std::string> args;
    // 2 is a usage error the command itself finds. 1 covers a flag value that does not parse, as
    // with "--wait x", and a well-formed command that fails on the host's state, as with the last
    // case, whose root holds no cluster.
    int status;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, 2, "error: cluster tls frobnicate: not a subcommand (status, enable, disable, rotate, bundle, install)\n"},
      {{"enable", "--wait", "29s"}, 2, "error: --wait is 30s to 1h\n"},
      {{"disable", "--wait", "61m"}, 2, "error: --wait is 30s to 1h\n"},
      {{"enable", "--wait", "x"}, 1, "error: invalid value \"x\" for flag -wait: parse error\n"},
      {{"rotate", "--dry-run", "--yes"},
       2,
       "error: cluster tls rotate takes no --dry-run or --json: it rotates; `cluster tls status` shows the "
       "certificates\n"},
      {{"rotate", "--json"},
       2,
       "error: cluster tls rotate takes no --dry-run or --json: it rotates; `cluster tls status` shows the "
       "certificates\n"},
      {{"bundle", "--out", "/tmp/x.json"}, 2, "error: cluster tls bundle needs --for WITNESS\n"},
      {{"install"}, 2, "error: cluster tls install needs --bundle FILE (the file a data node wrote)\n"},
      {{"bundle", "--for", "w1"}, 1, "error: this host is not in a cluster\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // --root goes last so the word stays first. It also makes the run a rehearsal, which is why
    // these cases get past the root check to their own errors.
    args.insert(args.end(), {"--root", root.path()});
    auto r = tls(args);
    EXPECT_EQ(r.status, c.status) << absl::StrJoin(c.args, " ") << ": " << r.err;
    // Only the end of standard error is compared, which leaves room for other text before the
    // error line.
    EXPECT_TRUE(r.err.ends_with(c.err)) << absl::StrJoin(c.args, " ") << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(hostpaths::Paths{root.path()}.InstallLog())) << absl::StrJoin(c.args, " ");
  }
  // The limits themselves pass the check: the runner is reached and fails
  // off a cluster.
  for (std::string w : {"30s", "1h"}) {
    auto r = tls({"enable", "--wait", w, "--dry-run", "--root", root.path()});
    EXPECT_EQ(r.status, 1) << w << ": " << r.err;
    // Status 1 alone would not tell the two failures apart, so the text is searched too: 30s and
    // 1h are both inside the range, and the failure must come from somewhere later.
    EXPECT_EQ(r.err.find("--wait is"), std::string::npos) << r.err;
  }
}

// ---- the status ----

const char kStatusMembership[] = R"({"id":"c0ffee000227","name":"prod","created":"2026-03-01T09:00:00Z",
  "interserver":"enc:v1:AAAA","nodes":[
  {"name":"n1","addr":"10.79.0.11","roles":["data","engine"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"LEVEL1},
  {"name":"i1","addr":"10.79.0.12","roles":["ingest","engine"],"added":"2026-03-01T09:00:00Z"LEVEL2},
  {"name":"w1","addr":"10.79.0.15","roles":["witness"],"keeper_id":2,"added":"2026-03-01T09:00:00Z"LEVEL3}]TLS})";

// Builds a status view in memory, with no host or Keeper behind it. Each argument is a raw JSON
// fragment that is either empty or starts with its own comma: ,"tls":2 for levels1 makes n1's
// object end in "added":"2026-03-01T09:00:00Z","tls":2}.
tlsStatusView statusOf(const std::string& levels1, const std::string& levels2, const std::string& levels3,
                       const std::string& tlsState) {
  std::string text = kStatusMembership;
  // The first pair spells out its type so the loop can deduce the list's; the others follow it.
  // The search for a mark is case-sensitive, so a "tls" key put in for LEVEL1 is not taken for the
  // TLS mark at the end.
  for (auto [mark, value] : {std::pair<std::string, std::string>{"LEVEL1", levels1}, {"LEVEL2", levels2},
                             {"LEVEL3", levels3}, {"TLS", tlsState}}) {
    // Replaces the first match. A mark missing from the template would make find return npos and
    // replace throw std::out_of_range, so the template and this list have to change together.
    text.replace(text.find(mark), mark.size(), value);
  }
  auto m = cluster::Parse(text);
  EXPECT_TRUE(m) << m.error().message();
  tlsStatusView s;
  // Assigns just the Membership part of Local; what Local adds to it, such as This on the next
  // line, has to be set apart.
  static_cast<cluster::Membership&>(s.Local) = *m;
  s.Local.This = "n1";
  const absl::Time until = absl::FromCivil(absl::CivilSecond(2027, 3, 1, 9, 0, 0), absl::UTCTimeZone());
  // The three nodes cover three Keeper answers: n1 leads and has its TLS port open, w1 below
  // answers but is not in the quorum, and i1 has no entry, so its row says nothing of a Keeper.
  s.Facts.Keepers["n1"] = {.InQuorum = true, .Leader = true, .State = "leader", .Reachable = true, .Secure = true};
  s.Facts.Keepers["w1"] = {.Reachable = true};
  s.Facts.Certs["n1"] = {.NotAfter = until, .Client = true};
  // The certificates differ in the same way: i1's lacks the client purpose and prints "(server
  // purpose alone)", while w1 has no entry and prints "certificate not read".
  s.Facts.Certs["i1"] = {.NotAfter = until, .Client = false};
  // Next and Back come from the membership's own summary, so the plans agree with the levels put
  // in above. Refusals and the pause are left empty for a test to fill.
  const auto sum = s.Local.TLSSummary();
  s.Enable.Step = sum.Next;
  s.Enable.Enable = true;
  s.Enable.Summary = sum;
  s.Disable.Step = sum.Back;
  s.Disable.Summary = sum;
  return s;
}

TEST(ClusterTLSStatus, PlainPartWayAndStrictInText) {
  // No levels and no tls object: every node counts as level 0. There is nothing to go back from,
  // so the expected text ends without a "back:" line, and it has no "step:" or "rotated:" line
  // either.
  auto plain = statusOf("", "", "", "");
  plain.Enable.Pause = "about 10 s per node while its ClickHouse restarts";
  EXPECT_EQ(tlsStatusText(plain),
            "cluster:   prod (c0ffee000227)\n"
            "stage:     plain: the Keepers' client and Raft traffic is not encrypted\n"
            "nodes:\n"
            "  n1               data     plain                  certificate until 2027-03-01; Keeper leader, TLS port open\n"
            "  i1               ingest   plain                  certificate until 2027-03-01 (server purpose alone)\n"
            "  w1               witness  plain                  certificate not read; Keeper out of the quorum\n"
            "\n"
            "next:      sudo orvanel cluster tls enable   (TLS step 1 of 4, certificates: every node gets a certificate "
            "with the client purpose and presents it)\n"
            "           writes may pause: about 10 s per node while its ClickHouse restarts\n");

  // n1 is at level 2 and the other two at 1. The nodes that lag decide the stage, so it stays at
  // certificates and the next step is still 2 of 4, while the way back starts from step 2, which
  // n1 has already reached. The times are cut, not rounded: 08:30:59 prints as 08:30 and
  // 10:11:12.5 as 10:11:12.
  auto partWay = statusOf(R"(,"tls":2)", R"(,"tls":1)", R"(,"tls":1)",
                          R"(,"tls":{"rotated":"2026-04-02T08:30:59Z","step":{"name":"keeper","by":"n1",)"
                          R"("started":"2026-04-03T10:11:12.5Z"}})");
  // Two refusals, to show that each gets its own "refused now" line, in the order given, and that
  // the command for the next step is printed all the same.
  partWay.Enable.Refuse = {{.Why = "a step is under way on n1", .First = "let it end, or wait 30 minutes"},
                           {.Why = "w1 does not answer", .First = "start its Keeper"}};
  EXPECT_EQ(tlsStatusText(partWay),
            "cluster:   prod (c0ffee000227)\n"
            "stage:     certificates in place; the Keepers' traffic is not encrypted yet (a step is under way or "
            "stopped part way)\n"
            "step:      keeper, started on n1 at 2026-04-03 10:11:12 UTC\n"
            "rotated:   2026-04-02 08:30 UTC\n"
            "nodes:\n"
            "  n1               data     Keeper over TLS        certificate until 2027-03-01; Keeper leader, TLS port open\n"
            "  i1               ingest   certificates           certificate until 2027-03-01 (server purpose alone)\n"
            "  w1               witness  certificates           certificate not read; Keeper out of the quorum\n"
            "\n"
            "next:      sudo orvanel cluster tls enable   (TLS step 2 of 4, Keeper: each Keeper opens its TLS port and "
            "speaks TLS to the others (one flip))\n"
            "           writes may pause: \n"
            "           refused now: a step is under way on n1; first: let it end, or wait 30 minutes\n"
            "           refused now: w1 does not answer; first: start its Keeper\n"
            "back:      sudo orvanel cluster tls disable  (TLS back from step 2: the Keepers speak plain text again "
            "(one flip))\n");

  // All three nodes at level 3 together with the clients flag make the last stage: "next:" has no
  // command left to offer and "back:" starts from step 4.
  auto strict = statusOf(R"(,"tls":3)", R"(,"tls":3)", R"(,"tls":3)", R"(,"tls":{"clients":true})");
  const std::string text = tlsStatusText(strict);
  EXPECT_NE(text.find("stage:     encrypted and authenticated: every node asks for a certificate from the cluster's "
                      "CA\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  w1               witness  certificates required  certificate not read"), std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\nnext:      nothing: the cluster's own traffic is encrypted and authenticated\n"
                             "back:      sudo orvanel cluster tls disable  (TLS back from step 4: certificates no "
                             "longer asked for, the Keeper's plain port open again)\n"))
      << text;
}

TEST(ClusterTLSStatus, JSONKeysInOrderWithTheZeroTimeAndANullStep) {
  auto plain = statusOf("", "", "", "");
  const std::string out = tlsStatusJSON(plain);
  ASSERT_TRUE(out.ends_with("}\n"));
  auto v = json::Parse(out);
  ASSERT_TRUE(v) << out;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->members()) keys.push_back(k);
  EXPECT_EQ(absl::StrJoin(keys, " "), "disable enable nodes rotated step summary");
  // A cluster that was not rotated still has the key, holding the zero time of year 1. A reader
  // has to treat that value as "not yet", since the key's presence says nothing.
  EXPECT_EQ(v->Find("rotated")->AsString(), "0001-01-01T00:00:00Z");
  // With no step under way the key is there with a null, so a script can look it up without first
  // asking whether it exists.
  EXPECT_TRUE(v->Find("step")->is_null());
  // Compared as raw text because a parsed value would hide the indentation. It also shows that a
  // level of 0 is written out, where an empty keeper or not_after is left out.
  EXPECT_NE(out.find("\n  \"nodes\": [\n    {\n      \"name\": \"n1\",\n      \"kind\": \"data\",\n      \"level\": "
                     "0,\n      \"says\": \"plain\",\n      \"keeper\": \"leader, TLS port open\",\n      "
                     "\"not_after\": \"2027-03-01T09:00:00Z\",\n      \"client_purpose\": true\n    },"),
            std::string::npos)
      << out;
  // The witness: no certificate read, so neither key nor time.
  EXPECT_NE(out.find("{\n      \"name\": \"w1\",\n      \"kind\": \"witness\",\n      \"level\": 0,\n      \"says\": "
                     "\"plain\",\n      \"keeper\": \"out of the quorum\",\n      \"client_purpose\": false\n    }"),
            std::string::npos)
      << out;
  // The JSON carries the stage's short name, where the text form prints a whole sentence for it.
  EXPECT_EQ(v->Find("summary")->Find("stage")->AsString(), "plain");
  EXPECT_EQ(v->Find("enable")->Find("step")->AsString(), "certs");

  // n1 is at level 1 and the others at 0, which is what makes the summary mixed. The rotation time
  // keeps its seconds here, unlike in the text form.
  auto partWay = statusOf(R"(,"tls":1)", "", "",
                          R"(,"tls":{"rotated":"2026-04-02T08:30:59Z","step":{"name":"certs","by":"n1",)"
                          R"("started":"2026-04-03T10:11:12Z"}})");
  auto p = json::Parse(tlsStatusJSON(partWay));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Find("rotated")->AsString(), "2026-04-02T08:30:59Z");
  EXPECT_EQ(p->Find("step")->Find("by")->AsString(), "n1");
  EXPECT_TRUE(p->Find("summary")->Find("mixed")->AsBool());
}

// ---- the witness files ----

TEST(ClusterTLSBundles, TheLinesAndAPathThatIsNoPlainShellWord) {
  // The witness's name is read from the file name: the directory and ".json" go, and so does a
  // leading "tls-" where there is one. Both /root/w3.json and /root/tls-w3.json would therefore
  // speak of w3.
  EXPECT_EQ(witnessBundlesText({"/root/w3.json"}),
            "\nThe witness w3's certificate is in /root/w3.json (root's, 0600; it holds the key). On this node:\n"
            "  scp /root/w3.json root@<the witness>:/root/\n"
            "and on the witness:\n  sudo orvanel cluster tls install --bundle /root/w3.json\n"
            "then remove the file here. The next `cluster tls enable` takes the certificate up.\n");
  const std::string text = witnessBundlesText({"/root/tls-w1.json", "/srv/my files/tls-w'2.json"});
  EXPECT_NE(text.find("The witness w1's certificate is in /root/tls-w1.json"), std::string::npos);
  EXPECT_NE(text.find("The witness w'2's certificate is in /srv/my files/tls-w'2.json (root's"), std::string::npos);
  // The sentence above shows the path as it is, but a command has to survive being pasted into a
  // shell. The path goes in single quotes, and its own quote becomes '\'' (close, escaped quote,
  // open again); the backslash is doubled here for C++.
  EXPECT_NE(text.find("  scp '/srv/my files/tls-w'\\''2.json' root@<the witness>:/root/\n"), std::string::npos) << text;
  // On the witness the directory is /root, where the scp line puts the file, not the /srv/my files
  // it had here. The space is gone with the old directory, and the quote in the name alone still
  // calls for quoting.
  EXPECT_NE(text.find("  sudo orvanel cluster tls install --bundle '/root/tls-w'\\''2.json'\n"), std::string::npos)
      << text;
  EXPECT_EQ(witnessBundlesText({}), "");
}

// Gives the permission bits with setuid, setgid and sticky, or -1 when stat fails, which equals no
// expected mode. So one comparison checks that the file exists and that its mode is right.
int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(ClusterTLSBundles, AMoveToAnotherFileSystemCopiesTheKeyOnce) {
  testutil::TempDir here("tls-move");
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  char templ[] = "/dev/shm/tls-move-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  // Removes the directory from its destructor, so it goes on every way out: a failed ASSERT and a
  // GTEST_SKIP both return from the middle of the test.
  struct gone {
    std::string p;
    ~gone() { fs::remove_all(p); }
  } there{templ};
  auto inThere = [&](std::string_view n) { return there.p + "/" + std::string(n); };
  struct stat a, b;
  ASSERT_EQ(::stat(here.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(there.p.c_str(), &b), 0);
  // rename fails across file systems, and that failure is what leads to the copy. With equal
  // device numbers a plain rename would do, and the test would pass without having touched the
  // copy.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system here";

  const std::string from = here / "tls-w1.json", to = inThere("w1.json");
  ASSERT_TRUE(fsutil::WriteAtomic(from, "{\"key\":\"secret\"}\n", 0600));
  // The old file is 0644 on purpose: 0600 afterwards shows that the mode comes from the new file
  // and is not taken over from the one it replaced.
  ASSERT_TRUE(fsutil::WriteAtomic(to, "old\n", 0644));  // replaced, as a rename would
  ASSERT_TRUE(moveBundle(from, to));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(testing::Slurp(to), "{\"key\":\"secret\"}\n");
  EXPECT_EQ(modeOf(to), 0600);
  // One entry in the directory is the target itself, so the fresh name the copy was made under is
  // gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(there.p), fs::directory_iterator()), 1);

  // A copy that cannot be made: the original stays, nothing is left there.
  ASSERT_TRUE(fsutil::WriteAtomic(from, "{\"key\":\"secret\"}\n", 0600));
  // The directory "missing" does not exist, so no fresh file can be made beside the target. The
  // move has to fail before it removes the original, or the only copy of the key would be lost.
  auto st = moveBundle(from, inThere("missing/w1.json"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(fs::exists(from));
  EXPECT_EQ(std::distance(fs::directory_iterator(there.p), fs::directory_iterator()), 1);

  // On one file system a plain rename.
  ASSERT_TRUE(moveBundle(from, here / "w1.json"));
  EXPECT_FALSE(fs::exists(from));
  // A rename keeps the file and its mode, so 0600 here is the mode it was written with.
  EXPECT_EQ(modeOf(here / "w1.json"), 0600);
}

// A host installed and made the first node of a cluster with two witnesses,
// both rehearsed, and a witness's root beside it.
class ClusterTLSRehearsal : public ClusterTLSCmd {
 protected:
  void SetUp() override {
    ClusterTLSCmd::SetUp();
    // Without this the commands below would run with no binary, since the skip in the base SetUp
    // does not end this one.
    if (IsSkipped()) return;
    auto inst = testing::RunApart({"install", "--root", root.path(), "--yes"});
    ASSERT_EQ(inst.status, 0) << inst.err;
    auto init = testing::RunApart({"cluster", "init", "--addr", "10.0.0.5", "--name", "n1", "--root", root.path()});
    ASSERT_EQ(init.status, 0) << init.err;
    fs::create_directories(root / "root");  // root's home, as every host has
    auto local = cluster::LoadCluster(root.path());
    // Two checks in one: the load itself did not fail, and it found a cluster under this root.
    ASSERT_TRUE(local && *local);
    cluster::Local l = **local;
    // The witnesses are written straight into the membership, so there is no host behind them.
    // Each gets a Keeper id of its own.
    for (auto [name, addr, id] : {std::tuple{"w1", "10.0.0.8", 2}, {"w3", "10.0.0.9", 3}}) {
      cluster::Node w{.Name = name, .Addr = addr, .Roles = {"witness"}};
      w.KeeperID = id;
      l.Nodes.push_back(w);
    }
    // Written while This is still n1. The next line changes it to w3 for the witness's root, so
    // swapping the two would make the data node's root take itself for the witness.
    ASSERT_TRUE(fsutil::WriteAtomic(hostpaths::Paths{root.path()}.ClusterFile(), *l.Encode(), 0644));
    l.This = "w3";
    fs::create_directories(fs::path(hostpaths::Paths{witness.path()}.ClusterFile()).parent_path());
    ASSERT_TRUE(fsutil::WriteAtomic(hostpaths::Paths{witness.path()}.ClusterFile(), *l.Encode(), 0644));
    // Kept because the id is made anew by each init, and the tests need it for the messages and
    // the bundle they compare.
    id = l.ID;
  }
  // gtest builds a new fixture for each test, so every test starts from its own pair of roots and
  // nothing one test writes is seen by the next.
  testutil::TempDir root{"tls-rehearsal"};
  testutil::TempDir witness{"tls-witness"};
  std::string id;
};

TEST_F(ClusterTLSRehearsal, ABundleUnderTheRootAndItsInstallOnTheWitness) {
  // A name of its own under /tmp, so the check that this directory is absent on the real host
  // cannot be upset by another run.
  const std::string out = "/tmp/" + testutil::UniqueName("tls-cmd-test-") + "/w3.json";
  auto b = tls({"bundle", "--for", "w3", "--root", root.path(), "--out", out});
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string written = root.path() + out;
  // --out is taken as a path inside the rehearsal root. Had the root been left off, the directory
  // would now be in the host's real /tmp.
  EXPECT_FALSE(fs::exists(fs::path(out).parent_path()));
  // tls-w3.json under /root is where a bundle goes without --out. With --out nothing may stay
  // there, as it would be a second copy of the key.
  EXPECT_FALSE(fs::exists(root / "root/tls-w3.json"));
  EXPECT_EQ(modeOf(written), 0600);
  EXPECT_EQ(b.out, fmt::format("\nThe witness w3's certificate is in {} (root's, 0600; it holds the key). On this "
                               "node:\n"
                               "  scp {} root@<the witness>:/root/\n"
                               "and on the witness:\n  sudo orvanel cluster tls install --bundle /root/w3.json\n"
                               "then remove the file here. The next `cluster tls enable` takes the certificate up.\n",
                               written, written));
  // Making a bundle leaves no entry in the data node's install log, while installing one on the
  // witness does, as checked further down.
  EXPECT_EQ(testing::Slurp(hostpaths::Paths{root.path()}.InstallLog()).find("cluster tls"), std::string::npos);
  auto v = json::Parse(testing::Slurp(written));
  ASSERT_TRUE(v);
  // The node and the cluster id travel in the file. The install compares both with the host it
  // runs on, which is how the wrong witness's file is refused below.
  EXPECT_EQ(v->Find("node")->AsString(), "w3");
  EXPECT_EQ(v->Find("cluster")->AsString(), id);

  // Installed on the witness: the certificate's expiry and the next step.
  auto in = tls({"install", "--bundle", written, "--root", witness.path()});
  ASSERT_EQ(in.status, 0) << in.err;
  // The expiry depends on the day the test runs, so the date is matched by its shape and
  // everything around it exactly.
  EXPECT_TRUE(RE2::FullMatch(in.out, "installed: this witness's certificate, valid until "
                                     "\\d{4}-\\d\\d-\\d\\d, with the server and client purposes\n"
                                     "The Keeper takes it up at the next TLS step: `sudo orvanel cluster "
                                     "tls enable` on a data node.\n"))
      << in.out;
  EXPECT_TRUE(fs::exists(witness / "etc/orvanel/keeper/tls/keeper.crt"));
  EXPECT_TRUE(fs::exists(written)) << "a rehearsal keeps the bundle";
  EXPECT_NE(testing::Slurp(hostpaths::Paths{witness.path()}.InstallLog()).find("cluster tls install"), std::string::npos);

  // The other witness's file is refused there, and nothing is written.
  auto w1 = tls({"bundle", "--for", "w1", "--root", root.path()});
  ASSERT_EQ(w1.status, 0) << w1.err;
  // Clears what the successful install left. Otherwise the last check would find the earlier
  // certificate and could not tell whether the refused install had written something.
  fs::remove_all(witness / "etc/orvanel/keeper");
  auto other = tls({"install", "--bundle", root / "root/tls-w1.json", "--root", witness.path()});
  EXPECT_EQ(other.status, 1);
  // Compared from "error: " on, since other text may come before it on standard error.
  EXPECT_EQ(other.err.substr(other.err.find("error: ")),
            fmt::format("error: the file is for node w1 of cluster {}; this is node w3 of {}\n", id, id));
  EXPECT_FALSE(fs::exists(witness / "etc/orvanel/keeper/tls"));
}

TEST_F(ClusterTLSRehearsal, ABundleIsRefusedForADataNodeAndOverADirectoryOrALink) {
  auto data = tls({"bundle", "--for", "n1", "--root", root.path()});
  EXPECT_EQ(data.status, 1);
  EXPECT_TRUE(data.err.ends_with("error: n1 is not a witness: a data or ingest node issues its own certificate\n"))
      << data.err;
  fs::create_directories(root / "srv/dir");
  // The link's target does not exist. A write that followed the link would create it, and the
  // check at the end of the test looks for that.
  fs::create_symlink(root / "etc/passwd-like", root / "srv/link.json");
  for (auto [out, says] : {std::pair{"/srv/dir", "is a directory: name the file to write"},
                           {"/srv/link.json", "is a symbolic link: name the file itself"}}) {
    auto r = tls({"bundle", "--for", "w3", "--root", root.path(), "--out", out});
    EXPECT_EQ(r.status, 1) << out;
    // The refusal names the path with the root in front, the place that was really looked at, not
    // the one typed after --out.
    EXPECT_EQ(r.err, fmt::format("error: --out {}{} {}\n", root.path(), out, says));
    // A refused --out must not leave the bundle, and the key in it, behind at the default place
    // either.
    EXPECT_FALSE(fs::exists(root / "root/tls-w3.json")) << out;
  }
  EXPECT_FALSE(fs::exists(root / "etc/passwd-like"));
}

TEST_F(ClusterTLSRehearsal, ARotationAskedForADryRunChangesNothing) {
  auto before = testing::Slurp(hostpaths::Paths{root.path()}.ClusterFile());
  // --yes is given as well, so nothing but the refusal of --dry-run stands between this command
  // and a real rotation.
  auto r = tls({"rotate", "--dry-run", "--yes", "--root", root.path()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(testing::Slurp(hostpaths::Paths{root.path()}.ClusterFile()), before);
  EXPECT_FALSE(fs::exists(root / "root/tls-w3.json"));
  auto st = tls({"status", "--json", "--root", root.path()});
  ASSERT_EQ(st.status, 0) << st.err;
  auto v = json::Parse(st.out);
  ASSERT_TRUE(v) << st.out;
  // The status reads the membership back through the command, a second look beside the byte
  // comparison of the file.
  EXPECT_EQ(v->Find("rotated")->AsString(), "0001-01-01T00:00:00Z") << "no rotation was recorded";
}

TEST_F(ClusterTLSRehearsal, ADryRunInJSONIsTheObjectAloneThenTheStepRunsAndTheStatusFollows) {
  const std::string log = hostpaths::Paths{root.path()}.InstallLog();
  auto j = tls({"enable", "--dry-run", "--json", "--root", root.path()});
  ASSERT_EQ(j.status, 0) << j.err;
  // The whole of standard output has to parse, so any line of prose before or after the object
  // would fail here.
  auto v = json::Parse(j.out);
  ASSERT_TRUE(v) << j.out;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->members()) keys.push_back(k);
  EXPECT_EQ(absl::StrJoin(keys, " "), "bundles done notes pauses plans rolled_back");
  // A dry run has no finished step to list, so done is null, while plans still holds the step that
  // would run.
  EXPECT_TRUE(v->Find("done")->is_null());
  EXPECT_EQ(v->Find("plans")->items().at(0).Find("step")->AsString(), "certs");
  auto t = tls({"enable", "--dry-run", "--root", root.path()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(t.out.starts_with("TLS step 1 of 4, certificates")) << t.out;
  EXPECT_TRUE(t.out.ends_with("\n\nNothing was changed (--dry-run). `sudo orvanel cluster tls enable` runs the step.\n"))
      << t.out;
  // This has to come before the real step below, which adds a "cluster tls enable" entry to the
  // same log.
  EXPECT_EQ(testing::Slurp(log).find("cluster tls"), std::string::npos) << "a dry run writes no log";

  // A preview out of date refuses; the step itself runs and is logged.
  auto stale = tls({"enable", "--step", "keeper", "--yes", "--root", root.path()});
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.err.find("error: refused: the next step is certs, not keeper (the preview is out of date; look again)"),
            std::string::npos)
      << stale.err;
  // Neither --yes nor any typed input is given, and the step runs all the same: in a rehearsal it
  // does not wait for an answer, which an empty input would have made a no.
  auto run = tls({"enable", "--step", "certs", "--root", root.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\ndone: certs\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with("\n`sudo orvanel cluster tls status` shows where the cluster is and the next step.\n"))
      << run.out;
  EXPECT_NE(testing::Slurp(log).find("cluster tls enable"), std::string::npos);

  auto st = tls({"status", "--root", root.path()});
  ASSERT_EQ(st.status, 0) << st.err;
  // The init gave no cluster name, its --name being the node's, so the cluster is called orvanel.
  // The stage line ends without the "under way" note, so the step closed properly. The comparison
  // stops before the expiry date, which changes with the day.
  EXPECT_TRUE(st.out.starts_with(fmt::format("cluster:   orvanel ({})\nstage:     certificates in place; the Keepers' "
                                             "traffic is not encrypted yet\nnodes:\n  n1               data     "
                                             "certificates           certificate until ",
                                             id)))
      << st.out;
  EXPECT_NE(st.out.find("\nback:      sudo orvanel cluster tls disable  (TLS back from step 1: "), std::string::npos);
  auto sj = tls({"status", "--json", "--root", root.path()});
  ASSERT_EQ(sj.status, 0) << sj.err;
  auto s = json::Parse(sj.out);
  ASSERT_TRUE(s) << sj.out;
  // The stage now bears the name of the step that was just done, and n1, first in the list, has
  // gone from level 0 to 1.
  EXPECT_EQ(s->Find("summary")->Find("stage")->AsString(), "certs");
  EXPECT_EQ(s->Find("nodes")->items().at(0).Find("level")->AsInt64(), 1);

  // The rotation, asked nothing in a rehearsal, logged.
  auto rot = tls({"rotate", "--root", root.path()});
  ASSERT_EQ(rot.status, 0) << rot.err;
  EXPECT_EQ(rot.out, "rotated: every data and ingest node serves and presents a certificate issued now\n");
  EXPECT_NE(testing::Slurp(log).find("cluster tls rotate"), std::string::npos);
}

TEST(ClusterTLSConfirm, TheStepsNameExactlyWhiteSpaceAside) {
  struct Case {
    std::string typed;
    // The wrong answers are a different case, a longer name that starts with the right one, and
    // white space inside the word. The last is an empty input: a closed standard input counts as
    // no.
    bool yes;
  } cases[] = {{"keeper\n", true}, {"  keeper \t\n", true}, {"Keeper\n", false}, {"keeper-off\n", false},
               {"kee per\n", false}, {"", false}};
  cluster::TLSPlan plan{.Step = "keeper"};
  for (const auto& c : cases) {
    std::istringstream in(c.typed);
    // confirmTLSStep reads std::cin, so its buffer is swapped for the typed text. The old one has
    // to go back before this turn of the loop ends, as the string stream dies with it and std::cin
    // would keep a dangling pointer.
    auto* was = std::cin.rdbuf(in.rdbuf());
    ::testing::internal::CaptureStderr();
    const bool yes = confirmTLSStep(plan);
    const std::string asked = ::testing::internal::GetCapturedStderr();
    std::cin.rdbuf(was);
    std::cin.clear();
    EXPECT_EQ(yes, c.yes) << c.typed;
    EXPECT_EQ(asked, "Type keeper to go on: ");
  }
  // The same step with one refusal: the answer is no before anything is asked, so standard error
  // stays empty and std::cin is not given any text to read.
  plan.Refuse = {{.Why = "w1 does not answer", .First = "start it"}};
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(confirmTLSStep(plan));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- the signals ----

// In a child of its own, so the signals reach nothing else: a line on the
// pipe for each context as it ends.
TEST(ClusterTLSSignals, TheFirstSignalEndsTheRunAndTheSecondTheUndo) {
  // Each of the three signals starts a run of its own in a fresh child. The second signal is
  // SIGINT each time, so one run gets the same signal twice and the others a mixed pair.
  for (int first : {SIGINT, SIGHUP, SIGTERM}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Forked as a test's children are, so one left waiting for its signal
    // goes with a test killed meanwhile.
    pid_t pid = testutil::ForkRun([&] {
      ::close(fds[0]);
      // Made before the "r" is written. The parent sends nothing until it has read that byte; a
      // signal that came sooner would meet the default action and kill the child.
      signalContext sig({SIGINT, SIGTERM, SIGHUP});
      (void)!::write(fds[1], "r", 1);
      while (!sig.ctx().Done()) sig.second().SleepFor(std::chrono::milliseconds(20));
      (void)!::write(fds[1], sig.second().Done() ? "X" : "1", 1);
      while (!sig.second().Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)!::write(fds[1], "2", 1);
      return 0;
    });
    // The parent then closes its own writing end. If the child dies early, read returns 0 and the
    // ASSERT fails; with that end still open it would wait for ever.
    ASSERT_GE(pid, 0);
    ::close(fds[1]);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'r');
    ::kill(pid, first);
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    // The child writes "X" instead if the second context is already over when the first one ends,
    // so a signal that ended both would show here.
    EXPECT_EQ(c, '1') << "the undo's context outlives the first signal";
    ::kill(pid, SIGINT);
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, '2');
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A normal exit with 0 means both signals were taken by the contexts; a signal that got
    // through would have ended the child with WIFSIGNALED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(fds[0]);
  }
}

TEST(ClusterTLSSignals, TheOtherCommandsKeepTheirTwoSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The result type is spelled out because the body ends in an endless loop with no return, and
  // would otherwise be deduced as void.
  pid_t pid = testutil::ForkRun([&]() -> int {
    ::close(fds[0]);
    {
      // Made without a list, it still takes SIGTERM. The inner braces end its life before the
      // pause, so the hang-up meets the process with no context left.
      signalContext sig;
      (void)!::write(fds[1], "r", 1);
      while (!sig.ctx().Done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)!::write(fds[1], "1", 1);
    }
    // Unwatched and unblocked again: a hang-up ends the process as ever.
    for (;;) ::pause();
  });
  ASSERT_GE(pid, 0);
  ::close(fds[1]);
  char c = 0;
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  ::kill(pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by SIGHUP is the pass here: had the context kept the signal blocked or handled after its
  // end, the child would sit in pause and waitpid would not return.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
  ::close(fds[0]);
}

}  // namespace
}  // namespace orvanel::cmd
