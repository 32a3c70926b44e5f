// Making join bundles in rehearsal roots over a files state store, their
// records and the sweep that deletes them once done with.
#include "internal/cluster/host/cluster_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/str_join.h>
#include <absl/strings/str_replace.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/joins.h"
#include "internal/cluster/reconciler.h"
#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/localca/ca.h"
#include "internal/cluster/host/cluster_apply.h"
#include "internal/cluster/host/cluster_bundles.h"
#include "internal/cluster/host/cluster_change.h"
#include "internal/install/host_testing.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/storecmd.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cluster::host {
namespace {

// n1 (this node) in shard 1 with Keeper 1; @MORE@ adds nodes, @JOINS@ joins.
const char kMembership[] = R"({"id":"c0ffee000209","name":"prod","created":"2026-03-01T09:00:00Z",
  "interserver":"@SECRET@","nodes":[
  {"name":"n1","addr":"10.0.0.5","roles":["data","engine","ingest"],"keeper_id":1,"shard":1,"added":"2026-03-01T09:00:00Z"}@MORE@]@JOINS@})";

// A rehearsal root holding what makeBundle reads: secrets, state file, CA, and a membership both
// in the files store and in this host's copy. Each test gets its own temporary directory, so tests
// share no reservations.
class Bundles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(p.ClickHouseConfigD());
    // The newline at the end is there to be trimmed by readSecrets; the replica test compares
    // against the trimmed key.
    install::testing::Write(p.MasterKey(), secrets::Encode(key) + "\n");
    ::chmod(p.MasterKey().c_str(), 0600);
    // One password is sealed and the other plain, so the test can see that the bundle carries each
    // just as the state file holds it.
    install::testing::Write(
        p.State(),
        fmt::format(R"({{"engine_version":"1.9.0","clickhouse_password":"{}","clickhouse_search_password":"sp"}})",
                    *key.Seal(secrets::kLabelClickHousePassword, "chpw")));
    install::testing::Write(p.ClickHouseConfig(),
                            "<clickhouse>\n    <listen_host>127.0.0.1</listen_host>\n</clickhouse>\n");
    // Makes the code under test open the same files store that form and stored open directly.
    install::testing::Write(p.EngineEnv(), "ORVANEL_STORE=files\n");
    auto ca = localca::NewLocalCA("bundle.test");
    ASSERT_TRUE(ca) << ca.error().message();
    caCert = ca->certPEM;
    install::testing::Write(p.CACert(), ca->certPEM);
    install::testing::Write(p.CAKey(), ca->keyPEM);
    // Last, as it completes the root: the membership goes into the store and then into the cluster
    // file.
    form();
  }
  // Both arguments are spliced in raw and so must begin with a comma: more continues the nodes
  // array, joins adds a further top-level key after it.
  std::string doc(const std::string& more = "", const std::string& joins = "") {
    return absl::StrReplaceAll(kMembership, {{"@SECRET@", secret}, {"@MORE@", more}, {"@JOINS@", joins}});
  }
  // The store's membership and this host's copy of it.
  void form(const std::string& more = "", const std::string& joins = "", const std::string& self = "n1") {
    std::string text = doc(more, joins);
    auto files = state::OpenFiles(p.EngineData());
    ASSERT_TRUE(files);
    // The "*" version stands for no condition: form runs in SetUp and again in some tests, over a
    // document that already exists.
    ASSERT_TRUE((*files)->Write(cluster::kMembershipDocument, text, "*"));
    // Drops the closing brace and appends one more key, so {...} becomes {...,"this":"n1"}; the
    // host's copy differs from the store's only in that.
    install::testing::Write(p.ClusterFile(), text.substr(0, text.size() - 1) + ",\"this\":\"" + self + "\"}");
  }
  // Opens the store anew on each call, so the answer comes from what was written and not from a
  // view held since SetUp. Returns a copy the caller may edit.
  cluster::Membership stored() {
    auto files = state::OpenFiles(p.EngineData());
    auto d = (*files)->Read(cluster::kMembershipDocument);
    EXPECT_TRUE(d);
    auto m = cluster::Parse(d->data);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }
  // Fills in b.json when no output is named, so a test for an empty Out has to call ClusterBundle
  // itself. Threads pass their own Sys through with, because the fixture's writes to one shared
  // stream.
  base::Result<cluster::Bundle> make(ClusterBundleOptions o, install::Sys* with = nullptr) {
    if (o.Out.empty()) o.Out = dir / "b.json";
    return ClusterBundle(base::Context::Background(), p, with ? *with : sys, o);
  }
  // A missing file reads as "(missing)", so a comparison fails with a readable value instead of
  // ending the test.
  std::string read(const std::string& path) { return fsutil::ReadFile(path).value_or("(missing)"); }

  // The order of these members matters, as each is built from earlier ones: p from dir, secret
  // from key, log from out, sys from log.
  testutil::TempDir dir{"bundle"};
  hostpaths::Paths p{dir.path()};
  secrets::Key key = secrets::Generate();
  std::string secret = *key.Seal("cluster.interserver", "s3cret");
  std::string caCert;
  std::ostringstream out;
  install::Log log{&out};
  // The second argument makes this a rehearsal: no ClickHouse client is needed, no reload is sent
  // and no audit is written.
  install::Sys sys{&log, true};
};

