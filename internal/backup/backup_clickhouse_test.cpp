/*
 * Runs whole backups against a live ClickHouse and checks the parts on its disk, the chains in the
 * results and the log lines that explain each choice. The fixture builds a fresh table and a
 * temporary root for each test, and its Run pins the clock, so that days between backups pass
 * without waiting. Later runs in a test build on the archives and parts of the earlier ones, so
 * their order matters. Two tests skip Run and drive the operation functions directly.
 */
#include "internal/backup/backup_clickhouse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/backup/backup_index.h"
#include "internal/backup/run/backup.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::backup {
namespace {

namespace fs = std::filesystem;
// Has no deadline and isn't cancelled, so the waits in these tests end through ClickHouse's answer
// and not through an interrupt.
const base::Context bg = base::Context::Background();

// Backups of orvanel.events on the stand-in's backups disk, which the
// rehearsal root's clickhouse-backups directory leads to.
class BackupClickHouseIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testutil::StandIn();
    // A skip in SetUp keeps the test's body from running. TearDown still runs, with made empty and
    // therefore nothing to do.
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    client = *c;
    ASSERT_TRUE(client->Exec(bg, "CREATE DATABASE IF NOT EXISTS orvanel"));
    // SYNC makes the drop complete before the table is created again under the same name.
    ASSERT_TRUE(client->Exec(bg, "DROP TABLE IF EXISTS orvanel.events SYNC"));
    ASSERT_TRUE(client->Exec(bg, "CREATE TABLE orvanel.events (t DateTime, msg String) ENGINE = MergeTree ORDER BY t"));
    ASSERT_TRUE(
        client->Exec(bg, "INSERT INTO orvanel.events SELECT toDateTime(number), toString(number) FROM numbers(1000)"));
    auto disk = client->Query(bg, "SELECT path FROM system.disks WHERE name = 'backups'");
    ASSERT_TRUE(disk && !disk->rows.empty()) << (disk ? "no backups disk" : disk.error().message());
    std::string path(disk->rows[0][0].text());
    fs::create_directories(p.Data());
    // ClickHouse writes to its own path and the code under test looks beneath the root; the link
    // makes both see the same files, so the server must share this file system.
    fs::create_symlink(path, p.ClickHouseBackups());
    fs::create_directories(p.Etc());
    std::ofstream(p.State()) << "{}\n";
    fs::create_directories(p.EngineData());
    // Names no earlier run on this stand-in took.
    t0 = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 86400 * (1000 + std::random_device{}() % 5000));
  }
  // The parts lie on the server's disk and outlive the temporary root, which holds just the link
  // to them. The status is ignored because cleaning up shouldn't fail a test.
  void TearDown() override {
    for (const auto& n : made) (void)removeOnBackupsDisk(root.path(), n);
  }

  // Uses t as the run's time, which decides the backup's name and the age of its chain. The name
  // is noted for TearDown even when the run failed, as a part may have been left.
  backup::BackupRun Run(base::Time t, BackupOptions opts = {}) {
    opts.Now = [t] { return t; };
    opts.ClickHouse = true;
    opts.Client = client;
    auto r = Backup(bg, root.path(), sys, std::move(opts));
    if (!r.result.Name.empty()) made.push_back(r.result.Name);
    return r;
  }

  std::optional<ch::Client> client;
  testutil::TempDir root{"backup-ch"};
  // Declaration order matters in this block: p is built from root, log from out and sys from log,
  // and members are initialised from top to bottom.
  hostpaths::Paths p{root.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
  base::Time t0;
  std::vector<std::string> made;
};

