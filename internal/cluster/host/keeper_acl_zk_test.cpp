// The cluster's Keeper identity against a real ZooKeeper that checks ACLs
// (testutil/zookeeper.h), in a network of the test's own: what the
// cluster's keeper-client writes under /orvanel and what the stand-ins
// replicate under /clickhouse admit the identity alone, what an earlier
// release left open is closed, and a session without the identity (or with
// another cluster's) can neither read nor write there; replication and
// the lease through the replicated state store still work with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/cluster/host/keeper_identity.h"
#include "internal/cluster/keeper_session.h"
#include "internal/cluster/lease.h"
#include "internal/cluster/host/keeperclient.h"
#include "internal/cluster/host/witness_sync.h"
#include "internal/cluster/local_file.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/log.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/sys.h"
#include "internal/proc/proc.h"
#include "internal/state/clickhouse.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/zookeeper.h"
#include "internal/testutil/deadline.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::cluster::host {
namespace {

namespace fs = std::filesystem;

TEST(KeeperACLZKLauncher, InItsOwnNetwork) { testutil::RunInOwnNetwork("KeeperACLZK.*"); }

// What a kazoo session with identity (none when empty) gets of each
// operation on each path: "ok", "refused" (NOAUTH) or the error's name.
constexpr char kProbe[] = R"(import sys, logging
logging.disable(50)
from kazoo.client import KazooClient
from kazoo.exceptions import NoAuthError
from kazoo.security import OPEN_ACL_UNSAFE
auth = sys.argv[1]
z = KazooClient('127.0.0.1:9181', auth_data=[('digest', auth)] if auth else None)
z.start(10)
for p in sys.argv[2:]:
    ops = (('get', lambda: z.get(p)), ('ls', lambda: z.get_children(p)), ('set', lambda: z.set(p, b'x')),
           ('create', lambda: z.create(p + '/planted', b'x')), ('delete', lambda: z.delete(p)),
           ('acl', lambda: z.set_acls(p, OPEN_ACL_UNSAFE)))
    for name, op in ops:
        try:
            op()
            r = 'ok'
        except NoAuthError:
            r = 'refused'
        except Exception as e:
            r = type(e).__name__
        print(p, name, r)
z.stop()
)";

// An outsider names its znodes: what a person reads of one escapes what a
// terminal would act on, and no name but a plain one goes into a command
// to paste.
TEST(KeeperStray, AnOutsidersNameIsShownQuotedAndNeverInACommand) {
  struct row {
    std::string path, shown;
    bool in_command;
  };
  for (const auto& r : {row{"/orvanel/h7old/evil", "/orvanel/h7old/evil", true},
                        row{"/orvanel/x\"; rm -rf / #", "\"/orvanel/x\\\"; rm -rf / #\"", false},
                        row{"/clickhouse/\x1b[2Jx", "\"/clickhouse/\\x1b[2Jx\"", false},
                        row{"/orvanel/a b", "\"/orvanel/a b\"", false}}) {
    for (auto why : {KeeperStray::Kind::kForeign, KeeperStray::Kind::kUnreadable}) {
      const std::string text = KeeperStray{r.path, why}.Text();
      EXPECT_TRUE(text.starts_with(r.shown + " carries an ACL that is not the cluster's")) << text;
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_EQ(text.find("-q \"rm '" + r.path + "'\""), r.in_command ? text.find("-q \"rm '") : std::string::npos)
          << text;
      EXPECT_EQ(text.find("rm PATH, the quoted name above written out") != std::string::npos, !r.in_command) << text;
    }
  }
}

