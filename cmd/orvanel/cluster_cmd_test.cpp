// The cluster command through the executable (usage errors, the root check,
// the question, a rehearsed init and its bundles) and in process with
// operations of its own in the hand-over table (join and rebalance printing).
#include "cmd/orvanel/cluster_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/cluster/joins.h"
#include "internal/fsutil/fsutil.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/host/cluster_bundles.h"
#include "internal/hostpaths/paths.h"
#include "internal/json/json.h"
#include "internal/proc/proc.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

namespace fs = std::filesystem;

// The executable as the unprivileged user nobody.
testing::RanApart asNobody(const std::vector<std::string>& args) {
  // setpriv drops to the numeric ids and clears the supplementary groups, so no group of the
  // caller's is left to the command. Switching ids needs privilege, so tests going through here
  // expect to be started as root. The binary's path is read without a null check, because the
  // ClusterCmd fixture has skipped the test by then if it is unset.
  std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   std::getenv("ORVANEL_BINARY")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = proc::Run(base::Context::Background(), argv, {.env = std::vector<std::string>{"PATH=/usr/bin:/bin"}});
  EXPECT_TRUE(run) << run.error().message();
  // A run that could not be started is reported by the expectation above and then returned as
  // status -1 with empty texts. No case expects -1, so the caller fails its own comparison instead
  // of reading an absent result.
  return run ? testing::RanApart{run->status, run->out, run->err} : testing::RanApart{-1, "", ""};
}

// Base of the tests that start the real executable. A skip inside SetUp keeps the test body from
// running, so the bodies and asNobody can rely on ORVANEL_BINARY being set.
class ClusterCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  }
};

