// The restore proof on two hosts: A and B each with a ClickHouse stand-in of
// its own (own port, own data and backups disk). A's chain (a complete copy
// and two increments) goes to a directory target; B, with an empty
// ClickHouse, fetches it by name and restores it.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/install/backup.h"
#include "internal/install/backup_clickhouse.h"
#include "internal/install/backup_remote.h"
#include "internal/install/backup_target_testing.h"
#include "internal/install/paths.h"
#include "internal/install/restore.h"
#include "internal/install/restore_table.h"
#include "internal/install/tree_testing.h"
#include "internal/schema/events.h"
#include "internal/secrets/secrets.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::install {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;
// Its own name: restore_test.cpp may share the unit.
const base::Context hostsBg = base::Context::Background();

// The documents the engine keeps, one of each.
const char* const kDocuments[] = {
    "agent-ca.json", "agent-config-rollouts.json", "agent-configs.json", "agent-filters.json", "agent-groups.json",
    "agent-keys.json", "agent-rollouts.json", "agent-settings.json", "agents.json", "apps.json",
    "capability-lists.json", "cluster/membership.json", "dashboard-embeds.json", "dashboard-favorites.json",
    "dashboard-homes.json", "dashboard-reports.json", "dashboards.json", "destinations.json",
    "destinations/follow.json", "destinations/site.json", "detections-mapping.json", "egress-migrations.json",
    "egress.json", "field-extractions.json", "firewall.json", "geoip.json", "inbox/seq.json", "inbox/settings.json",
    "inbox/views.json", "indexes.json", "inputs.json", "intel/active.json", "intel/allowlist.json",
    "intel/settings.json", "logins.json", "lookups.json", "macros.json", "mail.json", "resource-guard.json",
    "retention-state.json", "retention.json", "roles.json", "saml-assertions.json", "saved-state.json",
    "searches-seeded.json", "searches.json", "sessions.json", "sourcetypes.json", "sso.json", "summaries.json",
    "tokens.json", "users.json", "vector/applied.json", "vulns/advisories.json", "vulns/decisions.json",
    "vulns/epss.json", "vulns/history.json", "vulns/kev.json", "vulns/log.json", "vulns/release-sbom.json",
    "vulns/report.json", "vulns/settings.json"};

// One host: a rehearsal root whose clickhouse-backups directory leads to its
// own stand-in's backups disk.
struct ProofHost {
  testutil::TempDir root;
  Paths p{root.path()};
  std::unique_ptr<chstandin::testing::Standin> standin;
  std::optional<ch::Client> client;

  explicit ProofHost(const std::string& name) : root("restore-" + name) {
    fs::create_directories(fs::path(root.path()) / "ch");
    standin = std::make_unique<chstandin::testing::Standin>(fs::path(root.path()) / "ch",
                                                            std::vector<std::string>{"orvanel:pw"});
  }
  ~ProofHost() {
    if (standin) standin->Stop();
  }
  bool Start() {
    if (!standin->Start()) return false;
    client = ch::Client::Open(fmt::format("http://orvanel:pw@127.0.0.1:{}", standin->port()), "default").value();
    auto disk = client->Query(hostsBg, "SELECT path FROM system.disks WHERE name = 'backups'");
    if (!disk || disk->rows.empty()) return false;
    fs::create_directories(p.Data());
    fs::create_symlink(std::string(disk->rows[0][0].text()), p.ClickHouseBackups());
    return true;
  }
  // count() and groupBitXor(cityHash64(*)) of every table of orvanel.
  std::map<std::string, std::string> Sums() {
    std::map<std::string, std::string> out;
    auto tables = client->Query(hostsBg, "SELECT name FROM system.tables WHERE database = 'orvanel' ORDER BY name");
    if (!tables) return {{"error", tables.error().message()}};
    for (const auto& row : tables->rows) {
      std::string t = cellText(row[0]);
      auto r = client->Query(hostsBg, fmt::format("SELECT count(), groupBitXor(cityHash64(*)) FROM orvanel.`{}`", t));
      out[t] = r && !r->rows.empty() ? cellText(r->rows[0][0]) + "/" + cellText(r->rows[0][1]) : "none";
    }
    return out;
  }
};

class RestoreHostsIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(chstandin::testing::LibraryPath())) GTEST_SKIP() << "no libchdb";
    ASSERT_TRUE(a.Start()) << Slurp(a.standin->dir() / "standin.log");
    ASSERT_TRUE(b.Start()) << Slurp(b.standin->dir() / "standin.log");
    ASSERT_NE(a.standin->port(), b.standin->port());

    // A: the configuration, every state document, 10 days of events.
    Put(a.p.State(), "{}\n");
    Put(a.p.MasterKey(), secrets::Encode(secrets::Generate()));
    ::chmod(a.p.MasterKey().c_str(), 0440);
    Put(a.p.EngineEnv(), "ORVANEL_LISTEN=:8080\n");
    Put(a.p.ClickHouseConfig(), "<clickhouse><listen_host>127.0.0.1</listen_host></clickhouse>\n");
    auto store = state::OpenFiles(a.p.EngineData());
    ASSERT_TRUE(store);
    int i = 0;
    for (const char* doc : kDocuments) {
      auto v = (*store)->Write(doc, fmt::format("{{\"document\":\"{}\",\"n\":{}}}\n", doc, i++), "*");
      ASSERT_TRUE(v) << doc << ": " << v.error().message();
    }
    Put(a.p.AuditFile(), "{\"event\":\"on A\"}\n");
    ASSERT_TRUE(a.client->Exec(hostsBg, "CREATE DATABASE orvanel"));
    ASSERT_TRUE(a.client->Exec(hostsBg, schema::TableStatement("orvanel", "events", false)));
    for (int day = 1; day <= 8; ++day) Day(day);

    // B: a fresh root and an empty ClickHouse.
    Put(b.p.State(), "{}\n");
    Put(b.p.EngineEnv(), "ORVANEL_LISTEN=:9090\n");
    Put(b.p.EngineData() + "/inputs.json", "[\"B's own\"]\n");
    Put(b.p.AuditFile(), "{\"event\":\"on B\"}\n");
    t0 = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 86400 * 400);
  }

  // 500 events of day d of March 2026, on A.
  void Day(int d) {
    ASSERT_TRUE(a.client->Exec(
        hostsBg, fmt::format("INSERT INTO orvanel.events (`_time`, `index`, `sourcetype`, `host`, `_raw`) SELECT "
                        "toDateTime64('2026-03-{:02d} 00:00:00', 3, 'UTC') + number * 120, 'main', 'syslog', "
                        "concat('h', toString(number % 7)), concat('event ', toString(number), ' of day {}') FROM "
                        "numbers(500)",
                        d, d)));
  }

  std::string Backed(int step) {
    base::Time t = t0 + absl::Hours(step);
    Log quiet;
    Sys s(&quiet, true);
    auto r = Backup(hostsBg, a.root.path(), s,
                    {.ClickHouse = true, .Client = a.client, .Version = "1.0", .Now = [t] { return t; }});
    EXPECT_TRUE(r.status) << r.status.error().message();
    return r.result.Name;
  }

  ProofHost a{"host-a"};
  ProofHost b{"host-b"};
  base::Time t0;
};