class KeeperACLZK : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testutil::InOwnNetwork()) return;
    zk_ = testutil::StartSuiteEnsemble({"127.0.0.1"}, &skip_, &failed_, true);
  }
  static void TearDownTestSuite() {
    delete zk_;
    zk_ = nullptr;
  }
  void SetUp() override {
    if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under KeeperACLZKLauncher";
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    ASSERT_TRUE(zk_->WaitQuorum(std::chrono::seconds(120))) << "the ZooKeeper stopped serving";
    testutil::InstallFakeClickHouse(dir.path());
    fs::create_directories(p.Etc());
  }

  // probe's lines, one per path and operation.
  static std::string python() {
    std::string venv = testutil::Env("ORVANEL_TEST_VENV");
    if (venv.empty()) venv = testutil::Env("HOME") + "/.cache/orvanel-venv/test";
    return venv + "/bin/python";
  }
  std::vector<std::string> probe(const std::string& identity, const std::vector<std::string>& paths) {
    std::vector<std::string> argv{python(), "-c", kProbe, identity};
    argv.insert(argv.end(), paths.begin(), paths.end());
    auto run = proc::Run(ctx, argv);
    EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message());
    std::vector<std::string> out;
    std::istringstream in(run ? run->out : "");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    EXPECT_EQ(out.size(), paths.size() * 6) << (run ? run->out + run->err : "");
    return out;
  }
  // A kazoo script with argv; its output.
  std::string kazoo(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{python(), "-c",
                                  "import sys, logging\nlogging.disable(50)\nfrom kazoo.client import KazooClient\n"
                                  "from kazoo.security import make_digest_acl, ACL, Id, Permissions\n" +
                                      script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::Run(ctx, argv);
    EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message());
    return run ? run->out : "";
  }
  // The tree gone, as the ensemble's super user removes it.
  void clear(const std::string& tree) {
    kazoo("z = KazooClient('127.0.0.1:9181', auth_data=[('digest', sys.argv[1])]); z.start(10)\n"
          "z.delete(sys.argv[2], recursive=True) if z.exists(sys.argv[2]) else None; z.stop()\n",
          {testutil::ZooKeeperEnsemble::kSuperIdentity, tree});
  }
  // Nothing of these paths is open to a session without the identity, nor
  // to one with another cluster's.
  void shut(const std::vector<std::string>& paths) {
    for (const std::string& other : {std::string(), KeeperIdentity("another cluster's secret")}) {
      SCOPED_TRACE("as " + (other.empty() ? std::string("anyone") : other));
      for (const std::string& line : probe(other, paths)) {
        // Deleting a tree's top asks its parent, the open root: a node with
        // children is not deleted whoever asks.
        bool top = line.starts_with("/orvanel delete ") || line.starts_with("/clickhouse delete ") ||
                   line.starts_with("/c/orvanel delete ") || line.starts_with("/c/clickhouse delete ");
        EXPECT_TRUE(line.ends_with(top ? " NotEmptyError" : " refused")) << line;
      }
    }
  }

  const std::string identity = KeeperIdentity("s3cretS3cretS3cretS3cretS3cret12");
  testutil::TempDir dir{"keeperacl"};
  hostpaths::Paths p{dir.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, false};
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::seconds(240));

  static inline testutil::ZooKeeperEnsemble* zk_ = nullptr;
  static inline std::string skip_, failed_;
};