// Holds the order of checks as much as the wording: the commands run without root, so a root check
// placed earlier would replace these messages. A mistake in the words or flags ends with 2, while
// bundle-sweep on a root with no cluster file is a well-formed command that fails, and ends with
// 1.
TEST_F(ClusterCmd, UsageErrorsComeFirstWithTheirExitStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"cluster"},
       2,
       "error: cluster needs a subcommand: init, bundle, join, add-shard, status, rebalance, remove, remove-shard, "
       "drain, undrain, set-address, tls, bundle-sweep, witness-sync, witness-upgrade\n"},
      {{"cluster", "Init", "--addr", "10.0.0.5"},
       2,
       "error: cluster: unknown subcommand \"Init\" (init, bundle, join, add-shard, status, rebalance, remove, "
       "remove-shard, drain, undrain, set-address, tls, bundle-sweep, witness-sync, witness-upgrade)\n"},
      {{"cluster", "--root", "/tmp", "init"},
       2,
       "error: cluster: unknown subcommand \"--root\" (init, bundle, join, add-shard, status, rebalance, remove, "
       "remove-shard, drain, undrain, set-address, tls, bundle-sweep, witness-sync, witness-upgrade)\n"},
      {{"cluster", "init"}, 2, "error: cluster init needs --addr, this host's private address\n"},
      {{"cluster", "bundle", "--for", "10.0.0.7"},
       2,
       "error: cluster bundle needs --for, the new host's private address, and --out, the file to write\n"},
      {{"cluster", "bundle", "--cancel", "10.0.0.7", "--shard", "2"},
       2,
       "error: cluster bundle --cancel ADDRESS takes no other bundle flag: orvanel cluster bundle --cancel ADDRESS "
       "[--dry-run] [--json] [--yes]\n"},
      {{"cluster", "bundle", "--cancel", "10.0.0.7", "--out", ""},
       2,
       "error: cluster bundle --cancel ADDRESS takes no other bundle flag: orvanel cluster bundle --cancel ADDRESS "
       "[--dry-run] [--json] [--yes]\n"},
      {{"cluster", "join"},
       2,
       "error: cluster join needs --bundle FILE, the file a data node wrote with `cluster bundle`\n"},
      {{"cluster", "add-shard", "--witness"},
       2,
       "error: cluster add-shard needs --bundle FILE, the file a data node wrote with `cluster bundle "
       "--new-shard`\n"},
      // Before the bundle file is read: it does not exist.
      {{"cluster", "add-shard", "--bundle", "/nonexistent/b.json", "--witness"},
       2,
       "error: cluster add-shard makes a data node; a witness joins with `cluster join --witness`\n"},
      {{"cluster", "drain"}, 2, "error: cluster drain needs the node's name: orvanel cluster drain NODE [--dry-run] [--yes]\n"},
      {{"cluster", "undrain", "n1", "n2"},
       2,
       "error: cluster undrain needs the node's name: orvanel cluster undrain NODE [--dry-run] [--yes]\n"},
      {{"cluster", "set-address", "n1"},
       2,
       "error: cluster set-address needs the node and its new address: orvanel cluster set-address NODE IP "
       "[--dry-run] [--yes]\n"},
      {{"cluster", "remove-shard"},
       2,
       "error: cluster remove-shard needs the shard's number: orvanel cluster remove-shard N [--dry-run] [--json] "
       "[--yes] [--force]\n"},
      {{"cluster", "tls"},
       2,
       "error: cluster tls needs a subcommand: status, enable, disable, rotate, bundle (for a witness), install (on a "
       "witness)\n"},
      {{"cluster", "bundle-sweep", "--root", "/nonexistent/r"},
       1,
       "error: this host is not in a cluster (/nonexistent/r/etc/orvanel/cluster.json is absent)\n"},
  };
  for (const auto& c : cases) {
    // As nobody: each comes before the root check.
    auto r = asNobody(c.args);
    // The joined arguments name the failing case, since the loop itself gives the same line for
    // each of them.
    EXPECT_EQ(r.status, c.status) << absl::StrJoin(c.args, " ");
    EXPECT_EQ(r.err, c.err) << absl::StrJoin(c.args, " ");
    EXPECT_EQ(r.out, "");
  }
  // A value the flag parser cannot read ends with 1, unlike the missing flags above, which end
  // with 2. Only the end of stderr is compared, so other text may stand before the error.
  auto badShard = asNobody({"cluster", "init", "--shard", "x"});
  EXPECT_EQ(badShard.status, 1);
  EXPECT_TRUE(badShard.err.ends_with("error: invalid value \"x\" for flag -shard: parse error\n")) << badShard.err;
  // Help for one word goes to stderr with status 0. The help for the whole command, below, goes to
  // stdout, so the two checks read different streams.
  auto help = asNobody({"cluster", "init", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage of cluster init:"), std::string::npos) << help.err;
  // The command's own help: every word, and where a word's flags are.
  for (const char* asked : {"--help", "-h", "help"}) {
    auto all = asNobody({"cluster", asked});
    EXPECT_EQ(all.status, 0) << asked << ": " << all.err;
    EXPECT_EQ(all.out,
              "Usage: orvanel cluster <word> [flags] (docs/CLUSTER.md)\n"
              "words: init, bundle, join, add-shard, status, rebalance, remove, remove-shard, drain, undrain, "
              "set-address, tls, bundle-sweep, witness-sync, witness-upgrade\n"
              "`orvanel cluster <word> --help` gives a word's flags.\n")
        << asked;
  }
}

// The address a first node prints is the one stored; one the rule refuses
// says why.
TEST_F(ClusterCmd, InitTakesAnAddressAsStoredOrSaysWhyNot) {
  struct Case {
    std::string addr;
    int status;
    std::string says;
  } cases[] = {
      {"10.0.0.5 ", 0, "\nNode n1 (10.0.0.5) is the first node of cluster "},
      {"fd00:0::5", 0, "\nNode n1 (fd00::5) is the first node of cluster "},
      {"fe80::1", 1,
       "error: \"fe80::1\" is a link-local address (fe80::/10), which a cluster node cannot have: the other nodes "
       "would need its interface to reach it; give the host's private address\n"},
      {"169.254.3.4", 1, "error: \"169.254.3.4\" is a link-local address (169.254.0.0/16), which a cluster node"},
      {"239.1.2.3", 1, "error: \"239.1.2.3\" is a multicast address, which a cluster node cannot have\n"},
      {"10.0.0.256", 1, "error: --addr \"10.0.0.256\" is not an IP address; give the private address"},
  };
  for (const auto& c : cases) {
    // A new root for each case, because an accepted init leaves a cluster behind that the next
    // case would otherwise meet. The install comes first so that init has an installed host to
    // work on.
    testutil::TempDir root{"cluster-init-addr"};
    auto inst = testing::RunApart({"install", "--root", root.path(), "--yes"});
    ASSERT_EQ(inst.status, 0) << inst.err;
    auto r = testing::RunApart({"cluster", "init", "--addr", c.addr, "--name", "n1", "--root", root.path()});
    EXPECT_EQ(r.status, c.status) << c.addr << ": " << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    EXPECT_NE(text.find(c.says), std::string::npos) << c.addr << ": " << text;
  }
}

// None of these commands passes --root, so they are aimed at the host itself and must be refused
// to nobody. Each message gives that word's own reason. The rebalance case shows that --dry-run
// alone does not lift the check.
TEST_F(ClusterCmd, RootWorkIsRefusedToOtherUsersOutsideARehearsal) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"cluster", "init", "--addr", "10.0.0.5"},
       "error: cluster init changes ClickHouse's configuration and restarts it: run it as root\n"},
      {{"cluster", "bundle", "--for", "10.0.0.7", "--out", "/tmp/b.json"},
       "error: cluster bundle reads the master key and the CA key: run it as root\n"},
      {{"cluster", "bundle-sweep"}, "error: cluster bundle-sweep deletes the bundles made here: run it as root\n"},
      {{"cluster", "rebalance", "--dry-run"},
       "error: cluster rebalance reads every shard and moves events between them: run it as root\n"},
      {{"cluster", "drain", "n1"},
       "error: cluster drain reads the cluster's passwords and changes every node's configuration: run it as root\n"},
      // A zero shard counts as not given: handed over.
      {{"cluster", "bundle", "--cancel", "10.0.0.7", "--shard", "0"},
       "error: cluster bundle reads the cluster's passwords and changes every node's configuration: run it as "
       "root\n"},
      {{"cluster", "witness-sync"}, "error: cluster witness-sync writes the witness's files: run it as root\n"},
  };
  for (const auto& c : cases) {
    auto r = asNobody(c.args);
    // The subcommand, args[1], is enough to find the case; two of them are bundle, and the message
    // compared next tells those apart.
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err);
  }
}