// Keeps the keys in the order the parser yields them, so the comparison in the test below pins the
// order in the file as well as the set.
std::vector<std::string> topKeys(const std::string& text) {
  std::vector<std::string> keys;
  auto v = json::Parse(text);
  for (const auto& [k, _] : v->members()) keys.push_back(k);
  return keys;
}

TEST_F(Bundles, AReplicaBundleHoldsTheReservationAndIsRecorded) {
  const std::string outPath = dir / "b.json";
  // The blanks around the address must be dropped before it is stored, compared or printed.
  auto b = make({.Out = outPath, .For = " 10.0.0.7 "});
  ASSERT_TRUE(b) << b.error().message() << "\n" << out.str();
  EXPECT_EQ(b->Addr, "10.0.0.7");
  // n1 holds Keeper id 1, so the new host gets 2. With no shard asked for it becomes a replica of
  // n1's own shard 1.
  EXPECT_EQ(b->KeeperID, 2);
  EXPECT_EQ(b->Shard, 1);
  EXPECT_EQ(b->From, "n1");
  EXPECT_EQ(b->Note, "");

  struct stat st;
  ASSERT_EQ(::stat(outPath.c_str(), &st), 0);
  // Masks off the file type and compares permissions with the setuid, setgid and sticky bits
  // included.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  const std::string text = read(outPath);
  // A data node's bundle has no "ingest" key; the ingest test further down expects one.
  EXPECT_EQ(absl::StrJoin(topKeys(text), " "),
            "_note membership from made token addr keeper_id shard master_key ca_cert ca_key clickhouse_password "
            "clickhouse_search_password engine_version");
  auto parsed = cluster::ParseBundle(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->MasterKey, std::string(base::TrimASCIISpace(secrets::Encode(key))));  // trimmed
  EXPECT_EQ(parsed->CACert, caCert);
  EXPECT_EQ(parsed->EngineVersion, "1.9.0");
  EXPECT_TRUE(parsed->ClickHousePassword.starts_with("enc:v1:"));  // as install.json holds it
  EXPECT_EQ(parsed->ClickHouseSearchPassword, "sp");

  // The store, this host's copy and the bundle's membership hold the one reservation.
  cluster::Membership m = stored();
  // Exactly one join: making the bundle once must not leave a second reservation behind.
  ASSERT_EQ(m.Joins.size(), 1u);
  EXPECT_EQ(m.Joins[0].Addr, "10.0.0.7");
  EXPECT_EQ(m.Joins[0].File, outPath);
  // The membership is shared by all nodes and holds the hash; the token itself comes back in the
  // bundle.
  EXPECT_EQ(m.Joins[0].Hash, cluster::hashToken(b->Token));
  EXPECT_EQ(parsed->Membership.Joins.size(), 1u);
  // This host's own copy was updated in the same run, without waiting for a later apply.
  EXPECT_NE(read(p.ClusterFile()).find("10.0.0.7"), std::string::npos);
  EXPECT_NE(read(p.ClickHouseUsers()).find("10.0.0.7"), std::string::npos);  // ClickHouse admits it

  auto records = readBundleRecords(dir.path());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].File, outPath);
  EXPECT_EQ((*records)[0].Hash, m.Joins[0].Hash);
  // Hash of the token found in the file itself. It has to match the reservation, since a sweep
  // goes by it when deciding whether the file is still the recorded bundle.
  EXPECT_EQ(bundleTokenHash(outPath), m.Joins[0].Hash);
  // A record is named after its token's hash, so two bundles for different tokens do not overwrite
  // each other's record.
  ASSERT_EQ(::stat((p.ClusterBundles() + "/" + m.Joins[0].Hash + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  const std::string logText = out.str();
  EXPECT_NE(logText.find("Keeper id 2 reserved for 10.0.0.7, as a replica of shard 1 (or, joined with --witness, as "
                         "a witness), which ClickHouse admits from now; the join is good until "),
            std::string::npos)
      << logText;
  EXPECT_FALSE(std::filesystem::exists(p.AuditFile()));  // a rehearsal audits nothing

  // The second bundle for the address is refused, and its file never left.
  const std::string second = dir / "c.json";
  // Same address, another output file: the refusal must come from the waiting reservation and not
  // from the file check.
  auto again = make({.Out = second, .For = "10.0.0.7"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("a bundle for 10.0.0.7 was made by n1 at {} and not used yet; it is good until {}: `orvanel "
                        "cluster bundle --cancel 10.0.0.7` takes it back",
                        bundleTime(m.Joins[0].Made), bundleTime(m.Joins[0].Expires)));
  // The second path was claimed before reserve refused, so its absence shows that claimedOut
  // cleaned up.
  EXPECT_FALSE(std::filesystem::exists(second));

  // A run stopped between the reservation and the write (its output closed,
  // killed) left the claimed file empty: the refusal says so, and the way out.
  ASSERT_TRUE(fsutil::WriteAtomic(outPath, "", 0600));
  // The first file is now empty, which reserve takes for a run that stopped part way, hence a
  // different message for the same reservation.
  again = make({.Out = second, .For = "10.0.0.7"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            fmt::format("a bundle for 10.0.0.7 was begun by n1 at {}, but its file {} was never written (the run was "
                        "stopped part way); the reservation holds until {}: `orvanel cluster bundle --cancel "
                        "10.0.0.7` takes it back",
                        bundleTime(m.Joins[0].Made), outPath, bundleTime(m.Joins[0].Expires)));
}

// A write that fails after the place was reserved takes the reservation
// back: no join stays in the store, this host's copy or ClickHouse's users
// that looks made, the claimed file goes, and the next run for the address
// is not refused.
TEST_F(Bundles, AFailedWriteTakesTheReservationBack) {
  const std::string outPath = dir / "b.json";
  auto b = make({.Out = outPath,
                 .For = "10.0.0.7",
                 .BeforeWrite = [&] {
                   // Runs after the reservation. The claimed file gives way to a directory that is
                   // not empty, which a rename of a file cannot replace, so the write fails for
                   // root as well.
                   std::filesystem::remove(outPath);
                   std::filesystem::create_directories(outPath + "/in-the-way");
                 }});
  ASSERT_FALSE(b);
  // Only the end is compared, because the front is the write's own error text.
  EXPECT_TRUE(b.error().message().ends_with("; the reservation for 10.0.0.7 was taken back")) << b.error().message();
  // The store first, then this host's copy, then ClickHouse's users: unreserve has to clear all
  // three.
  EXPECT_TRUE(stored().Joins.empty());
  EXPECT_EQ(read(p.ClusterFile()).find("10.0.0.7"), std::string::npos);
  EXPECT_EQ(read(p.ClickHouseUsers()).find("10.0.0.7"), std::string::npos);
  // The directory is still there because its inode is not the claimed file's. It must go before
  // the next run, whose exclusive create would refuse the path.
  std::filesystem::remove_all(outPath);
  auto again = make({.Out = outPath, .For = "10.0.0.7"});
  ASSERT_TRUE(again) << again.error().message();
  // 2 again and not 3: the number of a reservation taken back is free for the next one.
  EXPECT_EQ(again->KeeperID, 2);
}

TEST_F(Bundles, RefusalsComeBeforeAnyChange) {
  // Stands for a file of the user's own at the output path; its content is checked after all the
  // cases.
  install::testing::Write(dir / "there.json", "mine");
  // Each case pairs the options with the whole message expected. The cases share one root, which
  // works only because a refusal leaves it as it was.
  struct Case {
    ClusterBundleOptions o;
    std::string want;
  } cases[] = {
      {{.For = "127.0.0.1"}, R"(--for "127.0.0.1" is not the new host's private address; the bundle is made for one host, which joins from it)"},
      {{.For = "::1"}, R"(--for "::1" is not the new host's private address; the bundle is made for one host, which joins from it)"},
      {{.For = "0.0.0.0"}, R"(--for "0.0.0.0" is not the new host's private address; the bundle is made for one host, which joins from it)"},
      {{.For = "10.0.0.5:22"}, R"(--for "10.0.0.5:22" is not the new host's private address; the bundle is made for one host, which joins from it)"},
      {{.For = " node2.example "}, R"(--for " node2.example " is not the new host's private address; the bundle is made for one host, which joins from it)"},
      {{.For = "10.0.0.5"}, "10.0.0.5 is already node n1's address"},
      {{.For = "10.0.0.7", .Shard = 1, .NewShard = true},
       "--new-shard opens the next shard and --shard names one that exists; give one of them"},
      {{.For = "10.0.0.7", .Shard = 1, .Ingest = true},
       "an ingest node holds no events, so it takes no shard; --ingest goes without --shard and --new-shard"},
      {{.For = "10.0.0.7", .NewShard = true, .Ingest = true},
       "an ingest node holds no events, so it takes no shard; --ingest goes without --shard and --new-shard"},
      {{.For = "10.0.0.7", .Shard = -1}, "--shard -1: a shard is numbered from 1"},
      {{.Out = dir / "there.json", .For = "10.0.0.7"},
       dir / "there.json" + " exists; a bundle is written once (delete it, or name another file)"},
      {{.For = "10.0.0.7", .Shard = 2}, "the cluster has no shard 2 (shards: 1); `--new-shard` opens the next one"},
  };
  // The host's copy byte for byte, to compare once all refusals have run.
  const std::string before = read(p.ClusterFile());
  for (auto& c : cases) {
    auto b = make(c.o);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().message(), c.want);
    // Telling above all for the last case, shard 2, which fails in reserve after b.json was
    // claimed; the cases before it stop at or before the claim.
    EXPECT_FALSE(std::filesystem::exists(dir / "b.json")) << c.want;
  }
  // A refused claim must neither truncate the existing file nor delete it on the way out.
  EXPECT_EQ(read(dir / "there.json"), "mine");
  EXPECT_TRUE(stored().Joins.empty());
  EXPECT_EQ(read(p.ClusterFile()), before);

  // Called directly, since make would fill in an output path.
  auto noOut = ClusterBundle(base::Context::Background(), p, sys, {.For = "10.0.0.7"});
  EXPECT_EQ(noOut.error().message(), "--out names the file to write");

  // A failure after the output was claimed takes the empty file away again.
  std::filesystem::remove(p.CAKey());
  // The CA key is the last file readSecrets reads, so everything before it, the claim included,
  // has already succeeded.
  auto noKey = make({.For = "10.0.0.7"});
  ASSERT_FALSE(noKey);
  EXPECT_TRUE(noKey.error().message().starts_with("CA key: ")) << noKey.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "b.json"));

  // The same cluster seen from an ingest node: i1 is added to the membership and named as this
  // host.
  form(R"(,{"name":"i1","addr":"10.0.0.9","roles":["ingest","engine"],"added":"2026-03-02T09:00:00Z"})", "", "i1");
  // The role is checked before the secrets are read, so the CA key removed above does not change
  // the message.
  auto onIngest = make({.For = "10.0.0.7"});
  EXPECT_EQ(onIngest.error().message(), "a bundle is made on a data node; i1 is not one");

  // Without the cluster file LoadCluster returns nothing, which means a host outside any cluster
  // and gets its own message.
  std::filesystem::remove(p.ClusterFile());
  auto alone = make({.For = "10.0.0.7"});
  EXPECT_EQ(alone.error().message(),
            "this host is not in a cluster; `orvanel cluster init --addr IP` makes it the first node");
}

// The bundle's Keeper id and shard come from the membership, which a change
// under way is about to make untrue: the reservation refuses beside its
// record, naming it, and nothing is written.
TEST_F(Bundles, TheReservationRefusesBesideAChangeRecord) {
  // Writes to the store behind this host's back, so the change is known only to the membership
  // that reserve reads.
  auto files = state::OpenFiles(p.EngineData());
  ASSERT_TRUE(files);
  cluster::Membership m = stored();
  m.Change = cluster::ChangeRecord{.Action = "remove", .Target = "n1", .By = "n1", .Actor = "cli:root",
                                   .Started = absl::Now(), .Renewed = absl::Now()};
  ASSERT_TRUE((*files)->Write(cluster::kMembershipDocument, *m.Encode(), "*"));
  // The stored text, not the parsed membership, so that even a rewrite with the same content in
  // another form would show.
  const std::string before = (*files)->Read(cluster::kMembershipDocument)->data;
  auto b = make({.For = "10.0.0.7"});
  ASSERT_FALSE(b);
  // The error's kind is compared as well as its text, since callers can tell this refusal from
  // others by kErrChangeRefused.
  EXPECT_TRUE(base::Is(b.error(), kErrChangeRefused)) << b.error().message();
  // rfind with position 0 tests for a prefix; the time that follows it changes with each run.
  EXPECT_EQ(b.error().message().rfind("refused: `orvanel cluster remove n1` runs since ", 0), 0u)
      << b.error().message();
  EXPECT_NE(b.error().message().find("; nothing was changed"), std::string::npos) << b.error().message();
  EXPECT_EQ((*files)->Read(cluster::kMembershipDocument)->data, before);
  // The claim came before the refusal, so the empty file has to be gone again.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.json"));

  // Another node's join under way: its reservation keeps its Keeper id.
  m.Change = cluster::ChangeRecord{.Action = "join", .Target = "n7", .Addr = "10.0.0.8", .By = "n7",
                                   .Started = absl::Now()};
  ASSERT_TRUE((*files)->Write(cluster::kMembershipDocument, *m.Encode(), "*"));
  auto beside = make({.For = "10.0.0.7"});
  // A join is the one action for which reserve skips JoinRefusal, so this bundle is made while n7
  // is still joining.
  ASSERT_TRUE(beside) << beside.error().message();
}

TEST_F(Bundles, ANewShardIsOneAboveEveryShardInUseOrReserved) {
  // Every source of numbers at once: data nodes in shards 1 and 2, a witness with Keeper id 3 and
  // no shard, a reservation with Keeper id 4 and shard 3, and an ingest reservation that has
  // neither. The joins expire a day from now, so they are still in force.
  form(R"(,{"name":"n2","addr":"10.0.0.6","roles":["data","engine"],"keeper_id":2,"shard":2,"added":"2026-03-01T09:00:00Z"},
         {"name":"w1","addr":"10.0.0.8","roles":["witness"],"keeper_id":3,"added":"2026-03-01T09:00:00Z"})",
       fmt::format(R"(,"joins":[{{"hash":"{}","addr":"10.0.0.20","keeper_id":4,"shard":3,"node":"n2","made":"{}","expires":"{}"}},
         {{"hash":"{}","addr":"10.0.0.21","keeper_id":0,"ingest":true,"node":"n2","made":"{}","expires":"{}"}}])",
                   std::string(64, 'a'), base::FormatRFC3339(absl::Now()),
                   base::FormatRFC3339(absl::Now() + absl::Hours(24)), std::string(64, 'b'),
                   base::FormatRFC3339(absl::Now()), base::FormatRFC3339(absl::Now() + absl::Hours(24))));
  auto b = make({.For = "10.0.0.7", .NewShard = true});
  ASSERT_TRUE(b) << b.error().message();
  // Nodes bring the next number to 3 and the reservation for shard 3 raises it to 4; the witness
  // and the ingest join change nothing.
  EXPECT_EQ(b->Shard, 4);
  // Ids 1 to 3 belong to nodes and 4 to a reservation, so 5 is the first one free above them.
  EXPECT_EQ(b->KeeperID, 5);
  EXPECT_NE(out.str().find("Keeper id 5 and shard 4, a new one, reserved for 10.0.0.7"), std::string::npos);
  EXPECT_NE(out.str().find("which opens shard 4; `cluster join` refuses it"), std::string::npos);

  // Needs its own output, as b.json was written above. Shard 2 is accepted because n2 is a data
  // node in it.
  auto replica = make({.Out = dir / "r.json", .For = "10.0.0.30", .Shard = 2});
  ASSERT_TRUE(replica) << replica.error().message();
  EXPECT_EQ(replica->Shard, 2);
  // The bundle just made holds 5 without having been used, so the next one gets 6.
  EXPECT_EQ(replica->KeeperID, 6);
}

