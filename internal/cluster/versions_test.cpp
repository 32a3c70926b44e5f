/*
 * Checks the version records and the upgrade round against a file-backed store, comparing the
 * stored JSON text as well as the decoded values. Fixed timestamps stand in for the clock, so
 * refresh and age limits are tested to the second. Races are staged by writing from inside an
 * edit. Two tests need ClickHouse and are skipped without it: one repeats the unknown-key check on
 * the shared table, the other merges Keeper's records over the store's.
 */
#include "internal/cluster/versions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <absl/strings/str_split.h>

#include "internal/base/text.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster {
namespace {

// The text must be valid RFC 3339, as the result is dereferenced without a check.
base::Time versionAt(std::string_view s) { return *base::ParseRFC3339(s); }

class Versions : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"versions"};
  // Opened from dir_.path(), so it has to stay declared after dir_: members are initialized in
  // declaration order and destroyed in reverse, which closes the store before the directory object
  // goes.
  std::unique_ptr<state::Files> store_ = std::move(*state::OpenFiles(dir_.path()));
};

// ClickHouse and the roles are fixed, so two records differ only in what the test passes, and an
// unchanged report is one with a new seen alone.
NodeVersions versionRec(std::string node, std::string engine, std::string_view seen, std::string via = "engine") {
  return {.Node = node, .Engine = engine, .ClickHouse = "26.5.1", .Roles = {"data", "engine"}, .Seen = versionAt(seen),
          .Via = via};
}

// The steps share one document and depend on their order, as each is compared with the last record
// written, not the last one offered. The first is written at 10:00:00, so 10:04:59 is 299 seconds
// on and skipped, while 10:05:00 reaches the full 300 and is written.
TEST_F(Versions, UnchangedRecordsAreRewrittenEveryFiveMinutesAndChangesAtOnce) {
  struct Step {
    std::string what;
    NodeVersions r;
    bool written;
  } steps[] = {
      {"first", versionRec("n1", "1.9.0", "2026-03-01T10:00:00Z"), true},
      {"a minute later, unchanged", versionRec("n1", "1.9.0", "2026-03-01T10:01:00Z"), false},
      {"4m59s after", versionRec("n1", "1.9.0", "2026-03-01T10:04:59Z"), false},
      {"5 minutes after", versionRec("n1", "1.9.0", "2026-03-01T10:05:00Z"), true},
      {"only via differs", versionRec("n1", "1.9.0", "2026-03-01T10:06:00Z", "upgrade"), true},
      {"engine again", versionRec("n1", "1.9.0", "2026-03-01T10:07:00Z"), true},
      {"a new ClickHouse", [] { auto r = versionRec("n1", "1.9.0", "2026-03-01T10:08:00Z"); r.ClickHouse = "26.6"; return r; }(),
       true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto w = WriteNodeVersions(*store_, s.r);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, s.written);
  }
  // The last step's record is stored in the key order of the JSON declaration. The vector and TLS
  // keys are absent because their fields are empty.
  auto doc = store_->Read("cluster/nodes/n1.json");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->data,
            R"({"node":"n1","engine":"1.9.0","clickhouse":"26.6","roles":["data","engine"],"seen":"2026-03-01T10:08:00Z","via":"engine"})");
  auto nameless = WriteNodeVersions(*store_, NodeVersions{});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "a node record needs a name");
}

TEST_F(Versions, ReadersSkipWhatTheyCannotUse) {
  ASSERT_TRUE(WriteNodeVersions(*store_, versionRec("n1", "1.9.0", "2026-03-01T10:00:00Z")));
  // Two ways to be unusable: text that is not JSON, and a valid record that names no node. Neither
  // may fail the read or appear in the map, which leaves n1 and n2.
  ASSERT_TRUE(store_->Write("cluster/nodes/broken.json", "{not json", ""));
  ASSERT_TRUE(store_->Write("cluster/nodes/anon.json", R"({"engine":"1.0"})", ""));
  // Two documents naming n2: the later name wins.
  ASSERT_TRUE(store_->Write("cluster/nodes/a.json", R"({"node":"n2","engine":"1.7.0"})", ""));
  ASSERT_TRUE(store_->Write("cluster/nodes/b.json", R"({"node":"n2","engine":"1.8.0"})", ""));
  auto m = ReadNodeVersions(*store_);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("n2").Engine, "1.8.0");
  // Without a client the store's records alone.
  EXPECT_EQ(ClusterVersions(base::Context::Background(), nullptr, *store_).size(), 2u);
}