// The line is cut at white space and its first word compared without regard to case. " YES " gives
// YES and passes, "yes please" passes on its first word, while "y," is a single word that is
// neither y nor yes. A blank line has no word and counts as no.
TEST(ClusterConfirm, TheFirstWordAnswers) {
  struct Case {
    std::string line;
    bool yes;
  } cases[] = {{"y", true},       {"Y", true},    {"yes", true},  {" YES ", true}, {"yes please", true},
               {"\tYes\r", true}, {"yep", false}, {"", false},    {"n", false},    {"no", false},
               {"   ", false},    {"ye", false},  {"y,", false}};
  for (const auto& c : cases) EXPECT_EQ(confirmedBy(c.line), c.yes) << "\"" << c.line << "\"";
}

TEST_F(ClusterCmd, ANoBeforeInitChangesNothing) {
  // Without root the command would stop at the root check with another message, and the exact text
  // expected below would never be printed.
  if (::geteuid() != 0) GTEST_SKIP() << "the question comes after the root check";
  // The answers that cancel; a real host's init is never reached.
  for (const std::string input : {"yep\n", "\n", "", "n\n"}) {
    auto r = testing::RunInput({"cluster", "init", "--addr", "10.0.0.5", "--no-backup"}, input);
    EXPECT_EQ(r.status, 1) << input;
    // The question and the refusal both go to stderr, so stdout stays empty for whoever reads it.
    // No newline follows the prompt, because the answer comes from a pipe and is not echoed, which
    // is why "error: cancelled" stands on the same line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "This host becomes the first node of a cluster at 10.0.0.5: a backup is taken first (skipped: "
              "--no-backup), ClickHouse restarts once\n"
              "and the engine is stopped while the events and state tables are converted to their replicated "
              "engines (the data stays).\n"
              "Searches pause meanwhile; ingestion buffers. Proceed? [y/N] error: cancelled\n")
        << input;
  }
}