TEST_F(Bundles, AnIngestBundleTakesNoShardAndNoKeeper) {
  // A longer spelling of the same IPv6 address; what is stored and returned is the short form.
  auto b = make({.For = "fd00::0:7", .Ingest = true});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Addr, "fd00::7");
  const std::string text = read(dir / "b.json");
  // The zeros are written out and not left off, and the ingest key follows them.
  EXPECT_NE(text.find("\"keeper_id\": 0,\n  \"shard\": 0,\n  \"ingest\": true,"), std::string::npos) << text;
  EXPECT_NE(out.str().find("a place as an ingest node reserved for fd00::7"), std::string::npos);
}

TEST_F(Bundles, ConcurrentMakersNeverShareAKeeperIdAndOneOutputIsWrittenOnce) {
  // Sized before the threads start, so each writes its own element and nothing reallocates. The
  // error is a placeholder that fails the checks if a run never stored its result.
  std::vector<base::Result<cluster::Bundle>> got(5, base::Fail("not run"));
  // One log and one Sys per thread, so the runs meet in the store and the files but not in a
  // shared stream.
  std::vector<std::unique_ptr<install::Log>> logs;
  std::vector<std::unique_ptr<install::Sys>> syss;
  for (int i = 0; i < 5; ++i) {
    logs.push_back(std::make_unique<install::Log>());
    syss.push_back(std::make_unique<install::Sys>(logs.back().get(), true));
  }
  {
    // The inner block ends the jthreads' lives, and their destructors join; got must not be read
    // before that.
    std::vector<std::jthread> runs;
    for (int i = 0; i < 5; ++i) {
      runs.emplace_back([&, i] {
        got[i] = make({.Out = dir / fmt::format("b{}.json", i), .For = fmt::format("10.0.1.{}", i)}, syss[i].get());
      });
    }
  }
  std::set<int64_t> ids;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    ids.insert(g->KeeperID);
  }
  // Each reservation is one successful write, so counting those alone a maker can lose to the
  // other four at most and gets through by its fifth try, within the six allowed.
  EXPECT_EQ(ids.size(), 5u);
  // Distinct ids would not be enough: a write over another's would still lose a join, and that
  // shows here.
  EXPECT_EQ(stored().Joins.size(), 5u);

  // Two runs to one file: one bundle, one refusal.
  std::vector<base::Result<cluster::Bundle>> same(2, base::Fail("not run"));
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&, i] {
        // Different addresses, so the only thing the two runs can clash over is the output file.
        same[i] = make({.Out = dir / "one.json", .For = fmt::format("10.0.2.{}", i)}, syss[i].get());
      });
    }
  }
  int made = 0;
  for (auto& s : same) {
    if (s) {
      ++made;
      // The file must hold the winner's token; the loser may not have written over it.
      EXPECT_EQ(bundleTokenHash(dir / "one.json"), cluster::hashToken(s->Token));
    } else {
      // The loser stops at the exclusive create, before it reserves anything.
      EXPECT_EQ(s.error().message(), dir / "one.json" + " exists; a bundle is written once (delete it, or name another file)");
    }
  }
  EXPECT_EQ(made, 1);
}