TEST_F(KeeperACLZK, TheClustersZnodesAdmitItsIdentityAlone) {
  ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), identity, ""));
  EXPECT_EQ(localKeeperIdentity(dir.path()), identity);
  EXPECT_EQ(fs::status(keeperClientConfig(dir.path())).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                                         fs::perms::owner_write);
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/orvanel/membership", R"({"id":"c0ffee000030"})"));
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/orvanel/witness/w1/request", R"({"step":"check"})"));
  auto [got, st] = keeperClient(ctx, sys, dir.path(), "127.0.0.1", "get /orvanel/membership");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(base::TrimSpace(got), R"({"id":"c0ffee000030"})");
  // The identity reaches keeper-client through its file, never its argv.
  EXPECT_EQ(out.str().find(identity.substr(8)), std::string::npos) << out.str();

  shut({"/orvanel", "/orvanel/membership", "/orvanel/witness", "/orvanel/witness/w1", "/orvanel/witness/w1/request"});

  // keeper-client without the identity is refused, and says so.
  fs::remove(keeperClientConfig(dir.path()));
  auto [none, refused] = keeperClient(ctx, sys, dir.path(), "127.0.0.1", "get /orvanel/membership");
  ASSERT_FALSE(refused) << none;
  EXPECT_NE(refused.error().message().find("Not authenticated"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/orvanel/membership", "{}"));
}

TEST_F(KeeperACLZK, ReplicatedTablesAdmitTheIdentityAlone) {
  if (!fs::exists(chstandin::testing::LibraryPath())) GTEST_SKIP() << "no " << chstandin::testing::LibraryPath();
  auto node = [&](const std::string& name, const std::string& id) {
    fs::path d = chstandin::testing::TempDir("keeperacl-" + name);
    fs::create_directories(d / "etc");
    std::ofstream(d / "etc/config.xml") << fmt::format(
        "<clickhouse><zookeeper><node><host>127.0.0.1</host><port>9181</port></node>"
        "<session_timeout_ms>4000</session_timeout_ms>{}</zookeeper>"
        "<macros><shard>1</shard><replica>{}</replica></macros>"
        "<default_replica_path>/clickhouse/tables/{{shard}}/{{database}}/{{table}}</default_replica_path>"
        "<default_replica_name>{{replica}}</default_replica_name></clickhouse>\n",
        id.empty() ? "" : "<identity>" + id + "</identity>", name);
    return std::make_unique<chstandin::testing::Standin>(
        d, std::vector<std::string>{"admin:pw"},
        std::vector<std::string>{"--config-file", (d / "etc/config.xml").string(), "--replication", "keeper"});
  };
  auto n1 = node("r1", identity), n2 = node("r2", identity), stranger = node("r3", "");
  ASSERT_TRUE(n1->Start()) << n1->dir();
  ASSERT_TRUE(n2->Start()) << n2->dir();
  ASSERT_TRUE(stranger->Start()) << stranger->dir();
  const std::string create =
      "CREATE TABLE d.t (a UInt64) ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/d/t', '{replica}') "
      "ORDER BY a";
  for (auto* n : {n1.get(), n2.get()}) {
    ASSERT_EQ(n->Query("CREATE DATABASE d").status, 200);
    auto r = n->Query(create);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  auto ins = n1->Query("INSERT INTO d.t VALUES (1), (2), (3)");
  ASSERT_EQ(ins.status, 200) << ins.body;
  auto synced = n2->Query("SYSTEM SYNC REPLICA d.t");
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(n2->Query("SELECT sum(a) FROM d.t").body, "6\n");
  EXPECT_EQ(n1->Query("SELECT name FROM system.zookeeper WHERE path = '/clickhouse/tables/1/d/t/replicas' "
                      "ORDER BY name")
                .body,
            "r1\nr2\n");

  // The lease: a conditional write to the replicated state store on one
  // replica, seen on the other, which does not take it.
  std::vector<std::shared_ptr<state::ClickHouse>> stores;
  for (auto* n : {n1.get(), n2.get()}) {
    for (const auto& stmt : state::StatementsOn("orvanel_meta", true)) {
      auto r = n->Query(stmt);
      ASSERT_EQ(r.status, 200) << stmt << ": " << r.body;
    }
    auto c = ch::Client::Open(fmt::format("http://admin:pw@127.0.0.1:{}", n->port()), "");
    ASSERT_TRUE(c) << c.error().message();
    auto opened = state::OpenClickHouse(ctx, *c, "orvanel_meta", std::chrono::milliseconds(100));
    ASSERT_TRUE(opened) << opened.error().message();
    stores.push_back(std::move(*opened));
  }
  cluster::Lease first({.Store = stores[0], .Node = "r1", .TTL = std::chrono::seconds(60)});
  auto held = first.Try();
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  ASSERT_EQ(n2->Query("SYSTEM SYNC REPLICA orvanel_meta.documents").status, 200);
  cluster::Lease second({.Store = stores[1], .Node = "r2", .TTL = std::chrono::seconds(60)});
  std::string holder;
  for (testutil::Deadline deadline; holder != "r1" && deadline.Before();) {
    auto who = second.Holder();
    if (who) holder = who->Node;
    if (holder != "r1") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(holder, "r1") << "the second replica did not see r1 holding the lease";
  auto taken = second.Try();
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(*taken) << "the other replica holds it";
  for (auto& st : stores) (void)st->Close();

  shut({"/clickhouse", "/clickhouse/tables", "/clickhouse/tables/1/d/t", "/clickhouse/tables/1/d/t/log",
        "/clickhouse/tables/1/orvanel_meta/documents",
        "/clickhouse/tables/1/d/t/replicas", "/clickhouse/tables/1/d/t/replicas/r1",
        "/clickhouse/tables/1/d/t/replicas/r1/log_pointer"});
  // A server without the identity reads nothing there either, nor joins.
  auto read = stranger->Query("SELECT name FROM system.zookeeper WHERE path = '/clickhouse/tables/1/d/t/replicas'");
  EXPECT_NE(read.status, 200) << read.body;
  EXPECT_NE(absl::AsciiStrToLower(read.body).find("not authenticated"), std::string::npos) << read.body;
  ASSERT_EQ(stranger->Query("CREATE DATABASE d").status, 200);
  EXPECT_NE(stranger->Query(create).status, 200);
}

TEST_F(KeeperACLZK, WhatAnEarlierReleaseLeftOpenIsClosedOnce) {
  // Made in the open, as a release without the identity did.
  const std::vector<std::string> open = {"/c/orvanel/membership", "/c/orvanel/witness/w1/request",
                                         "/c/clickhouse/tables/1/d/t/log/log-0000000000"};
  kazoo("z = KazooClient('127.0.0.1:9181'); z.start(10)\n"
        "for p in sys.argv[1:]: z.create(p, b'v', makepath=True)\nz.stop()\n",
        open);
  EXPECT_EQ(probe("", {"/c/orvanel/membership"})[0], "/c/orvanel/membership get ok");

  const std::vector<std::string> trees = {"/c/orvanel", "/c/clickhouse"};
  // Not while a member has not marked its identity: a node of the earlier
  // release keeps its sessions until its own upgrade.
  ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), identity, ""));
  clear(std::string(kKeeperIdentityMarks));
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", std::string(kKeeperIdentityMarks) + "/n1", "1"));
  auto none = closeKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees, {"n1", "w1"});
  ASSERT_TRUE(none.Status) << none.Status.error().message();
  EXPECT_EQ(none.Closed, 0);
  EXPECT_EQ(none.Waiting, std::vector<std::string>{"w1"});
  EXPECT_EQ(probe("", {"/c/clickhouse"})[0], "/c/clickhouse get ok");
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", std::string(kKeeperIdentityMarks) + "/w1", "1"));
  auto closed = closeKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees, {"n1", "w1"});
  ASSERT_TRUE(closed.Status) << closed.Status.error().message();
  EXPECT_TRUE(closed.Waiting.empty());
  EXPECT_TRUE(closed.Strays.empty());
  // /c/orvanel with membership (and what the probe planted under it),
  // witness, w1 and request; /c/clickhouse (and the probe's) with tables, 1,
  // d, t, log and its entry.
  EXPECT_EQ(closed.Closed, 14);
  shut({"/c/orvanel", "/c/orvanel/membership", "/c/orvanel/witness/w1", "/c/orvanel/witness/w1/request",
        "/c/clickhouse/tables", "/c/clickhouse/tables/1/d/t/log", "/c/clickhouse/tables/1/d/t/log/log-0000000000"});
  // The identity still reads and writes there.
  auto [got, read] = keeperClient(ctx, sys, dir.path(), "127.0.0.1", "get /c/orvanel/witness/w1/request");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(base::TrimSpace(got), "v");
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/c/orvanel/membership", "{}"));

  // Each apply walks again: what was closed stays so, and one made open
  // since is closed too.
  kazoo("z = KazooClient('127.0.0.1:9181', auth_data=[('digest', sys.argv[1])]); z.start(10)\n"
        "from kazoo.security import OPEN_ACL_UNSAFE\nz.create(sys.argv[2], b'v', acl=OPEN_ACL_UNSAFE); z.stop()\n",
        {identity, "/c/orvanel/later"});
  auto again = closeKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees);
  ASSERT_TRUE(again.Status) << again.Status.error().message();
  EXPECT_EQ(again.Closed, 1);
  shut({"/c/orvanel/later"});
  // Another cluster's identity reads nothing there and takes nothing over:
  // both trees are named to it, and left.
  auto other = closeKeeperZnodes(ctx, dir.path(), "127.0.0.1", KeeperIdentity("another cluster's secret"), trees);
  ASSERT_TRUE(other.Status) << other.Status.error().message();
  EXPECT_EQ(other.Closed, 0);
  EXPECT_EQ(other.Strays, (std::vector<KeeperStray>{{"/c/orvanel", KeeperStray::Kind::kUnreadable},
                                                    {"/c/clickhouse", KeeperStray::Kind::kUnreadable}}));
  EXPECT_FALSE(fs::exists(p.Etc() + "/keeper-acl.done")) << "no stamp: every apply walks";
}