// A host installed and made the first node of a cluster, both rehearsed.
class ClusterRehearsal : public ClusterCmd {
 protected:
  void SetUp() override {
    ClusterCmd::SetUp();
    // The skip in the base SetUp returns only from that function. Without this check the lines
    // below would go on to run a binary that is not there.
    if (IsSkipped()) return;
    auto inst = testing::RunApart({"install", "--root", root.path(), "--yes"});
    // A fatal failure in SetUp keeps the test body from running, so the tests may take the
    // installed root and the finished init for granted.
    ASSERT_EQ(inst.status, 0) << inst.err;
    // The result is kept in the fixture, so the init's output can be checked without running it a
    // second time.
    init = testing::RunApart({"cluster", "init", "--addr", "10.0.0.5", "--name", "n1", "--root", root.path()});
    ASSERT_EQ(init.status, 0) << init.err;
  }
  // Runs `cluster bundle` on this fixture's root, with the caller's flags after --root. It asserts
  // nothing about the status, since some callers expect a refusal.
  testing::RanApart bundle(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"cluster", "bundle", "--root", root.path()};
    args.insert(args.end(), more.begin(), more.end());
    return testing::RunApart(args);
  }
  std::string id() {
    // Two things can be missing: the load may fail, or it may succeed and find no cluster. Both
    // give an empty id, so the comparison with the printed text fails rather than the test reading
    // an absent value.
    auto local = cluster::LoadCluster(root.path());
    return local && *local ? (*local)->ID : "";
  }

  // Made with the fixture object, so each test has a root of its own and no bundle or reservation
  // passes from one test to the next.
  testutil::TempDir root{"cluster-rehearsal"};
  testing::RanApart init{};
};

TEST_F(ClusterRehearsal, InitPrintsTheRehearsalAndWhatComesNext) {
  // The backup's name has an ending the test cannot foretell, so the output is checked in pieces:
  // exactly up to the backup line, then that line's fixed beginning, then the ending. If the
  // backup line were missing, find would return npos, substr would give the whole output, and the
  // comparison would fail.
  EXPECT_EQ(init.out.substr(0, init.out.find("  backup first:")),
            fmt::format("\nNode n1 (10.0.0.5) is the first node of cluster orvanel ({}).\n", id()));
  EXPECT_NE(init.out.find("  backup first:   " + root.path() + "/var/lib/orvanel/backups/pre-cluster-"),
            std::string::npos)
      << init.out;
  EXPECT_TRUE(init.out.ends_with(
      "  (rehearsal under " + root.path() +
      ": the files are written; nothing was restarted or converted)\n"
      "\nNext: `orvanel cluster bundle --for ITS-IP --out FILE` here, then `orvanel cluster join --bundle FILE` on "
      "that fresh second host;\n"
      "then a witness (`--witness`) on a third, so a node can be down without the other losing its quorum.\n"))
      << init.out;
  // A rehearsal still writes the install log, but under its root, where the path is worked out
  // from the same root.
  EXPECT_NE(testing::Slurp(hostpaths::Paths{root.path()}.InstallLog()).find("cluster init"), std::string::npos);
}