TEST_F(RestoreHostsIT, AChainBackedUpOnOneHostIsRestoredByNameOnAnother) {
  testing::CheapSeal cheap;
  std::string full = Backed(0);
  Day(9);
  std::string inc1 = Backed(1);
  Day(10);
  std::string inc2 = Backed(2);
  ASSERT_FALSE(HasFailure());
  const auto sums = a.Sums();
  ASSERT_EQ(sums.size(), 1u);
  ASSERT_EQ(sums.at("events"), "5000/" + cellText(a.client->Query(hostsBg, "SELECT groupBitXor(cityHash64(*)) FROM "
                                                                   "orvanel.events")
                                                      ->rows[0][0]));

  // The chain to a directory target, sealed.
  testutil::TempDir dir("restore-hosts-target");
  BackupTarget target{.Type = "path"};
  target.Path = dir.path();
  target.ClickHouse = true;
  target.Passphrase = "the passphrase of both hosts' backups";
  {
    std::ostringstream out;
    Log log(&out);
    auto archive = a.p.Backups() + "/" + inc2 + ".tar.gz";
    auto m = verifyArchive(archive);
    ASSERT_TRUE(m);
    BackupCopy rec;
    auto copied = copyChain(hostsBg, log, a.root.path(), target, m->ClickHouse->Chain, rec);
    ASSERT_TRUE(copied) << copied.error().message() << out.str();
    EXPECT_EQ(copied->size(), 2u) << out.str();
    auto [copy, st] = copyBackup(hostsBg, log, a.root.path(), target, *m, archive);
    ASSERT_TRUE(st) << st.error().message() << out.str();
  }

  // B fetches the chain by name and restores it.
  std::ostringstream out;
  Log log(&out);
  Sys sys(&log, true);
  auto run = Restore(hostsBg, b.root.path(), sys,
                     {.Archive = inc2, .ClickHouse = true, .Client = b.client, .Actor = "alice", .Version = "1.1",
                      .FromRemote = true, .Target = target});
  ASSERT_TRUE(run.status) << run.status.error().message() << out.str();
  EXPECT_NE(out.str().find(inc2 + " is an increment on " + inc1), std::string::npos) << out.str();

  // Every table of orvanel as on A.
  EXPECT_EQ(b.Sums(), sums);
  EXPECT_FALSE(tableExists(hostsBg, *b.client, "orvanel", "events_restore"));
  // B had no events table: nothing was kept aside.
  EXPECT_FALSE(tableExists(hostsBg, *b.client, "orvanel", "events_pre_restore"));

  // The files store is A's byte for byte, but for the audit log, which goes
  // on from B's.
  EXPECT_EQ(testing::FileBytes(b.p.EngineData(), {"audit"}), testing::FileBytes(a.p.EngineData(), {"audit"}));
  auto opened = state::OpenFilesReadOnly(b.p.EngineData());
  for (const char* doc : kDocuments) {
    auto got = opened->Read(doc);
    ASSERT_TRUE(got) << doc;
    EXPECT_NE(got->data.find(doc), std::string::npos) << doc;
  }
  EXPECT_TRUE(Slurp(b.p.AuditFile()).starts_with("{\"event\":\"on B\"}\n"));
  // The configuration tree is A's, but for what the restore writes for this
  // version and host (its record, ClickHouse's files, engine.env and the
  // commented engine.local.env it adds when there is none).
  const std::vector<std::string> derived = {"install.json", "clickhouse/config.xml", "clickhouse/users.xml",
                                            "clickhouse/config.d", "clickhouse/users.d", "engine.env",
                                            "engine.local.env"};
  auto etcA = testing::FileBytes(a.p.Etc(), derived), etcB = testing::FileBytes(b.p.Etc(), derived);
  EXPECT_EQ(etcB, etcA);
  EXPECT_NE(etcA.find(fs::relative(a.p.MasterKey(), a.p.Etc()).string()), etcA.end());
  EXPECT_NE(Slurp(b.p.EngineEnv()).find("ORVANEL_LISTEN=:8080"), std::string::npos) << Slurp(b.p.EngineEnv());
  // The chain's parts are on B's own backups disk.
  for (const auto& n : {full, inc1, inc2}) EXPECT_TRUE(fs::is_directory(partDir(b.root.path(), n))) << n;
}

}  // namespace
}  // namespace orvanel::install