// An outsider's znode, with an ACL of its own, under what an earlier
// release left open: it is named, with what to do, and everything else of
// both trees is closed; the survey `cluster status` and the doctor read
// names it too, and the removal it advises works.
TEST_F(KeeperACLZK, AnOutsidersZnodeIsNamedAndTheRestClosed) {
  clear("/c");
  const std::string evil = "evil:pw";
  kazoo("z = KazooClient('127.0.0.1:9181'); z.start(10)\n"
        "for p in ('/c/orvanel/h7old/a', '/c/clickhouse/h7old/tables/x'): z.create(p, b'v', makepath=True)\n"
        "z.stop()\n"
        "e = KazooClient('127.0.0.1:9181', auth_data=[('digest', sys.argv[1])]); e.start(10)\n"
        "u, pw = sys.argv[1].split(':', 1)\n"
        "e.create('/c/orvanel/h7old/evil', b'x', acl=[make_digest_acl(u, pw, all=True)])\n"
        "e.stop()\n",
        {evil});
  ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), identity, ""));
  const std::vector<std::string> trees = {"/c/orvanel", "/c/clickhouse"};
  const std::vector<KeeperStray> outsider{{"/c/orvanel/h7old/evil", KeeperStray::Kind::kUnreadable}};

  auto seen = surveyKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees);
  ASSERT_TRUE(seen.Status) << seen.Status.error().message();
  EXPECT_EQ(seen.Strays.size(), 8u) << "every open znode, and the outsider's";
  EXPECT_EQ(seen.Strays[0], (KeeperStray{"/c/orvanel", KeeperStray::Kind::kOpen}));
  EXPECT_EQ(seen.Strays[0].Text(),
            "/c/orvanel admits others than the cluster's identity: a data node's next membership apply closes it once "
            "every member has the identity (each engine start applies: sudo systemctl restart orvanel on a data "
            "node)");

  auto pass = closeKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees);
  ASSERT_TRUE(pass.Status) << pass.Status.error().message();
  EXPECT_EQ(pass.Strays, outsider);
  EXPECT_EQ(pass.Closed, 7);
  shut({"/c/orvanel", "/c/orvanel/h7old", "/c/orvanel/h7old/a", "/c/clickhouse", "/c/clickhouse/h7old",
        "/c/clickhouse/h7old/tables", "/c/clickhouse/h7old/tables/x"});
  auto after = surveyKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees);
  ASSERT_TRUE(after.Status) << after.Status.error().message();
  EXPECT_EQ(after.Strays, outsider);
  const std::string text = after.Strays[0].Text();
  EXPECT_TRUE(text.starts_with("/c/orvanel/h7old/evil carries an ACL that is not the cluster's: its identity may "
                               "not even read it: someone outside the cluster made it"))
      << text;
  EXPECT_NE(text.find("keeper-client --config-file /etc/orvanel/keeper-client.xml --host 127.0.0.1 --port 9181 -q "
                      "\"rm '/c/orvanel/h7old/evil'\""),
            std::string::npos)
      << text;
  // What it advises: the closed parent lets the identity delete it.
  auto [gone, rm] = keeperClient(ctx, sys, dir.path(), "127.0.0.1", "rm '/c/orvanel/h7old/evil'");
  ASSERT_TRUE(rm) << rm.error().message() << gone;
  auto clean = surveyKeeperZnodes(ctx, dir.path(), "127.0.0.1", identity, trees);
  ASSERT_TRUE(clean.Status) << clean.Status.error().message();
  EXPECT_TRUE(clean.Strays.empty()) << clean.Strays[0].Text();
}