// Follows one bundle through the places that must agree: the file, the reservation in the
// membership it carries, the record kept on this node and the printed text. The later steps build
// on the first bundle still being pending, so their order matters.
TEST_F(ClusterRehearsal, ABundleIsWrittenOnceAndRecorded) {
  const std::string out = root / "bundles/b.json";
  fs::create_directories(root / "bundles");
  auto r = bundle({"--for", "10.0.0.7", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly read and
  // write for the owner. The file holds the master key and the CA key.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  auto text = testing::Slurp(out);
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  // The names are joined in the order the parser lists them, so a key added, dropped or moved
  // fails here, even where ParseBundle would still accept the file.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->members()) keys.push_back(k);
  EXPECT_EQ(absl::StrJoin(keys, " "),
            "_note membership from made token addr keeper_id shard master_key ca_cert ca_key clickhouse_password "
            "clickhouse_search_password engine_version");
  auto b = cluster::ParseBundle(text);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->Membership.Joins.size(), 1u);
  // The bundle carries the token itself, while the reservation holds its hash. The two must match
  // for the join to be tied to this bundle.
  EXPECT_EQ(b->Membership.Joins[0].Hash, cluster::hashToken(b->Token));
  // Worked out from the bundle's own time rather than the clock, so a slow run cannot shift it. A
  // bundle made at 09:30 UTC is good until 09:30 UTC on the next day; seconds are dropped in the
  // printing.
  const std::string until =
      absl::FormatTime("%Y-%m-%d %H:%M UTC", absl::Time(b->Made) + absl::Hours(24), absl::UTCTimeZone());
  // The address, the Keeper number and the shard are fixed by the bundle, whereas full node or
  // witness is left to the join, which is why two join lines are printed for the one file.
  EXPECT_EQ(r.out, fmt::format("\nBundle for cluster orvanel ({}) written to {}: one join from 10.0.0.7, as Keeper 2, "
                               "a replica of shard 1, good until {}.\n"
                               "It holds the cluster's master key and CA key. On the new host, as root:\n\n"
                               "  scp {} root@10.0.0.7:/root/\n"
                               "  orvanel cluster join --bundle /root/b.json             # a full node\n"
                               "  orvanel cluster join --bundle /root/b.json --witness   # or a witness\n\n"
                               "The join deletes its copy; this node deletes this one once the join is done, "
                               "cancelled or expired.\n",
                               id(), out, until, out));
  auto records = cluster::host::readBundleRecords(root.path());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].File, out);

  // Another file name but the same address: the refusal comes from the pending reservation, not
  // from a file already there. It names the node and the time of the first bundle and the way to
  // take it back, and it must leave no c.json.
  auto again = bundle({"--for", "10.0.0.7", "--out", root / "bundles/c.json"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.ends_with(fmt::format("error: a bundle for 10.0.0.7 was made by n1 at {} and not used yet; it "
                                              "is good until {}: `orvanel cluster bundle --cancel 10.0.0.7` takes it "
                                              "back\n",
                                              absl::FormatTime("%Y-%m-%d %H:%M UTC", b->Membership.Joins[0].Made,
                                                               absl::UTCTimeZone()),
                                              until)))
      << again.err;
  EXPECT_FALSE(fs::exists(root / "bundles/c.json"));

  // A new shard, printed with its one add-shard line; an --out without a
  // slash is its own BASE.
  auto shard = proc::Run(base::Context::Background(),
                         {"sh", "-c", "cd \"$1\" && exec \"$2\" cluster bundle --new-shard --for 10.0.0.8 --out s.json "
                                      "--root \"$3\"",
                          "sh", root / "bundles", std::getenv("ORVANEL_BINARY"), root.path()});
  ASSERT_TRUE(shard);
  ASSERT_EQ(shard->status, 0) << shard->err;
  EXPECT_NE(shard->out.find("written to s.json: one join from 10.0.0.8, as Keeper 3, opening shard 2, good until "),
            std::string::npos)
      << shard->out;
  EXPECT_NE(shard->out.find("  scp s.json root@10.0.0.8:/root/\n"
                            "  orvanel cluster add-shard --bundle /root/s.json   # the first replica of shard 2\n\n"
                            "`cluster join` refuses this bundle, since it opens a shard. The join deletes its copy; "
                            "this node deletes this one once the join is done, cancelled or expired.\n"),
            std::string::npos)
      << shard->out;
  // Read afresh, since the run above added its record from another process. The refused bundle
  // left none, so the count is two and not three.
  records = cluster::host::readBundleRecords(root.path());
  ASSERT_EQ(records->size(), 2u);
  for (const auto& rec : *records) EXPECT_TRUE(rec.File.starts_with("/")) << rec.File;  // made absolute

  // Nothing is done with yet: the sweep deletes nothing.
  auto sweep = testing::RunApart({"cluster", "bundle-sweep", "--root", root.path()});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.out, "");
  EXPECT_TRUE(fs::exists(out));
}