TEST_F(Bundles, OutsideARehearsalEveryRunIsAudited) {
  install::Log quiet;
  // Not a rehearsal, so the audit is written. The address is refused early, before a client would
  // be looked up or the store opened.
  install::Sys real{&quiet, false};
  auto b = make({.For = "127.0.0.1", .Actor = "cli:root"}, &real);
  ASSERT_FALSE(b);
  std::string audit = read(p.AuditFile());
  EXPECT_NE(audit.find(R"("event":"cluster.bundle")"), std::string::npos) << audit;
  // The quotes inside the message are escaped because the audit holds JSON.
  EXPECT_NE(audit.find(R"("actor":"cli:root","via":"cli","ok":false,"error":"--for \"127.0.0.1\" is not)"),
            std::string::npos)
      << audit;
  // Zero because the run failed before makeBundle filled in the bundle that the audit reads its
  // ids from.
  EXPECT_NE(audit.find(R"("keeper_id":0)"), std::string::npos) << audit;
  // The path as given in the options, recorded although the file was never created.
  EXPECT_NE(audit.find(R"("out":")" + dir / "b.json"), std::string::npos) << audit;
}

// The same race on the shared ClickHouse store, whose conditional writes
// every node's maker goes through.
class BundlesIT : public Bundles {
 protected:
  void SetUp() override {
    // The base prepares the secrets, the CA and this host's copy; the lines below move only the
    // store to ClickHouse.
    Bundles::SetUp();
    client = testutil::StandIn();
    // Leaves store null; TearDown still runs after a skip and tests for that.
    if (!client) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    // Replaces the files setting, so the runs under test open the shared store and not the one
    // form wrote to.
    install::testing::Write(p.EngineEnv(), "ORVANEL_STORE=clickhouse\n");
    auto s = state::OpenClickHouse(base::Context::Background(), *client, state::kMetaDatabase, state::ClickHouseOptions{});
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    // The same text as in this host's cluster file, so the cluster ids match and reserve does not
    // refuse.
    ASSERT_TRUE(store->Write(cluster::kMembershipDocument, doc(), "*"));
  }
  void TearDown() override {
    // Null when SetUp skipped or failed early. Otherwise the document is removed, since this store
    // outlives the test's directory.
    if (!store) return;
    (void)store->Remove(cluster::kMembershipDocument);
    (void)store->Close();
  }
  std::optional<ch::Client> client;
  std::unique_ptr<state::Store> store;
};

// The race of the files store test again, this time decided by ClickHouse's conditional writes.
TEST_F(BundlesIT, ConcurrentMakersOnTheSharedStoreNeverShareAKeeperId) {
  constexpr int kMakers = 5;
  std::vector<base::Result<cluster::Bundle>> got(kMakers, base::Fail("not run"));
  std::vector<std::unique_ptr<install::Log>> logs;
  std::vector<std::unique_ptr<install::Sys>> syss;
  for (int i = 0; i < kMakers; ++i) {
    logs.push_back(std::make_unique<install::Log>());
    syss.push_back(std::make_unique<install::Sys>(logs.back().get(), true));
  }
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kMakers; ++i) {
      runs.emplace_back([&, i] {
        // The client must be passed in: these runs are rehearsals, which look up none, and this
        // store cannot be opened without one.
        got[i] = make({.Out = dir / fmt::format("b{}.json", i), .For = fmt::format("10.0.3.{}", i), .Client = client},
                      syss[i].get());
      });
    }
  }
  std::set<int64_t> ids;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    ids.insert(g->KeeperID);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMakers));
  // A store of its own: the fixture's may answer from the view it polled.
  auto fresh = state::OpenClickHouse(base::Context::Background(), *client, state::kMetaDatabase,
                                     state::ClickHouseOptions{});
  ASSERT_TRUE(fresh);
  auto d = (*fresh)->Read(cluster::kMembershipDocument);
  (void)(*fresh)->Close();
  ASSERT_TRUE(d);
  auto m = cluster::Parse(d->data);
  ASSERT_TRUE(m);
  // All five joins are in the final document, so no maker's write replaced another's.
  EXPECT_EQ(m->Joins.size(), static_cast<size_t>(kMakers));
}