// Trees of znodes under both roots, each znode open, closed, an outsider's
// that the identity may read, or an outsider's it may not, at random
// depths. After the pass, every znode the identity can see that is the
// cluster's (open or closed) is closed, every outsider's one it can see is
// named and left as it was, and nothing else is named; what is under one it
// may not read is neither seen nor touched. The survey before names the
// open ones too. ORVANEL_GEN_SEED and ORVANEL_GEN_SECONDS run it long
// (scripts/generators-long).
struct genZnode {
  std::string path;
  char kind;  // 'o'pen, 'c'losed, 'f'oreign (readable), 'u'nreadable
};

std::string genText(const std::vector<genZnode>& tree) {
  std::string out;
  for (const auto& z : tree) out += fmt::format("  {} {}\n", z.kind, z.path);
  return out;
}

std::vector<genZnode> genTree(std::mt19937_64& rng) {
  std::vector<genZnode> out;
  const char kinds[] = {'o', 'o', 'c', 'c', 'f', 'u'};
  auto kind = [&] { return kinds[rng() % sizeof kinds]; };
  std::vector<std::pair<std::string, int>> todo = {{"/c/orvanel", 0}, {"/c/clickhouse", 0}};
  while (!todo.empty() && out.size() < 24) {
    auto [path, depth] = todo.front();
    todo.erase(todo.begin());
    out.push_back({path, kind()});
    int kids = depth >= 4 ? 0 : static_cast<int>(rng() % (depth == 0 ? 4 : 3));
    for (int i = 0; i < kids; ++i) todo.push_back({fmt::format("{}/n{}", path, i), depth + 1});
  }
  return out;
}