Membership versionMembers(std::vector<std::string> names) {
  Membership m;
  for (auto& n : names) m.Nodes.push_back(Node{.Name = n, .Roles = {"data", "engine"}});
  return m;
}

TEST(EngineVersions, GroupsMembersByVersion) {
  // Compares part by part as numbers and expects digits between the dots, since std::stoi throws
  // on anything else.
  auto numeric = [](std::string_view a, std::string_view b) {
    auto parts = [](std::string_view v) {
      std::vector<int> out;
      for (auto p : absl::StrSplit(std::string(v), '.')) out.push_back(std::stoi(std::string(p)));
      return out;
    };
    return parts(a) < parts(b);
  };
  // "gone" has a record but is no member, so it must not show. "w" is a member without a record
  // and "e" has one with an empty engine; both end up under "no record", in membership order.
  std::map<std::string, NodeVersions> records = {
      {"a", {.Node = "a", .Engine = "1.9.0"}},  {"b", {.Node = "b", .Engine = "1.8.2"}},
      {"c", {.Node = "c", .Engine = "1.9.0"}},  {"gone", {.Node = "gone", .Engine = "1.1.0"}},
      {"e", {.Node = "e", .Engine = ""}},
  };
  EXPECT_EQ(EngineVersions(records, numeric, versionMembers({"a", "b", "c", "w", "e"})),
            "1.8.2: b; 1.9.0: a, c; no record: w, e");
  std::map<std::string, NodeVersions> text_order = {{"a", {.Node = "a", .Engine = "1.9.0"}},
                                                    {"b", {.Node = "b", .Engine = "1.10.0"}}};
  // Without an order the versions sort as text, where 1.10.0 comes before 1.9.0 because '1' is
  // less than '9'.
  EXPECT_EQ(EngineVersions(text_order, nullptr, versionMembers({"a", "b"})), "1.10.0: b; 1.9.0: a");
  EXPECT_EQ(EngineVersions(records, nullptr, Membership{}), "");
}

TEST(UnconfirmedRecords, OldRecordsAndUnconfirmedUpgrades) {
  base::Time now = versionAt("2026-03-01T12:00:00Z");
  Local local;
  local.This = "self";
  local.Nodes = {Node{.Name = "self", .Roles = {"data", "engine"}}, Node{.Name = "old", .Roles = {"data"}},
                 Node{.Name = "fresh", .Roles = {"data", "engine"}}, Node{.Name = "up", .Roles = {"data", "engine"}},
                 Node{.Name = "up-data", .Roles = {"data"}}};
  // One record for each branch. "self" is an hour old but skipped as the caller. "old" is 16m20s
  // old, past the 15 minutes, and rounds to 16m0s. "fresh" is within the limit at 14 minutes. "up"
  // was written by an upgrade 61 seconds ago and has an engine that should have confirmed it;
  // "up-data" differs only in lacking the engine role, so it is not reported.
  std::map<std::string, NodeVersions> records = {
      {"self", {.Node = "self", .Engine = "1.9.0", .Seen = now - absl::Hours(1)}},
      {"old", {.Node = "old", .Engine = "1.8.0", .Seen = now - absl::Minutes(16) - absl::Seconds(20)}},
      {"fresh", {.Node = "fresh", .Engine = "1.9.0", .Seen = now - absl::Minutes(14), .Via = "engine"}},
      {"up", {.Node = "up", .Engine = "1.9.0", .Seen = now - absl::Seconds(61), .Via = "upgrade"}},
      {"up-data", {.Node = "up-data", .Engine = "1.9.0", .Seen = now - absl::Seconds(61), .Via = "upgrade"}},
  };
  EXPECT_EQ(unconfirmedRecords(records, "self", now, local),
            (std::vector<std::string>{
                "old's record (1.8.0) is 16m0s old",
                "up's record (1.9.0) was written by its upgrade or rollback 1m1s ago, and its engine has not "
                "reported since"}));
}