TEST_F(BackupClickHouseIT, CompleteCopiesAndIncrements) {
  // The root has no archives yet, so there is no base to find and the copy is complete.
  auto r1 = Run(t0);
  ASSERT_TRUE(r1.status) << r1.status.error().message() << out.str();
  EXPECT_TRUE(r1.result.ClickHouse);
  EXPECT_EQ(r1.result.Rows, 1000);
  EXPECT_TRUE(r1.result.Chain.empty());
  auto m1 = verifyArchive(r1.result.Archive);
  ASSERT_TRUE(m1 && m1->ClickHouse);
  EXPECT_FALSE(m1->ClickHouse->Files.empty());
  EXPECT_TRUE(backup::VerifyTree(partDir(root.path(), r1.result.Name), m1->ClickHouse->Files));
  EXPECT_NE(out.str().find("==> [1/3] ClickHouse backup"), std::string::npos) << out.str();

  ASSERT_TRUE(client->Exec(bg, "INSERT INTO orvanel.events SELECT toDateTime(number), 'more' FROM numbers(10)"));
  auto r2 = Run(t0 + absl::Hours(24));
  ASSERT_TRUE(r2.status) << r2.status.error().message() << out.str();
  EXPECT_EQ(r2.result.Base, r1.result.Name);
  EXPECT_EQ(r2.result.Chain, std::vector<std::string>{r1.result.Name});
  // Read from the file ClickHouse wrote into the part, so it confirms the base independently of
  // our own manifest.
  EXPECT_EQ(partBase(partDir(root.path(), r2.result.Name)), r1.result.Name);

  // A day short of seven from the complete copy: an increment; seven: a new one.
  auto r3 = Run(t0 + absl::Hours(24 * 7) - absl::Seconds(1));
  ASSERT_TRUE(r3.status) << r3.status.error().message();
  // The third part rests on the second, and the chain is carried forward with the complete copy at
  // its front.
  EXPECT_EQ(r3.result.Chain, (std::vector<std::string>{r1.result.Name, r2.result.Name}));
  // Exactly 168 hours after the first run: the limit itself already counts as too old, and the age
  // is logged as 168 / 24 = 7 days.
  auto r4 = Run(t0 + absl::Hours(24 * 7));
  ASSERT_TRUE(r4.status) << r4.status.error().message();
  EXPECT_TRUE(r4.result.Chain.empty());
  EXPECT_NE(
      out.str().find("the chain's complete copy " + r1.result.Name + " is 7 days old; taking a new complete copy"),
      std::string::npos)
      << out.str();
}

TEST_F(BackupClickHouseIT, GoneOrDamagedBasesAndUnfinishedParts) {
  auto r1 = Run(t0);
  ASSERT_TRUE(r1.status) << r1.status.error().message() << out.str();
  auto r2 = Run(t0 + absl::Hours(1));
  ASSERT_TRUE(r2.status);
  ASSERT_EQ(r2.result.Chain, std::vector<std::string>{r1.result.Name});

  // A file of the complete copy's part changed on the disk.
  std::string victim;
  for (const auto& e : fs::recursive_directory_iterator(partDir(root.path(), r1.result.Name))) {
    // The ".backup" file is passed over so that the damage falls on another file of the part,
    // while the part still looks finished.
    if (e.is_regular_file() && e.path().filename() != ".backup") victim = e.path();
  }
  ASSERT_FALSE(victim.empty());
  // The older link is damaged and not the newest part, which shows that the check reaches through
  // the whole chain.
  fs::resize_file(victim, fs::file_size(victim) + 1);
  auto r3 = Run(t0 + absl::Hours(2));
  ASSERT_TRUE(r3.status) << r3.status.error().message();
  EXPECT_TRUE(r3.result.Chain.empty());
  EXPECT_NE(out.str().find(r2.result.Name + " rests on " + r1.result.Name + ", whose part is damaged ("),
            std::string::npos)
      << out.str();

  // Gone by hand: the next run names it and copies the table whole.
  ASSERT_TRUE(Run(t0 + absl::Hours(3)).status);  // an increment on r3
  ASSERT_TRUE(removeOnBackupsDisk(root.path(), r3.result.Name));
  // The newest archive still has its own part here; it is the link beneath it that is missing,
  // hence "rests on" in the expected line.
  auto r5 = Run(t0 + absl::Hours(4));
  ASSERT_TRUE(r5.status);
  EXPECT_TRUE(r5.result.Chain.empty());
  EXPECT_NE(out.str().find("rests on " + r3.result.Name + ", whose part is gone"), std::string::npos) << out.str();

  // A part a killed run left (no .backup file) goes before the next BACKUP.
  std::string stale = backupName("orvanel", t0 + absl::Hours(5));
  // Noted by hand since no Run made it; if the test fails early, TearDown still clears it.
  made.push_back(stale);
  fs::create_directories(partDir(root.path(), stale) + "/data");
  ASSERT_TRUE(Run(t0 + absl::Hours(6)).status);
  EXPECT_FALSE(fs::exists(partDir(root.path(), stale)));
  EXPECT_NE(out.str().find("removing the unfinished ClickHouse part " + partDir(root.path(), stale)),
            std::string::npos);
}