// The tree built as the ensemble's super user, with each znode's ACL; then
// the ACL of each, after what run did.
constexpr char kGenBuild[] = R"(import sys, json
from kazoo.security import OPEN_ACL_UNSAFE
su, ours, evil = sys.argv[1:4]
z = KazooClient('127.0.0.1:9181', auth_data=[('digest', su)]); z.start(10)
if z.exists('/c'): z.delete('/c', recursive=True)
z.ensure_path('/c')
def digest(who): u, p = who.split(':', 1); return make_digest_acl(u, p, all=True)
acls = {'o': OPEN_ACL_UNSAFE, 'c': [digest(ours)], 'f': [digest(evil), ACL(Permissions.READ, Id('world', 'anyone'))],
        'u': [digest(evil)]}
for line in sys.stdin.read().split('\n'):
    if line: z.create(line[2:], b'v', acl=acls[line[0]])
z.stop()
)";
constexpr char kGenDump[] = R"(import sys
z = KazooClient('127.0.0.1:9181', auth_data=[('digest', sys.argv[1])]); z.start(10)
for p in sys.stdin.read().split('\n'):
    if p: print(p, ' '.join(sorted('%s:%s:%d' % (a.id.scheme, a.id.id, a.perms) for a in z.get_acls(p)[0])))
z.stop()
)";

constexpr char kGenEvil[] = "evil:pw";

// What the generator's runs share: the test's python, root and identity.
// Each case has a deadline of its own, so a long run outlasts any one.
struct genRun {
  std::string python, root, identity;