TEST(ShardList, JoinsTheNumbers) {
  EXPECT_EQ(shardList({}), "");
  EXPECT_EQ(shardList({1}), "1");
  EXPECT_EQ(shardList({1, 2, 4}), "1, 2, 4");
  // Midnight of that day plus nine hours; seconds are not printed.
  EXPECT_EQ(bundleTime(absl::FromUnixSeconds(1772787600)), "2026-03-06 09:00 UTC");
}

// The sweep: records of bundles written "here", against a membership.
class Sweep : public ::testing::Test {
 protected:
  cluster::Membership m;
  void SetUp() override {
    auto parsed = cluster::Parse(absl::StrReplaceAll(
        kMembership, {{"@SECRET@", "enc:v1:x"},
                      {"@MORE@",
                       R"(,{"name":"n2","addr":"10.0.0.6","roles":["data","engine"],"keeper_id":2,"shard":1,"added":"2026-03-01T09:00:00Z"})"},
                      {"@JOINS@", ""}}));
    ASSERT_TRUE(parsed) << parsed.error().message();
    m = *parsed;
  }
  // A bundle file with token and its record, made now - age and good for a day.
  bundleRecord bundle(const std::string& name, const std::string& addr, const std::string& token,
                      absl::Duration age = absl::ZeroDuration()) {
    std::string file = dir / name;
    // Just the fields the sweep needs to recognise the file: the token, whose hash must match the
    // record, and the address.
    install::testing::Write(file, fmt::format(R"({{"_note":"x","token":"{}","addr":"{}"}})", token, addr) + "\n");
    // An age of 25 hours puts the expiry one hour before now, so the bundle is expired; the
    // default age leaves it a full day.
    bundleRecord r{.File = file, .Hash = cluster::hashToken(token), .Addr = addr, .Made = now - age,
                   .Expires = now - age + absl::Hours(24)};
    EXPECT_TRUE(recordBundle(dir.path(), sys, r));
    return r;
  }
  std::string read(const std::string& path) { return fsutil::ReadFile(path).value_or("(missing)"); }
  // Addresses of the bundles still recorded, in the order the records are read.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto r = readBundleRecords(dir.path());
    for (const auto& x : *r) out.push_back(x.Addr);
    return out;
  }

  testutil::TempDir dir{"sweep"};
  // Taken once per test, so ages, expiries and the sweep's own time are measured from the same
  // moment.
  absl::Time now = absl::Now();
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
};