TEST_F(BackupClickHouseIT, ARunThatFailsAfterThePartRemovesIt) {
  // Makes the run fail although the ClickHouse table itself is in order; the part made by then
  // must not stay behind.
  fs::remove_all(p.EngineData());
  auto r = Run(t0);
  ASSERT_FALSE(r.status);
  ASSERT_FALSE(r.result.Name.empty());
  EXPECT_FALSE(fs::exists(partDir(root.path(), r.result.Name)));
  // No archive may remain either, or a later run could take this backup for a possible base.
  EXPECT_TRUE(listArchives(p.Backups(), "orvanel", false).empty());
  BackupStatus st;
  ASSERT_TRUE(ReadBackupStatus(root.path(), &st));
  EXPECT_FALSE(st.OK);
  EXPECT_EQ(st.Error, r.status.error().message());
}

TEST_F(BackupClickHouseIT, AFailedOperationSaysWhyAndLeavesNoPart) {
  // The table doesn't exist, but the statement does become an operation, so the error comes from
  // system.backups with the lowered status in front.
  auto bad = startBackupOp(bg, *client, "BACKUP TABLE `orvanel`.`nope` TO Disk('backups', 'x')");
  ASSERT_TRUE(bad);
  auto st = waitBackupOp(bg, log, *client, *bad, "BACKUP_CREATED");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("backup_failed: ")) << st.error().message();
  // A statement that never becomes an operation: the request's own error.
  auto refused = startBackupOp(bg, *client, "BACKUP TABLE `orvanel`.`events` TO Disk('nodisk', 'x')");
  // Starting succeeds even for a statement the server refuses, as the request is sent on its own
  // thread; the refusal arrives with the wait.
  ASSERT_TRUE(refused);
  auto why = waitBackupOp(bg, log, *client, *refused, "BACKUP_CREATED");
  ASSERT_FALSE(why);
  // The missing row in system.backups must not hide the server's own error.
  EXPECT_EQ(why.error().message().find("is not in system.backups"), std::string::npos) << why.error().message();
  auto nobase = backupClickHouse(bg, sys, root.path(), *client, backupName("orvanel", t0), "../etc");
  ASSERT_FALSE(nobase);
  EXPECT_EQ(nobase.error().message(), "\"../etc\" is not a backup name");
  // Following by id alone has no request's answer to fall back on, so here the missing row is the
  // error.
  auto none = followBackupOp(bg, log, *client, "no-such-operation", "BACKUP_CREATED");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "operation no-such-operation is not in system.backups");
}

// The operation runs under the id it was given, with its settings, and the
// wait ends with it as system.backups has it.
TEST_F(BackupClickHouseIT, AnOperationRunsUnderItsIdWithItsSettings) {
  const std::string full = backupName("orvanel", t0 + absl::Hours(9));
  const std::string inc = backupName("orvanel", t0 + absl::Hours(10));
  // Both names are noted before anything runs, so a failed assertion further down still leaves
  // them to TearDown.
  made.push_back(full);
  made.push_back(inc);
  // No settings are given, so the id is the statement's one setting; the second operation passes
  // its base alongside the id.
  auto first = startBackupOp(bg, *client, fmt::format("BACKUP TABLE `orvanel`.`events` TO Disk('backups', '{}')", full));
  ASSERT_TRUE(first);
  ASSERT_TRUE(waitBackupOp(bg, log, *client, *first, "BACKUP_CREATED"));
  auto next = startBackupOp(bg, *client, fmt::format("BACKUP TABLE `orvanel`.`events` TO Disk('backups', '{}')", inc),
                            fmt::format("base_backup = Disk('backups', '{}')", full));
  ASSERT_TRUE(next);
  ASSERT_TRUE(waitBackupOp(bg, log, *client, *next, "BACKUP_CREATED"));
  EXPECT_NE(first->id, next->id);
  // The sort key is 0 for the first operation and 1 for the second, which fixes the rows' order
  // whatever the random ids are.
  auto rows = client->Query(bg, fmt::format("SELECT id, status, base_backup_name != '' FROM system.backups WHERE id IN "
                                            "('{}', '{}') ORDER BY id = '{}'",
                                            first->id, next->id, next->id));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(cellText(rows->rows[0][1]), "BACKUP_CREATED");
  EXPECT_EQ(cellText(rows->rows[1][1]), "BACKUP_CREATED");
  EXPECT_EQ(cellText(rows->rows[1][2]), "1");  // the increment's setting reached it
}

}  // namespace
}  // namespace orvanel::backup