  std::string kazoo(const char* script, const std::vector<std::string>& args, const std::string& input) const {
    auto ctx = base::Context::Background().WithTimeout(testutil::kWait);
    std::vector<std::string> argv{python, "-c",
                                  std::string("import logging\nlogging.disable(50)\nfrom kazoo.client import "
                                              "KazooClient\nfrom kazoo.security import make_digest_acl, ACL, Id, "
                                              "Permissions\n") +
                                      script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = proc::Run(ctx, argv, {.stdin_data = input});
    EXPECT_TRUE(run && run->ok()) << (run ? run->err : run.error().message());
    return run ? run->out : "";
  }
  // The first break of the invariant over tree, "" when it holds.
  std::string broken(const std::vector<genZnode>& tree) const {
    auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
    std::string lines;
    for (const auto& z : tree) lines += fmt::format("{} {}\n", z.kind, z.path);
    kazoo(kGenBuild, {testutil::ZooKeeperEnsemble::kSuperIdentity, identity, kGenEvil}, lines);
    const std::vector<std::string> trees = {"/c/orvanel", "/c/clickhouse"};
    auto hidden = [&](const std::string& path) {
      return std::any_of(tree.begin(), tree.end(), [&](const genZnode& z) {
        return z.kind == 'u' && path.size() > z.path.size() && path.starts_with(z.path + "/");
      });
    };
    auto named = [&](bool survey) {
      std::vector<KeeperStray> want;
      for (const auto& z : tree) {
        if (hidden(z.path) || z.kind == 'c' || (z.kind == 'o' && !survey)) continue;
        want.push_back({z.path, z.kind == 'o'   ? KeeperStray::Kind::kOpen
                                : z.kind == 'f' ? KeeperStray::Kind::kForeign
                                                : KeeperStray::Kind::kUnreadable});
      }
      std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
      return want;
    };
    auto sorted = [](std::vector<KeeperStray> v) {
      std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.Path < b.Path; });
      return v;
    };
    auto show = [](const std::vector<KeeperStray>& v) {
      std::string out;
      for (const auto& s : v) out += fmt::format(" {}:{}", s.Path, static_cast<int>(s.Why));
      return out;
    };
    auto seen = surveyKeeperZnodes(ctx, root, "127.0.0.1", identity, trees);
    if (!seen.Status) return "the survey failed: " + seen.Status.error().message();
    if (sorted(seen.Strays) != named(true)) {
      return "the survey named" + show(sorted(seen.Strays)) + "; wanted" + show(named(true));
    }
    auto pass = closeKeeperZnodes(ctx, root, "127.0.0.1", identity, trees);
    if (!pass.Status) return "the pass failed: " + pass.Status.error().message();
    if (sorted(pass.Strays) != named(false)) {
      return "the pass named" + show(sorted(pass.Strays)) + "; wanted" + show(named(false));
    }
    std::string paths;
    for (const auto& z : tree) paths += z.path + "\n";
    std::istringstream dump(kazoo(kGenDump, {testutil::ZooKeeperEnsemble::kSuperIdentity}, paths));
    const std::string me = "digest:" + cluster::DigestID(identity) + ":31";
    const std::string them = "digest:" + cluster::DigestID(kGenEvil) + ":31";
    const std::map<char, std::string> as_made = {
        {'o', "world:anyone:31"}, {'c', me}, {'f', them + " world:anyone:1"}, {'u', them}};
    for (const auto& z : tree) {
      std::string line;
      std::getline(dump, line);
      std::string want = !hidden(z.path) && (z.kind == 'o' || z.kind == 'c') ? me : as_made.at(z.kind);
      if (line != z.path + " " + want) return "after the pass " + line + "; wanted " + want;
    }
    return "";
  }
  // The smallest tree still broken: a znode (with what is under it) taken
  // away, or made closed, while the break holds.
  std::vector<genZnode> shrink(std::vector<genZnode> tree) const {
    for (bool smaller = true; smaller;) {
      smaller = false;
      for (size_t i = 0; i < tree.size() && !smaller; ++i) {
        std::vector<genZnode> cut;
        for (const auto& z : tree) {
          if (i < 2 || (z.path != tree[i].path && !z.path.starts_with(tree[i].path + "/"))) cut.push_back(z);
        }
        if (cut.size() == tree.size()) cut[i].kind = 'c';
        if (cut.size() == tree.size() && tree[i].kind == 'c') continue;
        if (!broken(cut).empty()) {
          tree = std::move(cut);
          smaller = true;
        }
      }
    }
    return tree;
  }
};

TEST_F(KeeperACLZK, EveryTreeEndsClosedBarWhatIsNamed) {
  ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), identity, ""));
  const genRun gen{python(), dir.path(), identity};
  // In CI a fixed seed and 16 trees (some 5 s).
  const auto budget = testutil::GenFromEnv(262, 16);
  const uint64_t seed = budget.seed;
  std::mt19937_64 rng(seed);
  for (int n = 0; budget.More(n); ++n) {
    auto tree = genTree(rng);
    std::string why = gen.broken(tree);
    if (why.empty()) continue;
    auto small = gen.shrink(tree);
    FAIL() << "seed " << seed << ", tree " << n << ": " << gen.broken(small) << "\nshrunk tree:\n" << genText(small);
  }
}