// Goes through bundleDone's answers without touching a file: an empty string means still waiting,
// otherwise it is the reason for deleting.
TEST_F(Sweep, WhenABundleIsDoneWith) {
  bundleRecord r{.Hash = "h", .Addr = "10.0.0.7", .Made = now, .Expires = now + absl::Hours(1)};
  EXPECT_EQ(bundleDone(now, m, r), "");
  EXPECT_EQ(bundleDone(now + absl::Hours(1), m, r), "");  // at the expiry exactly
  // One nanosecond past the expiry is enough, so the comparison is strict.
  EXPECT_EQ(bundleDone(now + absl::Hours(1) + absl::Nanoseconds(1), m, r), "expired");
  cluster::Membership c = m;
  // Cancelling is matched by the token's hash; the membership otherwise stays the same.
  c.Cancelled.push_back({"h", now + absl::Hours(1)});
  EXPECT_EQ(bundleDone(now, c, r), "cancelled");
  cluster::Membership used = m;
  // Copies n2 and then gives the copy a name and address of its own, so the bundle's address now
  // belongs to a node.
  used.Nodes.push_back(used.Nodes[1]);
  used.Nodes.back().Name = "n3";
  used.Nodes.back().Addr = "10.0.0.7";
  EXPECT_EQ(bundleDone(now, used, r), "used");
  // Held by a node while another bundle for it waits: not used, only expired.
  used.Joins.push_back({.Hash = "other", .Addr = "10.0.0.7"});
  EXPECT_EQ(bundleDone(now, used, r), "");
  EXPECT_EQ(bundleDone(now + absl::Hours(2), used, r), "expired");
}

