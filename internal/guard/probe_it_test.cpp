// The probe against the ClickHouse stand-in, configured with a second local
// disk and a backups disk.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/guard/probe.h"
#include "internal/testutil/testutil.h"
#include "standins/clickhouse/testing.h"

namespace orvanel::guard {
namespace {

// The caller hands a sample its time, so a constant serves. It is 2027-01-15 08:00 UTC, later than
// the December days the tests insert.
const base::Time kT0 = absl::FromUnixSeconds(1800000000);

class ProbeIT : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::Env("ORVANEL_TEST_CLICKHOUSE").empty()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    dir_ = chstandin::testing::TempDir("guard-ch");
    for (const char* d : {"second", "backups", "engine", "ch"}) std::filesystem::create_directories(dir_ / d);
    const std::string config = (dir_ / "engine-config.xml").string();
    std::ofstream(config) << fmt::format(
        "<clickhouse>\n  <storage_configuration>\n    <disks>\n"
        "      <second><type>local</type><path>{0}/second/</path></second>\n"
        "      <backups><type>local</type><path>{0}/backups/</path></backups>\n"
        "    </disks>\n"
        "    <policies><two><volumes><main><disk>default</disk></main><cold><disk>second</disk></cold></volumes><move_factor>0</move_factor></two></policies>\n"
        "  </storage_configuration>\n"
        "  <backups><allowed_disk>backups</allowed_disk><allowed_path>{0}/backups/</allowed_path></backups>\n"
        "</clickhouse>\n",
        dir_.string());
    standin_ = std::make_unique<chstandin::testing::Standin>(dir_ / "ch", std::vector<std::string>{"orvanel:pw"},
                                                             std::vector<std::string>{"--config-file", config});
    ASSERT_TRUE(standin_->Start()) << "the stand-in did not start; see " << (dir_ / "ch/standin.log");
    auto c = ch::Client::Open(fmt::format("http://127.0.0.1:{}", standin_->port()), "");
    ASSERT_TRUE(c) << c.error().message();
    client_ = c->As("orvanel", "pw");
    Exec(fmt::format("CREATE DATABASE `{}`", db_));
    Exec(chstandin::testing::EventsTableStatement(db_) + " SETTINGS storage_policy = 'two'");
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // A fatal assertion returns from this helper alone, so a test body that called it runs on.
  void Exec(const std::string& sql) {
    auto st = client_->Exec(ctx_, sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // units hundred events of 1000 random bytes on one day, in two inserts.
  void Day(int day, int units) {
    // Two inserts leave parts that a later OPTIMIZE can merge. Day(17, 40) inserts 2000 rows
    // twice, one second apart from midnight, so they stay within the day. Random text hardly
    // compresses, so a day's bytes follow its row count.
    for (int half = 0; half < 2; ++half) {
      Exec(fmt::format("INSERT INTO `{}`.events (_time, index, host, source, sourcetype, _raw) SELECT "
                       "toDateTime64('2026-12-{:02d} 00:00:00', 3, 'UTC') + number, 'main', 'h', 's', 'st', "
                       "randomString(1000) FROM numbers({})",
                       db_, day, units * 50));
    }
  }
  // Maps the first column to the second. A failed query is recorded and gives an empty map, and
  // callers that index a missing name then read 0.
  std::map<std::string, int64_t> Column(const std::string& sql) {
    std::map<std::string, int64_t> out;
    auto r = client_->Query(ctx_, sql);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      for (const auto& row : r->rows) out[str(row, 0)] = num(row, 1);
    }
    return out;
  }
  HostProber Prober() { return HostProber({{(dir_ / "engine").string(), "the engine's data"}}, client_, db_); }

  base::Context ctx_ = base::Context::Background();
  std::filesystem::path dir_;
  std::unique_ptr<chstandin::testing::Standin> standin_;
  std::optional<ch::Client> client_;
  std::string db_ = testutil::UniqueName("guard_");
};

// The pointer leads into the sample passed in, so it must be looked up again once that sample is
// assigned anew. Gives nullptr when no filesystem lists the disk.
const FS* WithDisk(const Sample& s, std::string_view disk) {
  for (const FS& f : s.FS) {
    if (std::find(f.Disks.begin(), f.Disks.end(), disk) != f.Disks.end()) return &f;
  }
  return nullptr;
}

TEST_F(ProbeIT, DisksPartsAndMemory) {
  Day(16, 10);
  Day(17, 40);
  Day(18, 25);
  auto days = Column(fmt::format(
      "SELECT partition_id, sum(bytes_on_disk) FROM system.parts WHERE active AND database = '{}' AND table = "
      "'events' GROUP BY partition_id",
      db_));
  ASSERT_EQ(days.size(), 3u);
  ASSERT_GT(days["20261217"], days["20261218"]);
  ASSERT_GT(days["20261218"], days["20261216"]);

  Sample s = Prober().Sample(ctx_, kT0);
  const FS* f = WithDisk(s, "default");
  ASSERT_TRUE(f) << json::Marshal(s).value_or("");
  EXPECT_EQ(f->EventsBytes, days["20261216"] + days["20261217"] + days["20261218"]);
  EXPECT_EQ(f->LargestDay, days["20261217"]);
  EXPECT_EQ(f->Error, "");
  std::map<std::string, std::string> labels;
  // Labels are gathered over all filesystems, because how many there are depends on where the
  // temporary folder and the disks lie.
  for (const FS& each : s.FS) {
    for (const Use& u : each.Uses) labels[u.What] = u.Path;
  }
  // ClickHouse's paths keep the trailing slash of the configuration, while the watched path stays
  // as it was given.
  EXPECT_EQ(labels["ClickHouse's backups"], (dir_ / "backups").string() + "/");
  EXPECT_EQ(labels["ClickHouse disk second"], (dir_ / "second").string() + "/");
  EXPECT_TRUE(labels.contains("ClickHouse's data"));
  EXPECT_EQ(labels["the engine's data"], (dir_ / "engine").string());
  EXPECT_GT(s.Memory.ClickHouseUsed, 0);
  EXPECT_GT(s.Memory.ClickHouseLimit, 0);
  EXPECT_EQ(s.Memory.Error, "");

  // The merge replaces each day's parts with one, and the replaced parts stay on disk for a while
  // as inactive: the bytes that Pending must cover.
  Exec(fmt::format("OPTIMIZE TABLE `{}`.events FINAL", db_));
  auto inactive = Column("SELECT disk_name, sum(bytes_on_disk) FROM system.parts WHERE NOT active GROUP BY disk_name");
  ASSERT_GT(inactive["default"], 0) << "the merge left no inactive parts";
  s = Prober().Sample(ctx_, kT0);
  f = WithDisk(s, "default");
  ASSERT_TRUE(f);
  EXPECT_GE(f->Pending, inactive["default"]) << "parts may have been replaced meanwhile, never fewer";
}

TEST_F(ProbeIT, ADiskHoldingEventsHoldsClickHousesData) {
  Day(16, 1);
  Day(17, 2);
  Sample s = Prober().Sample(ctx_, kT0);
  ASSERT_TRUE(WithDisk(s, "second"));
  // Several uses can share one filesystem, so the label is found by the end of its path.
  auto labelOf = [](const FS& f, std::string_view path_end) {
    for (const Use& u : f.Uses) {
      if (u.Path.ends_with(path_end)) return u.What;
    }
    return std::string();
  };
  EXPECT_EQ(labelOf(*WithDisk(s, "second"), "/second/"), "ClickHouse disk second");
  // The statement names the partition by its date, while system.parts lists it by its id,
  // 20261216.
  Exec(fmt::format("ALTER TABLE `{}`.events MOVE PARTITION '2026-12-16' TO DISK 'second'", db_));
  s = Prober().Sample(ctx_, kT0);
  const FS* f = WithDisk(s, "second");
  ASSERT_TRUE(f);
  EXPECT_EQ(labelOf(*f, "/second/"), "ClickHouse's data");
  auto days = Column(fmt::format(
      "SELECT partition_id, sum(bytes_on_disk) FROM system.parts WHERE active AND database = '{}' AND table = "
      "'events' GROUP BY partition_id",
      db_));
  // Moving a day between disks of one filesystem must not change the sum. Day 17 stays the
  // largest, with 200 rows against 100.
  EXPECT_EQ(f->EventsBytes, days["20261216"] + days["20261217"]) << "both disks lie on one filesystem";
  EXPECT_EQ(f->LargestDay, days["20261217"]);
}

TEST_F(ProbeIT, WithTheStandinStoppedTheFilesystemsAreStillMeasured) {
  ASSERT_EQ(standin_->Stop(), 0);
  Sample s = Prober().Sample(ctx_, kT0);
  // ClickHouse's disks are learned from ClickHouse itself, so with it stopped just the watched
  // folder remains. The failure shows in the memory's error, and the host's own figures stand.
  ASSERT_EQ(s.FS.size(), 1u);
  EXPECT_EQ(s.FS[0].Uses[0].What, "the engine's data");
  EXPECT_GT(s.FS[0].Total, 0);
  EXPECT_TRUE(s.Memory.Error.starts_with("ClickHouse's own figures were not read: ")) << s.Memory.Error;
  EXPECT_GT(s.Memory.Total, 0);
  EXPECT_EQ(s.Memory.ClickHouseUsed, 0);
  standin_.reset();
}

}  // namespace
}  // namespace orvanel::guard