// The witness applies a membership and takes a request only where nobody but
// a member can have written them: the znode and each one above it admit the
// identity alone.
TEST_F(KeeperACLZK, TheWitnessTakesOnlyWhatAMemberWrote) {
  const std::string membership = R"({"id":"c0ffee000031","name":"prod","created":"2026-03-01T09:00:00Z",)"
                                 R"("interserver":"enc:v1:AAAA","nodes":[)"
                                 R"({"name":"n1","addr":"127.0.0.2","roles":["data","engine"],"keeper_id":2,)"
                                 R"("shard":1,"added":"2026-03-01T09:00:00Z"},)"
                                 R"({"name":"w1","addr":"127.0.0.1","roles":["witness"],"keeper_id":1,)"
                                 R"("added":"2026-03-01T09:00:00Z"}]})";
  auto m = cluster::Parse(membership);
  ASSERT_TRUE(m) << m.error().message();
  cluster::Local l;
  static_cast<cluster::Membership&>(l) = *m;
  l.This = "w1";
  ASSERT_TRUE(fsutil::WriteAtomic(p.ClusterFile(), *l.Encode() + "\n", 0640));
  fs::create_directories(p.KeeperEtc());
  fs::create_directories(p.Units());
  std::string oldPath = testutil::Env("PATH");
  setenv("PATH", (testutil::SourcePath("internal/install/testdata/service-steps").string() + ":" + oldPath).c_str(), 1);
  setenv("FAKE_SYSTEMCTL_DIR", dir.path().c_str(), 1);
  ASSERT_TRUE(writeKeeperIdentity(sys, dir.path(), identity, ""));

  // Anyone's copy, though it names the cluster and this witness.
  clear("/orvanel");
  kazoo("z = KazooClient('127.0.0.1:9181'); z.start(10)\nz.create('/orvanel/membership', sys.argv[1].encode(), "
        "makepath=True); z.stop()\n",
        {membership});
  auto [r1, open] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().Is(kErrKeeperOpen)) << open.error().message();
  EXPECT_EQ(open.error().message(),
            "/orvanel/membership admits others than the cluster's identity (in the Keeper at 127.0.0.1), so a member "
            "may not have written /orvanel/membership: not taken; a data node's next membership apply closes it once "
            "every member has the identity (each engine start applies: sudo systemctl restart orvanel on a data "
            "node)");
  EXPECT_FALSE(fs::exists(p.KeeperConfig())) << "nothing written from it";

  // The identity's own znode under a parent anyone may create in: its ACL
  // looks like a member's, but anyone could have made it.
  kazoo("z = KazooClient('127.0.0.1:9181'); z.start(10)\n"
        "u, pw = sys.argv[1].split(':', 1)\n"
        "z.ensure_path('/orvanel/witness/w1')\n"
        "z.create('/orvanel/witness/w1/request', b'{}', acl=[make_digest_acl(u, pw, all=True)])\n"
        "z.stop()\n",
        {identity});
  auto planted = keeperMemberOnly(ctx, dir.path(), "127.0.0.1", identity, "/orvanel/witness/w1/request");
  ASSERT_FALSE(planted);
  EXPECT_TRUE(planted.error().Is(kErrKeeperOpen)) << planted.error().message();
  EXPECT_TRUE(planted.error().message().starts_with("/orvanel/witness/w1 admits others than the cluster's identity "
                                                     "(in the Keeper at 127.0.0.1)"))
      << planted.error().message();

  // A member's copy is applied; its request is taken.
  clear("/orvanel");
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/orvanel/membership", membership));
  ASSERT_TRUE(keeperSet(ctx, sys, dir.path(), "127.0.0.1", "/orvanel/witness/w1/request", "{}"));
  auto [r2, member] = WitnessSync(ctx, dir.path(), sys);
  EXPECT_TRUE(member) << member.error().message();
  EXPECT_TRUE(fs::exists(p.KeeperConfig()));
  EXPECT_TRUE(keeperMemberOnly(ctx, dir.path(), "127.0.0.1", identity, "/orvanel/witness/w1/request"));
  EXPECT_TRUE(keeperMemberOnly(ctx, dir.path(), "127.0.0.1", identity, "/orvanel/witness/w9/request"))
      << "no request: nothing to take, nothing refused";

  // A witness without the identity cannot tell, and says how to give it one.
  fs::remove(keeperClientConfig(dir.path()));
  auto [r3, none] = WitnessSync(ctx, dir.path(), sys);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("sudo orvanel cluster witness-sync --keeper-identity FILE"),
            std::string::npos)
      << none.error().message();
  // A data node's file, copied over, gives it back; anything else is refused.
  for (const std::string& bad : std::vector<std::string>{
           "", "<identity>orvanel:xyz</identity>", "<identity>other:" + std::string(64, 'a') + "</identity>"}) {
    EXPECT_FALSE(adoptWitnessIdentity(dir.path(), sys, bad)) << bad;
  }
  ASSERT_TRUE(adoptWitnessIdentity(dir.path(), sys, KeeperClientConfigXML(identity)));
  EXPECT_EQ(fs::status(keeperClientConfig(dir.path())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto [r4, back] = WitnessSync(ctx, dir.path(), sys);
  EXPECT_TRUE(back) << back.error().message();
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("FAKE_SYSTEMCTL_DIR");
}

}  // namespace
}  // namespace orvanel::cluster::host