// The bundle holds the rehearsal cluster's master key and CA key: an --out
// outside the root is taken under it, as the TLS bundle's is.
TEST_F(ClusterRehearsal, AnOutOutsideTheRootIsWrittenUnderIt) {
  testutil::TempDir outside{"cluster-out"};
  const std::string out = outside / "b.json";
  auto r = bundle({"--for", "10.0.0.7", "--out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole absolute path is appended to the root: with a root of /tmp/r, /tmp/o/b.json becomes
  // /tmp/r/tmp/o/b.json. The test does not create that directory, so the command has to.
  const std::string written = root.path() + out;
  EXPECT_FALSE(fs::exists(out)) << "the rehearsal wrote on the host";
  ASSERT_TRUE(fs::exists(written));
  EXPECT_TRUE(cluster::ParseBundle(testing::Slurp(written)));
  // The printed path and the scp line must name the place actually written to, or the operator
  // would copy a file that does not exist.
  EXPECT_NE(r.out.find("written to " + written + ": one join from 10.0.0.7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  scp " + written + " root@10.0.0.7:/root/\n"), std::string::npos) << r.out;
  auto records = cluster::host::readBundleRecords(root.path());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // The record too holds the path under the root, as it is the record that says which file belongs
  // to this bundle.
  EXPECT_EQ((*records)[0].File, written);
}

// Its output closed before it starts (`| head` gone): the run is not ended
// part way, between the reservation and the file, but writes the bundle
// whole, the one reservation its own.
TEST_F(ClusterRehearsal, AClosedOutputDoesNotEndABundlePartWay) {
  const std::string out = root / "bundles/b.json";
  fs::create_directories(root / "bundles");
  // Python opens a pipe, closes its read end and gives the write end to the command as stdout, so
  // the first write there meets a broken pipe. Python's subprocess puts SIGPIPE back to its
  // default in the child, so the command starts with the signal that would end it. Its stderr goes
  // to a file, to be shown if the bundle cannot be parsed.
  const std::string cmd = fmt::format("python3 -c 'import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
                                      "sys.exit(subprocess.run(sys.argv[1:], stdout=w).returncode)' {} cluster bundle "
                                      "--root {} --for 10.0.0.8 --out {} 2>{}",
                                      std::getenv("ORVANEL_BINARY"), root.path(), out, root / "err");
  // The exit status is left unchecked: with its output gone the command may well report a failure,
  // and what counts here is the state it leaves on disk.
  std::system(cmd.c_str());
  auto b = cluster::ParseBundle(testing::Slurp(out));
  ASSERT_TRUE(b) << b.error().message() << "\n" << testing::Slurp(root / "err");
  // Exactly one reservation, and its hash is that of the token in the file: neither a leftover
  // without a bundle nor a second try.
  ASSERT_EQ(b->Membership.Joins.size(), 1u);
  EXPECT_EQ(b->Membership.Joins[0].Hash, cluster::hashToken(b->Token));
  EXPECT_EQ(b->Addr, "10.0.0.8");
}

// The two runs ask for different addresses, so the rule of one pending bundle per address cannot
// be what refuses one of them. Only the shared file name sets them against each other.
TEST_F(ClusterRehearsal, TwoRunsToOneFileGiveOneBundleAndOneRefusal) {
  const std::string out = root / "one.json";
  testutil::TempDir logs{"cluster-two"};
  testing::Child a({"cluster", "bundle", "--for", "10.0.0.7", "--out", out, "--root", root.path()},
                   {{"HOME", logs.path()}}, logs / "a.out", logs / "a.err");
  testing::Child b({"cluster", "bundle", "--for", "10.0.0.8", "--out", out, "--root", root.path()},
                   {{"HOME", logs.path()}}, logs / "b.out", logs / "b.err");
  // Both children are started before either is waited for, so they can overlap. Which one wins is
  // not fixed, and the checks below work it out from the statuses.
  int sa = a.Wait(std::chrono::seconds(120)), sb = b.Wait(std::chrono::seconds(120));
  // One run ends with 0 and the other with 1, so the sum is 1. Two successes would give 0 and two
  // refusals 2.
  ASSERT_EQ(sa + sb, 1) << testing::Slurp(logs / "a.err") << testing::Slurp(logs / "b.err");
  const std::string lost = testing::Slurp(logs / (sa == 0 ? "b.err" : "a.err"));
  EXPECT_TRUE(lost.ends_with("error: " + out + " exists; a bundle is written once (delete it, or name another file)\n"))
      << lost;
  auto parsed = cluster::ParseBundle(testing::Slurp(out));
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Addr, sa == 0 ? "10.0.0.7" : "10.0.0.8");
  auto records = cluster::host::readBundleRecords(root.path());
  // The refused run must leave no record, or this node would count a bundle that was never
  // written.
  ASSERT_EQ(records->size(), 1u);
}

// The join and rebalance words with operations of the test's own.
class ClusterHandOver : public ::testing::Test {
 protected:
  // The table is shared by the whole process, and the tests put lambdas in it that refer to their
  // own local variables. Emptying it after each test keeps a later one from calling into variables
  // that are gone.
  void TearDown() override { clusterHandOvers() = clusterHandOver{}; }
  // Runs the command in this process and returns its stdout with the error message, empty on
  // success. Both streams are captured, and both captures must be ended, since googletest allows
  // one at a time for each stream; the stderr text is dropped.
  std::pair<std::string, std::string> run(const Args& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto st = clusterCmd(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return {out, st ? "" : st.error().message()};
  }
  // Works on a copy, because a join on the host itself deletes the bundle it was given, and the
  // golden file in the source tree has to stay.
  std::string bundleFile() {
    std::string path = dir / "b.json";
    auto golden = fsutil::ReadFile(testutil::SourcePath("internal/cluster/testdata/golden/bundle_replica.json"));
    EXPECT_TRUE(golden);
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the path is handed to the command.
    std::ofstream(path) << *golden;
    return path;
  }
  // The joined membership with n Keepers.
  static cluster::Local withKeepers(int n) {
    cluster::Local l;
    l.ID = "c0ffee000209";
    l.Name = "prod";
    l.This = "n2";
    // Node i has the address 10.0.0.i and Keeper number i, and all are data nodes of shard 1. This
    // is n2, so n has to be at least 2 for the list to contain this node.
    for (int i = 1; i <= n; ++i) {
      l.Nodes.push_back({.Name = "n" + std::to_string(i), .Addr = "10.0.0." + std::to_string(i),
                         .Roles = {"data", "engine"}, .KeeperID = i, .Shard = 1});
    }
    return l;
  }
  testutil::TempDir dir{"cluster-handover"};
};

TEST_F(ClusterHandOver, AJoinPrintsTheNodeAndTheQuorumAdvice) {
  clusterJoinRequest seen;
  int keepers = 2;
  // Stands in for the real join: it keeps the request for the checks and makes up the outcome. The
  // keepers variable is captured by reference, so setting it before a run changes the cluster that
  // run sees.
  clusterHandOvers().join = [&](const clusterRun&, const clusterJoinRequest& req) {
    seen = req;
    return std::pair{clusterJoinOutcome{.Local = withKeepers(keepers), .KeeperID = 2, .Shard = 1,
                                        .Tables = {"orvanel.events"}},
                     base::kOk};
  };
  const std::string file = bundleFile();
  auto [out, err] = run({"join", "--bundle", file, "--name", "n2", "--root", dir / "r"});
  ASSERT_EQ(err, "");
  // The request shows how the flags arrive: the name as given, no new shard for the word join, and
  // "auto" as the profile when no flag names one.
  EXPECT_EQ(seen.Name, "n2");
  EXPECT_FALSE(seen.AddShard);
  EXPECT_EQ(seen.Profile, "auto");
  EXPECT_EQ(out,
            "\nNode n2 (" + seen.Bundle.Addr +
                ") is in cluster prod (c0ffee000209) as a full node, a replica of shard 1, Keeper 2.\n"
                "  tables:         orvanel.events (a replica's parts arrive in the background; `orvanel cluster "
                "status` shows the queue)\n"
                "  (rehearsal under " +
                dir / "r" +
                ": the files are written; nothing was started)\n"
                "\nNext: a witness on a third host (`orvanel cluster bundle --for ITS-IP` on a data node, then "
                "`cluster join --witness` there),\n"
                "so a node can be down without the other losing its quorum.\n");
  EXPECT_TRUE(fs::exists(file));  // a rehearsal leaves the bundle

  // With 4 Keepers a majority is 3, so one may fail; with 3 it is 2, so again one may fail. Hence
  // the advice to make an even count odd.
  keepers = 4;
  auto [four, err4] = run({"join", "--bundle", file, "--root", dir / "r"});
  EXPECT_TRUE(four.ends_with("\nThe cluster has 4 Keepers, an even count, which tolerates no more failures than 3; a "
                             "witness on another host makes it odd.\n"))
      << four;
  // A witness on a one-node cluster: the advice is a second data node, not
  // another witness.
  keepers = 2;
  auto [witness, errw] = run({"join", "--bundle", file, "--root", dir / "r", "--witness"});
  // The made-up nodes are all data nodes, so this wording can come only from the --witness flag of
  // the request.
  EXPECT_NE(witness.find("as a witness, Keeper 2.\n"), std::string::npos) << witness;
  EXPECT_EQ(witness.find("Next: a witness"), std::string::npos) << witness;
  EXPECT_TRUE(witness.ends_with("\nNext: a second data node (`orvanel cluster bundle --for ITS-IP` on a data node, "
                                "then `cluster join` there),\nso the cluster has three Keepers and a node can be "
                                "down without the others losing their quorum.\n"))
      << witness;
  // Three Keepers need two for a quorum, so one may be down and no next step is advised.
  keepers = 3;
  auto [three, err3] = run({"join", "--bundle", file, "--root", dir / "r", "--witness"});
  EXPECT_NE(three.find("as a witness, Keeper 2.\n"), std::string::npos) << three;
  EXPECT_TRUE(three.ends_with("\nThe cluster has 3 Keepers: one may be down and the others keep their quorum.\n"));
}

// No --root is given here, so the command asks before it acts. The operation in the table is the
// test's own and only counts its calls, so no real join is made.
TEST_F(ClusterHandOver, TheQuestionBeforeAJoinOnTheHostItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "the question comes after the root check";
  int joins = 0;
  clusterHandOvers().join = [&](const clusterRun&, const clusterJoinRequest&) {
    ++joins;
    return std::pair{clusterJoinOutcome{.Local = withKeepers(3), .KeeperID = 2, .Shard = 1}, base::kOk};
  };
  for (const std::string answer : {"yep\n", "\n", ""}) {
    std::istringstream in(answer);
    // The command reads its answer from std::cin in this process, so the stream's buffer is
    // swapped for the test's. Setting a buffer also clears the stream's state, so the end of input
    // reached with one answer does not spoil the next. The old buffer goes back before the string
    // stream is destroyed.
    auto* old = std::cin.rdbuf(in.rdbuf());
    auto [out, err] = run({"join", "--bundle", bundleFile()});
    std::cin.rdbuf(old);
    EXPECT_EQ(err, "cancelled") << answer;
  }
  // A cancelled question must stop the command before the hand-over, not merely change what it
  // reports.
  EXPECT_EQ(joins, 0);
  std::istringstream yes(" YES \n");
  auto* old = std::cin.rdbuf(yes.rdbuf());
  const std::string file = bundleFile();
  auto [out, err] = run({"join", "--bundle", file});
  std::cin.rdbuf(old);
  EXPECT_EQ(err, "");
  EXPECT_EQ(joins, 1);
  // Unlike the rehearsal, which leaves its bundle, a join on the host itself removes the file with
  // the keys and says so in its output.
  EXPECT_FALSE(fs::exists(file));  // deleted after the join
  EXPECT_NE(out.find("  bundle:         " + file + " deleted;"), std::string::npos) << out;
}

// Goes through the texts of a rebalance by changing the outcome and the status between runs. Both
// are captured by reference and returned as copies, so each run sees the values set just before
// it.
TEST_F(ClusterHandOver, ARebalanceThatStopsSaysHowManyMoved) {
  rebalanceOutcome give{.Shards = 2};
  base::Status result = base::kOk;
  clusterHandOvers().rebalance = [&](const clusterRun&) { return std::pair{give, result}; };
  auto [even, err2] = run({"rebalance", "--root", dir / "r", "--dry-run"});
  EXPECT_EQ(even, "\nEvery host's events are on the shard the hash picks (2 shards).\n");
  // Three hosts to move and none moved: the dry run reports the plan from Moves alone.
  give.Moves = 3;
  auto [dry, err3] = run({"rebalance", "--root", dir / "r", "--dry-run"});
  EXPECT_EQ(dry, "\n3 host(s) sit on a shard the hash no longer picks; `orvanel cluster rebalance` moves them, one at a "
                 "time.\n");
  EXPECT_FALSE(fs::exists(hostpaths::Paths{dir / "r"}.InstallLog()));  // a dry run writes no install log
  // Starts the outcome over, so Moves is 0 again. The failure comes before anything was planned,
  // which gives "0 of 0"; the count is printed even though the command returns an error.
  give = {.Shards = 2};
  result = base::Fail("this node is not a data node");
  auto [stopped, err] = run({"rebalance", "--root", dir / "r"});
  EXPECT_EQ(stopped, "\n0 of 0 host(s) moved before the stop.\n");
  EXPECT_EQ(err, "this node is not a data node");
  // A run that stopped is logged as well, since it may have moved some hosts before the stop.
  EXPECT_NE(testing::Slurp(hostpaths::Paths{dir / "r"}.InstallLog()).find("cluster rebalance"), std::string::npos);
  result = base::kOk;
  // The two counts differ on purpose: the text must give the 2 hosts moved, not the 3 that were
  // planned.
  give.Moves = 3;
  give.Moved = 2;
  auto [moved, err4] = run({"rebalance", "--root", dir / "r"});
  EXPECT_EQ(moved, "\n2 host(s) moved to the shard the hash picks; searches found them throughout.\n");
}

}  // namespace
}  // namespace orvanel::cmd