// One bundle for each way a record can end, swept in a single pass, so that a mistake with one
// file would show in the list of lines or in what is left.
TEST_F(Sweep, DeletesOnlyTheFilesStillHoldingTheirTokens) {
  cluster::Membership mm = m;
  mm.Nodes.push_back(mm.Nodes[1]);
  mm.Nodes.back().Name = "n3";
  mm.Nodes.back().Addr = "10.0.0.7";
  // Tokens are runs of one digit, a different one per bundle, which gives each its own hash and
  // record.
  auto used = bundle("used.json", "10.0.0.7", std::string(48, '1'));
  auto old = bundle("old.json", "10.0.0.8", std::string(48, '2'), absl::Hours(25));
  auto cancelled = bundle("cancelled.json", "10.0.0.9", std::string(48, '3'));
  // Only the hash joins the list; the bundle is neither used nor expired, so cancelling is the
  // only reason to delete it.
  mm.Cancelled.push_back({cancelled.Hash, cancelled.Expires});
  auto waiting = bundle("waiting.json", "10.0.0.10", std::string(48, '4'));
  auto swapped = bundle("swapped.json", "10.0.0.11", std::string(48, '5'), absl::Hours(25));
  // Expired, but the path now holds another token, so the hash no longer matches the record: the
  // file must stay and the record go.
  install::testing::Write(swapped.File, fmt::format(R"({{"token":"{}"}})", std::string(48, '6')));
  // Expired with its file already deleted by hand; the record goes without a line in the report.
  auto gone = bundle("gone.json", "10.0.0.12", std::string(48, '7'), absl::Hours(25));
  std::filesystem::remove(gone.File);
  // A record whose file is a link to a bundle still waiting: the link is not followed.
  auto linked = bundle("linked.json", "10.0.0.13", std::string(48, '8'), absl::Hours(25));
  // Following this link would lead to the waiting bundle, which is still good and must survive.
  std::filesystem::remove(linked.File);
  std::filesystem::create_symlink(waiting.File, linked.File);
  // Entries that are no records.
  install::testing::Write(hostpaths::Paths{dir.path()}.ClusterBundles() + "/notes.json", "{}");
  // Named like a record but not readable as one; the sweep must pass over it without failing.
  install::testing::Write(hostpaths::Paths{dir.path()}.ClusterBundles() + "/" + std::string(64, 'c') + ".json",
                          "{not json");

  auto [lines, st] = SweepBundles(dir.path(), sys, now, mm);
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> want;
  // In the order of the records' names (the token hashes).
  std::vector<std::pair<std::string, std::string>> byHash = {
      {used.Hash, "the bundle " + used.File + " deleted (used, for 10.0.0.7)"},
      {old.Hash, "the bundle " + old.File + " deleted (expired, for 10.0.0.8)"},
      {cancelled.Hash, "the bundle " + cancelled.File + " deleted (cancelled, for 10.0.0.9)"},
      {swapped.Hash, swapped.File + " holds another bundle now; left alone"},
  };
  // Sorts by hash first, which is the order the records are visited in; the hashes are not in the
  // order the bundles were made.
  std::sort(byHash.begin(), byHash.end());
  for (const auto& [h, line] : byHash) want.push_back(line);
  // Comparing the whole joined text also shows that the missing file, the link and the stray
  // entries add no line.
  EXPECT_EQ(absl::StrJoin(lines, "\n"), absl::StrJoin(want, "\n"));
  for (const auto* r : {&used, &old, &cancelled}) EXPECT_FALSE(std::filesystem::exists(r->File)) << r->File;
  EXPECT_TRUE(std::filesystem::exists(swapped.File));
  EXPECT_TRUE(std::filesystem::exists(waiting.File));
  // The link itself is left too, not only the file it points to.
  EXPECT_TRUE(std::filesystem::is_symlink(linked.File));
  EXPECT_EQ(absl::StrJoin(names(), ","), "10.0.0.10");  // only the waiting one is still recorded

  // A second pass finds nothing to do and reports nothing, so the sweep can be repeated freely.
  auto [again, st2] = SweepBundles(dir.path(), sys, now, mm);
  EXPECT_TRUE(st2);
  EXPECT_TRUE(again.empty());
}