TEST_F(Versions, TheUpgradeRound) {
  auto none = ReadUpgradeRound(*store_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  bool called = false;
  // With no round stored the update fails before the edit runs, so an edit cannot create a round
  // by accident.
  auto missing = UpdateUpgradeRound(*store_, [&](UpgradeRound&) { called = true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no upgrade round is recorded");
  EXPECT_FALSE(called);

  UpgradeRound r{.Target = "1.9.0", .StartedBy = "n1", .Started = versionAt("2026-03-01T10:00:00Z")};
  auto v = WriteUpgradeRound(*store_, "", r);
  ASSERT_TRUE(v);
  EXPECT_FALSE(WriteUpgradeRound(*store_, "", r));  // a second new round loses
  ASSERT_TRUE(UpdateUpgradeRound(*store_, [&](UpgradeRound& round) {
    round.Nodes.push_back({.Node = "n2", .From = "1.8.0", .At = versionAt("2026-03-01T10:10:00Z")});
    round.SetBackup(2, "n2", "orvanel-x", versionAt("2026-03-01T10:05:00Z"));
  }));
  std::string version;
  auto back = ReadUpgradeRound(*store_, &version);
  ASSERT_TRUE(back && *back);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ((*back)->Nodes.size(), 1u);
  ASSERT_TRUE((*back)->Backup(2));
  EXPECT_EQ((*back)->Backup(2)->Name, "orvanel-x");
  EXPECT_FALSE((*back)->Backup(1));
  EXPECT_EQ(store_->Read("cluster/upgrade.json")->data,
            R"({"target":"1.9.0","started_by":"n1","started":"2026-03-01T10:00:00Z","nodes":[{"node":"n2","from":"1.8.0","at":"2026-03-01T10:10:00Z"}],"backups":{"2":{"node":"n2","name":"orvanel-x","at":"2026-03-01T10:05:00Z"}}})");

  // An edit that loses its race to another writer is tried again.
  int tries = 0;
  // On the first try the edit itself writes the round, so the version the outer update read is out
  // of date and its write is refused. The second try reads the round again and finds From already
  // set, which is why both From and the new Target are in the final document.
  ASSERT_TRUE(UpdateUpgradeRound(*store_, [&](UpgradeRound& round) {
    if (++tries == 1) {
      std::string v2;
      auto cur = ReadUpgradeRound(*store_, &v2);
      (*cur)->From = "1.8.0";
      ASSERT_TRUE(WriteUpgradeRound(*store_, v2, **cur));
    }
    round.Target = "1.9.1";
  }));
  EXPECT_EQ(tries, 2);
  auto last = ReadUpgradeRound(*store_);
  EXPECT_EQ((*last)->Target, "1.9.1");
  EXPECT_EQ((*last)->From, "1.8.0");

  // The "*" stands in place of a version and lets this write replace the round whatever its
  // current one. The broken text must then give an error that starts with the document's name,
  // with the version still filled in.
  ASSERT_TRUE(store_->Write("cluster/upgrade.json", "{", "*"));
  std::string bad_version;
  auto bad = ReadUpgradeRound(*store_, &bad_version);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cluster/upgrade.json: ")) << bad.error().message();
  EXPECT_FALSE(bad_version.empty());
}


// A newer engine's members survive an older one's read-modify-write; a known
// key the writer empties still goes.
void keepsUnknownKeys(state::Store& store) {
  ASSERT_TRUE(store.Write(
      "cluster/upgrade.json",
      R"({"target":"1.9.0","from":"1.8.0","started_by":"n1","started":"2026-03-01T10:00:00Z","x":1,"phase":{"step":2}})",
      ""));
  // Clearing From must remove "from" from the document, while "x" and "phase", which UpgradeRound
  // does not declare, stay and follow the known keys.
  ASSERT_TRUE(UpdateUpgradeRound(store, [](UpgradeRound& round) {
    round.From.clear();
    round.Nodes.push_back({.Node = "n2", .From = "1.8.0", .At = versionAt("2026-03-01T10:10:00Z")});
  }));
  EXPECT_EQ(store.Read("cluster/upgrade.json")->data,
            R"({"target":"1.9.0","started_by":"n1","started":"2026-03-01T10:00:00Z","nodes":[{"node":"n2","from":"1.8.0","at":"2026-03-01T10:10:00Z"}],"x":1,"phase":{"step":2}})");
  // A rewrite through WriteUpgradeRound keeps them too.
  std::string version;
  auto cur = ReadUpgradeRound(store, &version);
  ASSERT_TRUE(cur && *cur);
  (*cur)->Target = "1.9.1";
  ASSERT_TRUE(WriteUpgradeRound(store, version, **cur));
  EXPECT_EQ(store.Read("cluster/upgrade.json")->data,
            R"({"target":"1.9.1","started_by":"n1","started":"2026-03-01T10:00:00Z","nodes":[{"node":"n2","from":"1.8.0","at":"2026-03-01T10:10:00Z"}],"x":1,"phase":{"step":2}})");

  ASSERT_TRUE(store.Write(
      "cluster/nodes/n1.json",
      R"({"node":"n1","engine":"1.9.0","clickhouse":"26.5.1","vector":"0.40.0","seen":"2026-03-01T10:00:00Z","x":1})",
      ""));
  auto rec = versionRec("n1", "1.9.1", "2026-03-01T10:01:00Z");  // no vector: the known key goes
  auto w = WriteNodeVersions(store, rec);
  ASSERT_TRUE(w) << w.error().message();
  // Only a minute has passed since the stored record, but the engine version differs, so the
  // refresh interval does not hold the write back.
  EXPECT_TRUE(*w);
  EXPECT_EQ(store.Read("cluster/nodes/n1.json")->data,
            R"({"node":"n1","engine":"1.9.1","clickhouse":"26.5.1","roles":["data","engine"],"seen":"2026-03-01T10:01:00Z","via":"engine","x":1})");
}

TEST_F(Versions, RewritesKeepMembersANewerEngineAdded) { keepsUnknownKeys(*store_); }

// Runs the same check on the ClickHouse-backed store, so both stores must give the same JSON text
// after a merge. Each run works in a test database of its own.
TEST(VersionsStoreIT, RewritesKeepMembersANewerEngineAddedOnTheSharedTable) {
  auto c = testutil::StandIn("default");
  if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TestDatabase db("orvanel_versions_");
  auto opened = state::OpenClickHouse(base::Context::Background().WithTimeout(std::chrono::seconds(60)), *c, db.name(),
                                      std::chrono::milliseconds(200));
  ASSERT_TRUE(opened) << opened.error().message();
  keepsUnknownKeys(**opened);
}
}  // namespace
}  // namespace orvanel::cluster

namespace orvanel::cluster {
namespace {

// Keeper's "/orvanel/nodes" as the stand-in's override of system.zookeeper
// gives it.
class VersionsIT : public Versions {};

// Goes through a real client and the two system.zookeeper queries, first with the path missing and
// then with records newer and older than the store's.
TEST_F(VersionsIT, ANewerWitnessRecordInKeeperWins) {
  if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  chstandin::testing::Standin s(chstandin::testing::TempDir("versions-keeper"), {"orvanel:pw"});
  ASSERT_TRUE(s.Start());
  auto client = ch::Client::Open(fmt::format("http://127.0.0.1:{}", s.port()), "")->As("orvanel", "pw");
  auto ctx = base::Context::Background();

  ASSERT_TRUE(WriteNodeVersions(*store_, versionRec("w1", "1.8.0", "2026-03-01T10:00:00Z", "witness-sync")));
  ASSERT_TRUE(WriteNodeVersions(*store_, versionRec("w2", "1.9.0", "2026-03-01T10:00:00Z", "witness-sync")));
  // No "/orvanel/nodes" yet: the store's records, no error.
  ASSERT_EQ(s.SetZooKeeper("('/', 'orvanel', '')"), "");
  // The table now holds "/orvanel" without a "nodes" child, so the count is zero and the second
  // query is not sent. That gives an empty list, and the merge returns the store's records.
  auto none = KeeperNodeRecords(ctx, client);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ClusterVersions(ctx, &client, *store_).at("w1").Engine, "1.8.0");

  // The first row is the child the count query looks for. w1 is an hour newer than in the store
  // and w2 an hour older, so only w1 may change in the merge. "junk" does not decode and "anon"
  // names no node, which leaves two records.
  ASSERT_EQ(s.SetZooKeeper(
                "('/orvanel', 'nodes', ''), "
                R"(('/orvanel/nodes', 'w1', '{"node":"w1","engine":"1.9.0","seen":"2026-03-01T11:00:00Z","via":"witness-sync"}'), )"
                R"(('/orvanel/nodes', 'w2', '{"node":"w2","engine":"1.7.0","seen":"2026-03-01T09:00:00Z"}'), )"
                "('/orvanel/nodes', 'junk', '{'), "
                R"(('/orvanel/nodes', 'anon', '{"engine":"1.0"}'))"),
            "");
  auto keeper = KeeperNodeRecords(ctx, client);
  ASSERT_TRUE(keeper) << keeper.error().message();
  ASSERT_EQ(keeper->size(), 2u);
  auto merged = ClusterVersions(ctx, &client, *store_);
  EXPECT_EQ(merged.at("w1").Engine, "1.9.0");  // newer in Keeper
  EXPECT_EQ(merged.at("w2").Engine, "1.9.0");  // older in Keeper: the store's
}

}  // namespace
}  // namespace orvanel::cluster