TEST_F(Sweep, SoonSweepsInPlaceInARehearsalAndStartsAUnitOutsideOne) {
  auto old = bundle("old.json", "10.0.0.8", std::string(48, '2'), absl::Hours(25));
  auto fresh = bundle("fresh.json", "10.0.0.9", std::string(48, '3'));
  // A rehearsal deletes at once and returns the sweep's own lines instead of starting a unit.
  EXPECT_EQ(absl::StrJoin(sweepBundlesSoon(dir.path(), sys, m), "\n"),
            "the bundle " + old.File + " deleted (expired, for 10.0.0.8)");
  // Only fresh.json is still recorded and it has a day left.
  EXPECT_TRUE(sweepBundlesSoon(dir.path(), sys, m).empty());  // nothing done with: nothing started

  // A fake systemd-run that logs its arguments and fails on request.
  testutil::TempDir bin{"sweep-bin"};
  // Appends its arguments to a log and fails while a file with the suffix .fail lies beside it, so
  // one script serves both halves of the test.
  install::testing::Write(
      bin / "systemd-run",
      "#!/bin/sh\necho \"$@\" >> \"$FAKE_SYSTEMD_RUN_LOG\"\n"
      "if [ -e \"$FAKE_SYSTEMD_RUN_LOG.fail\" ]; then echo 'Failed to connect to bus' >&2; exit 1; fi\n");
  ::chmod((bin / "systemd-run").c_str(), 0755);
  // Kept to be restored, because the environment belongs to the whole process and would reach
  // later tests.
  const std::string oldPath = testutil::Env("PATH");
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  setenv("FAKE_SYSTEMD_RUN_LOG", (bin / "argv.log").c_str(), 1);
  // Outside a rehearsal the sweep is handed to systemd-run, here the script put first in PATH.
  install::Sys real{&log, false};
  auto late = bundle("late.json", "10.0.0.10", std::string(48, '4'), absl::Hours(25));
  auto started = sweepBundlesSoon(dir.path(), real, m);
  // One line for the unit, not one for each bundle.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].starts_with("1 bundle(s) made here done with: deleted by orvanel-bundle-sweep-"))
      << started[0];
  EXPECT_TRUE(std::filesystem::exists(late.File));  // the unit's to delete
  // The unit's name is the last word of the line; taking it from there spares the test from
  // knowing the moment it was made from.
  const std::string unit = started[0].substr(started[0].rfind(' ') + 1);
  // The whole command line: the unit runs the engine found under this same root with the
  // bundle-sweep command.
  EXPECT_EQ(read(bin / "argv.log"), "--unit " + unit + " --collect --quiet -- " + hostpaths::Paths{dir.path()}.Engine() +
                                        " cluster bundle-sweep\n");
  EXPECT_NE(out.str().find("$ systemd-run --unit " + unit), std::string::npos);

  // From here the script exits with 1. The late bundle is still there and still recorded, as the
  // unit was never really started.
  install::testing::Write(bin / "argv.log.fail", "");
  // With no unit to do it, the sweep runs in this process and gives the same line as in a
  // rehearsal, after a warning in the log.
  auto here = sweepBundlesSoon(dir.path(), real, m);
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("FAKE_SYSTEMD_RUN_LOG");
  EXPECT_EQ(absl::StrJoin(here, "\n"), "the bundle " + late.File + " deleted (expired, for 10.0.0.10)");
  EXPECT_NE(out.str().find("warning: systemd-run for the bundles' sweep: exit status 1: Failed to connect to bus; "
                           "sweeping here"),
            std::string::npos)
      << out.str();
  // Neither way of sweeping touched the bundle that still has time left.
  EXPECT_TRUE(std::filesystem::exists(fresh.File));
}

TEST_F(Sweep, TheUnitNameIsTheMomentInBase36) {
  EXPECT_EQ(bundleSweepUnit(absl::FromUnixNanos(0)), "orvanel-bundle-sweep-0");
  // 36 * 36 + 35 is 1331 nanoseconds, in base 36 the digits 1, 0 and 35, the last written as z.
  EXPECT_EQ(bundleSweepUnit(absl::FromUnixNanos(36 * 36 + 35)), "orvanel-bundle-sweep-10z");
}

TEST_F(Bundles, TheApplySweepsAfterWritingClusterJSON) {
  auto b = make({.For = "10.0.0.7"});
  ASSERT_TRUE(b) << b.error().message();
  // The host joined: a node at the address, the reservation consumed.
  cluster::Membership m = stored();
  // Built by hand as a finished join leaves it: the new node carries the address, Keeper id 2 and
  // shard 1 that the bundle reserved.
  ASSERT_TRUE(m.Add({.Name = "n2", .Addr = "10.0.0.7", .Roles = {"data", "engine"}, .KeeperID = 2, .Shard = 1,
                     .Added = absl::Now()}));
  // A join still waiting for the address would keep the bundle from counting as used.
  m.Joins.clear();
  auto [report, st] = ApplyMembership(dir.path(), sys, m);
  ASSERT_TRUE(st) << st.error().message();
  const std::string joined = absl::StrJoin(report, ", ");
  // The order shows that the sweep comes after cluster.json is written, so a bundle is deleted
  // only once this host has recorded the node that used it.
  EXPECT_TRUE(joined.ends_with("cluster.json, the bundle " + dir / "b.json" + " deleted (used, for 10.0.0.7)"))
      << joined;
  EXPECT_FALSE(std::filesystem::exists(dir / "b.json"));
}

}  // namespace
}  // namespace orvanel::cluster::host
