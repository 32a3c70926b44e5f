/*
 * Real backups and restores run here against the ClickHouse server that ORVANEL_TEST_CLICKHOUSE
 * names, and are skipped without it. The fixture fills orvanel.events day by day, Backed takes a
 * backup, the test then changes the live table or damages a file, and Run or the stage and swap
 * functions restore. Sum fingerprints taken before and after show which events ended up where. The
 * tables belong to the server and have fixed names, so two of these tests must not run against one
 * server at the same time.
 */
#include "internal/backup/run/restore_table.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/backup/backup_remote.h"
#include "internal/backup/backup_target_testing.h"
#include "internal/backup/run/backup.h"
#include "internal/backup/run/backup_verify.h"
#include "internal/backup/run/restore.h"
#include "internal/ch/cells.h"
#include "internal/doctor/doctor.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/host_testing.h"
#include "internal/schema/events.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::backup {
namespace {

namespace fs = std::filesystem;
using backup::testing::Put;
// Setup and checks use this context, so they still work once a test has cancelled the one its run
// was given.
const base::Context bg = base::Context::Background();

// Output that calls back once a line holding needle is written.
class Trigger : public std::stringbuf {
 public:
  Trigger(std::string needle, std::function<void()> fire) : needle_(std::move(needle)), fire_(std::move(fire)) {}
  // The whole text so far is searched, so a needle split over two writes is found. The exchange
  // empties fire_ before the call, so the callback runs once, even if it writes output itself.
  int sync() override {
    if (fire_ && str().find(needle_) != std::string::npos) std::exchange(fire_, nullptr)();
    return 0;
  }
  // Checking on each write runs the callback inside the log call, before the code that logs can go
  // on to its next step.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    auto r = std::stringbuf::xsputn(s, n);
    sync();
    return r;
  }

 private:
  std::string needle_;
  std::function<void()> fire_;
};

// orvanel.events on the stand-in, backed up onto its backups disk, which the
// rehearsal root's clickhouse-backups directory leads to, and restored.
class RestoreIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testutil::StandIn();
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    client = *c;
    ASSERT_TRUE(client->Exec(bg, "CREATE DATABASE IF NOT EXISTS orvanel"));
    // A test that failed may have left any of the three behind, and a leftover events_pre_restore
    // would spoil the checks that it is absent.
    for (const char* t : {"events", "events_restore", "events_pre_restore"}) {
      ASSERT_TRUE(client->Exec(bg, fmt::format("DROP TABLE IF EXISTS orvanel.{} SYNC", t)));
    }
    ASSERT_TRUE(client->Exec(bg, schema::TableStatement("orvanel", "events", false)));
    // Three days of 1,000 events give 3,000 rows in three partitions, the starting point of every
    // count below.
    for (int day = 1; day <= 3; ++day) Day(day);
    // The server says where its backups disk lies, and the symlink makes that directory appear
    // under the temporary root. Server and test must therefore share a file system.
    auto disk = client->Query(bg, "SELECT path FROM system.disks WHERE name = 'backups'");
    ASSERT_TRUE(disk && !disk->rows.empty());
    fs::create_directories(p.Data());
    fs::create_symlink(std::string(disk->rows[0][0].text()), p.ClickHouseBackups());
    Put(p.State(), "{}\n");
    Put(p.MasterKey(), secrets::Encode(secrets::Generate()));
    ::chmod(p.MasterKey().c_str(), 0440);
    Put(p.EngineData() + "/state/inputs.json", "[]\n");
    // Whole seconds, between 1000 and 5999 days ahead and drawn anew for each test, so that tests
    // sharing one backups disk are unlikely to hand Backup the same times.
    t0 = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) + 86400 * (1000 + std::random_device{}() % 5000));
  }
  void TearDown() override {
    // The disk belongs to the server and outlasts the test, so the backups are removed one by one.
    // The result is ignored because a test may have removed some itself.
    for (const auto& n : made) (void)backup::removeOnBackupsDisk(root.path(), n);
  }

  // 1,000 events of day d of January 2026.
  void Day(int d) {
    // The events are a minute apart, so the last of them falls at 16:39 UTC and the whole batch
    // stays within day d, in one partition.
    ASSERT_TRUE(client->Exec(
        bg, fmt::format("INSERT INTO orvanel.events (`_time`, `index`, `sourcetype`, `host`, `_raw`) SELECT "
                        "toDateTime64('2026-01-{:02d} 00:00:00', 3, 'UTC') + number * 60, 'main', 'syslog', 'h', "
                        "concat('event ', toString(number), ' of day {}') FROM numbers(1000)",
                        d, d)));
  }

  // A fingerprint that does not depend on the order of rows or on how they lie in parts. XOR alone
  // would cancel out a pair of equal rows, so the count goes with it. The argument is pasted after
  // FROM and may carry a WHERE; a failed query gives its error text, which then shows up in the
  // comparison.
  std::string Sum(const std::string& table) {
    auto r = client->Query(bg, "SELECT count(), groupBitXor(cityHash64(*)) FROM orvanel." + table);
    if (!r || r->rows.empty()) return r ? "none" : r.error().message();
    return backup::cellText(r->rows[0][0]) + "/" + backup::cellText(r->rows[0][1]);
  }

  // The RESTOREs of the backup name that ClickHouse began.
  int64_t Restores(const std::string& name) {
    auto r = client->Query(bg, fmt::format("SELECT count() FROM system.backups WHERE name LIKE '%{}%' AND status IN "
                                           "('RESTORING', 'RESTORED', 'RESTORE_FAILED')",
                                           name));
    // A failed query gives -1, which cannot be taken for a count of none.
    return r && !r->rows.empty() && !r->rows[0].empty() ? ch::toInt(r->rows[0][0]) : -1;
  }

  // Step sets the clock in hours after t0, so a higher step makes a newer backup. The first one of
  // a test is complete and the next rests on it.
  std::string Backed(int step) {
    base::Time t = t0 + absl::Hours(step);
    install::Log quiet;
    install::Sys s(&quiet, true);
    auto r = Backup(bg, root.path(), s, {.ClickHouse = true, .Client = client, .Version = "1.0", .Now = [t] { return t; }});
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method has to
    // return a name.
    EXPECT_TRUE(r.status) << r.status.error().message();
    made.push_back(r.result.Name);
    return r.result.Name;
  }

  RestoreRun Run(const base::Context& ctx, std::ostream& o, RestoreOptions opts) {
    // Clears the pre-restore files of an earlier run in the same test, so that each run begins
    // without them.
    for (const auto& e : fs::directory_iterator(p.Backups())) {
      if (e.path().filename().string().starts_with("pre-restore-")) fs::remove(e.path());
    }
    install::Log log(&o);
    install::Sys sys(&log, true);
    // The fields every run shares are set here and overwrite the caller's; a test passes only what
    // sets its run apart, such as Archive or FromRemote.
    opts.ClickHouse = true;
    opts.Client = client;
    opts.Version = "1.0";
    return Restore(ctx, root.path(), sys, std::move(opts));
  }

  std::optional<ch::Client> client;
  testutil::TempDir root{"restore-ch"};
  // Built from root, so it must stay declared below it: members are initialised in the order of
  // their declaration.
  hostpaths::Paths p{root.path()};
  base::Time t0;
  std::vector<std::string> made;
};

TEST_F(RestoreIT, AnIncrementComesBackAndTheReplacedEventsAreKept) {
  std::string full = Backed(0);
  Day(4);
  std::string inc = Backed(1);
  // Days 1 to 4, 4,000 rows. The live table moves on to days 2 to 5, which is 4,000 rows as well,
  // so only the hash in the fingerprint tells the two apart.
  const std::string backed = Sum("events");
  // The live table moves on: a day gone, a day new.
  ASSERT_TRUE(client->Exec(bg, "ALTER TABLE orvanel.events DROP PARTITION '2026-01-01'"));
  Day(5);
  const std::string moved_on = Sum("events");

  std::ostringstream out;
  auto run = Run(bg, out, {.Archive = inc});
  ASSERT_TRUE(run.status) << run.status.error().message() << out.str();
  EXPECT_EQ(Sum("events"), backed);
  EXPECT_EQ(Sum("events_pre_restore"), moved_on);
  // The scratch name must be free again: after the exchange it held the replaced events, which
  // were then renamed.
  EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_restore"));
  EXPECT_NE(out.str().find(inc + " is an increment on " + full), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("4000 rows restored (4000 when the backup was taken)"), std::string::npos) << out.str();

  // A second restore replaces the first one's kept events.
  Day(6);
  // Days 1 to 4 from the first restore plus day 6. The complete backup restored next has days 1 to
  // 3, hence the 3,000 rows expected after it.
  const std::string before_second = Sum("events");
  std::ostringstream again;
  ASSERT_TRUE(Run(bg, again, {.Archive = full}).status) << again.str();
  EXPECT_EQ(Sum("events_pre_restore"), before_second);
  EXPECT_EQ(backup::cellText(client->Query(bg, "SELECT count() FROM orvanel.events")->rows[0][0]), "3000");

  ASSERT_TRUE(DropReplaced(bg, root.path(), &*client));
  EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_pre_restore"));
  ASSERT_TRUE(DropReplaced(bg, root.path(), &*client));  // nothing to drop is no error
}

// SetUp creates the live table with the replicated argument false; passing true to the stage and
// swap functions is enough to send them down the partition path, so no replica is needed.
TEST_F(RestoreIT, PartitionByPartitionWhereTheLiveTableIsReplicated) {
  std::string name = Backed(0);
  const std::string backed = Sum("events");
  // The live table ends up with days 1, 3 and 7 and the backup has 1, 2 and 3. That covers a
  // partition on both sides, one only in the backup and one only live.
  ASSERT_TRUE(client->Exec(bg, "ALTER TABLE orvanel.events DROP PARTITION '2026-01-02'"));
  Day(7);  // only in the live table
  const std::string day7 = Sum("events WHERE toDate(_time) = '2026-01-07'");
  // The stage and swap functions are called directly here, so the ClickHouse part they need is
  // read from the archive's manifest.
  auto m = backup::verifyArchive(p.Backups() + "/" + name + ".tar.gz");
  ASSERT_TRUE(m && m->ClickHouse);
  std::ostringstream out;
  install::Log log(&out);
  ASSERT_TRUE(stageClickHouse(bg, log, *client, *m->ClickHouse, true)) << out.str();
  EXPECT_NE(out.str().find("the scratch table is created replicated, as this host has it"), std::string::npos);
  EXPECT_NE(out.str().find("SETTINGS allow_different_table_def = 1"), std::string::npos) << out.str();
  ASSERT_TRUE(swapClickHouse(bg, log, *client, *m->ClickHouse, true)) << out.str();
  // All three restored partitions count as replaced, day 2 among them although the live table
  // lacked it; day 7 is the one dropped.
  EXPECT_NE(out.str().find("3 partitions replaced and 1 dropped"), std::string::npos) << out.str();
  EXPECT_EQ(Sum("events"), backed);
  auto days = partitions(bg, *client, "orvanel", "events");
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<std::string>{"20260101", "20260102", "20260103"}));
  // Day 7 is gone from the live table, so its events can only have survived by being attached to
  // the kept table before the drop.
  EXPECT_EQ(Sum("events_pre_restore WHERE toDate(_time) = '2026-01-07'"), day7);
  EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_restore"));
}

TEST_F(RestoreIT, AnInterruptBeforeTheSwapChangesNothingAndOneAfterItStopsNothing) {
  std::string name = Backed(0);
  // Day 8 makes the live table differ from the backup, 4,000 rows against 3,000, so each block can
  // tell whether a swap took place.
  Day(8);
  const std::string live = Sum("events");
  auto inputs = backup::testing::Slurp(p.EngineData() + "/state/inputs.json");
  Put(p.EngineData() + "/state/inputs.json", "[\"after the backup\"]\n");
  {
    auto [ctx, cancel] = bg.WithCancel();
    // waitScratch logs the statement after the RESTORE has begun and before it waits, so the
    // cancel lands while the server may still be filling the scratch table.
    Trigger buf("RESTORE TABLE", cancel);
    std::ostream out(&buf);
    auto run = Run(ctx, out, {.Archive = name});
    ASSERT_FALSE(run.status) << buf.str();
    EXPECT_EQ(Sum("events"), live);
    // The run's own context is done by now, so this holds only if the drop went out under another
    // one and after the RESTORE had ended.
    EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_restore")) << buf.str();
    EXPECT_EQ(backup::testing::Slurp(p.EngineData() + "/state/inputs.json"), "[\"after the backup\"]\n");
    EXPECT_NE(buf.str().find("the files were not changed"), std::string::npos) << buf.str();
  }
  {
    auto [ctx, cancel] = bg.WithCancel();
    // This line is logged once the swap is past, so the cancel comes too late and the run has to
    // finish with the backup's events and files in place.
    Trigger buf("the audit log was kept as it was", cancel);
    std::ostream out(&buf);
    auto run = Run(ctx, out, {.Archive = name});
    ASSERT_TRUE(run.status) << run.status.error().message() << buf.str();
    EXPECT_EQ(backup::cellText(client->Query(bg, "SELECT count() FROM orvanel.events")->rows[0][0]), "3000");
    EXPECT_EQ(backup::testing::Slurp(p.EngineData() + "/state/inputs.json"), inputs);
  }
}

// The RESTORE into the scratch table runs while the chain is read: a base
// whose file changed still ends the run with the chain's sentence, before
// the swap, and leaves neither the scratch table nor a staged tree.
TEST_F(RestoreIT, AChangedBaseStopsTheRunThatRestoresBesideItsCheck) {
  std::string full = Backed(0);
  Day(4);
  std::string inc = Backed(1);
  Day(5);
  const std::string live = Sum("events");
  Put(p.EngineData() + "/state/inputs.json", "[\"after the backups\"]\n");
  std::string biggest;
  uintmax_t size = 0;
  // The largest file of the base is picked, so that half its size is a position well inside it.
  for (const auto& e : fs::recursive_directory_iterator(backup::partDir(root.path(), full))) {
    if (e.is_regular_file() && e.file_size() > size) size = e.file_size(), biggest = e.path().string();
  }
  ASSERT_GT(size, 0u);
  {
    // Opening for both reading and writing keeps the content instead of truncating it. XOR with a
    // value that is not zero changes any byte, 0x00 into 0x5a for one, and the size stays the
    // same.
    std::fstream f(biggest, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    f.get(c);
    // Reading has moved the position on by one, so it is set back to overwrite the same byte; a
    // file stream also needs a seek between a read and a write.
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put(static_cast<char>(c ^ 0x5a));
  }
  // Counted before the run, so that the check below sees only a RESTORE that this run began.
  const int64_t restores = Restores(inc);
  std::ostringstream out;
  auto run = Run(bg, out, {.Archive = inc});
  ASSERT_FALSE(run.status) << out.str();
  // Only the start of the message is compared; what follows the colon depends on which file was
  // the largest.
  const std::string want =
      "the ClickHouse part " + backup::partDir(root.path(), full) + " of " + full + ", which " + inc + " rests on: ";
  EXPECT_TRUE(run.status.error().message().starts_with(want)) << run.status.error().message();
  // The RESTORE had begun, and its table is gone with everything else.
  EXPECT_GT(Restores(inc), restores) << out.str();
  EXPECT_EQ(Sum("events"), live);
  EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_restore"));
  // The swap would have created this table, so its absence shows that the run stopped before it.
  EXPECT_FALSE(tableExists(bg, *client, "orvanel", "events_pre_restore"));
  EXPECT_EQ(backup::testing::Slurp(p.EngineData() + "/state/inputs.json"), "[\"after the backups\"]\n");
  EXPECT_FALSE(fs::exists(p.EngineData() + ".restore"));
  EXPECT_FALSE(fs::exists(p.Etc() + ".restore"));
  EXPECT_NE(out.str().find("the files were not changed"), std::string::npos) << out.str();
}

// One byte in the middle of the complete copy's description flipped, its
// size kept: the doctor says the newest backup's chain fails, the next run
// takes a complete copy and says why, nothing damaged reaches the target,
// and that copy alone restores every event.
TEST_F(RestoreIT, ADamagedBaseIsNeitherRestedOnNorShipped) {
  backup::testing::CheapSeal cheap;
  testutil::TempDir dir("restore-damaged-target");
  backup::BackupTarget target{.Type = "path", .ClickHouse = true};
  target.Path = dir.path();
  const std::string n1 = Backed(0);
  Day(4);
  const std::string n2 = Backed(1);
  const std::string described = backup::partDir(root.path(), n1) + "/.backup";
  const auto size = fs::file_size(described);
  {
    std::fstream f(described, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(size / 2));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put(static_cast<char>(c ^ 0x5a));
  }
  // With the size unchanged, only a checksum can reveal the damage, and that is what the messages
  // below must name.
  ASSERT_EQ(fs::file_size(described), size);
  const std::string damage = "the ClickHouse part " + backup::partDir(root.path(), n1) + " of " + n1 + ", which " + n2 +
                             " rests on: .backup: checksum mismatch (the backup is damaged)";
  {
    doctor::checker ch{.paths = p};
    ch.backupArchive();
    std::string row = install::testing::Rows(ch.report);
    const std::string want =
        "backup archive|warn|" + n2 + " verifies, but not the ClickHouse parts a restore of it reads: " + damage + "|";
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the rest of the row open.
    EXPECT_EQ(row.rfind(want, 0), 0u) << row;
  }

  // The base is never shipped: not by the chain's copy, and not sealed.
  std::ostringstream out;
  install::Log log(&out);
  {
    backup::BackupCopy rec{.Location = target.Location()};
    // A base that cannot be copied is not an error of copyChain: it succeeds with an empty list
    // and gives the reason in the log.
    auto copied = backup::copyChain(bg, log, root.path(), target, {n1}, rec);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_TRUE(copied->empty());
    EXPECT_NE(out.str().find(n1 + ", which this backup rests on, is not at " + target.Location() +
                             " and cannot be copied from this host: its ClickHouse part " +
                             backup::partDir(root.path(), n1) + ": .backup: checksum mismatch"),
              std::string::npos)
        << out.str();
    backup::BackupTarget sealed = target;
    sealed.Passphrase = "a passphrase of the backups";
    const std::string archive = p.Backups() + "/" + n1 + ".tar.gz";
    // The archive still verifies because the changed byte lies in the ClickHouse part beside it;
    // copyBackup has to find it by checking the part's files against the manifest.
    auto m = backup::verifyArchive(archive);
    ASSERT_TRUE(m);
    auto [copy, st] = backup::copyBackup(bg, log, root.path(), sealed, *m, archive);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), n1 + "/clickhouse/.backup: the file on this host no longer matches its checksum in "
                                          "the manifest; it was not sent");
    EXPECT_FALSE(fs::exists(dir.path() + "/" + n1 + "/clickhouse/.backup"));
    // The refused copy may have left files at the target. They are cleared so that the listing
    // further down shows only what the next run sends.
    fs::remove_all(dir.path() + "/" + n1);
    fs::remove(dir.path() + "/" + n1 + ".tar.gz");
  }

  // The next run is complete, says why, and is copied alone.
  Day(5);
  const std::string backed = Sum("events");
  base::Time t3 = t0 + absl::Hours(2);
  install::Sys sys(&log, true);
  // Backup is called directly because Backed sets no target and throws its log away, and both are
  // needed here.
  auto r3 = Backup(bg, root.path(), sys,
                   {.ClickHouse = true, .Client = client, .Version = "1.0", .Now = [t3] { return t3; },
                    .Target = target});
  ASSERT_TRUE(r3.status) << r3.status.error().message() << out.str();
  const std::string n3 = r3.result.Name;
  made.push_back(n3);
  // No chain and no base mean a complete copy, although two earlier backups were there to build
  // on.
  EXPECT_TRUE(r3.result.Chain.empty());
  EXPECT_TRUE(r3.result.Base.empty());
  EXPECT_NE(out.str().find(n2 + " rests on " + n1 + ", whose part is damaged (.backup: checksum mismatch (the backup "
                                                    "is damaged)); taking a complete copy of the events table"),
            std::string::npos)
      << out.str();
  ASSERT_TRUE(r3.result.Copy);
  EXPECT_EQ(r3.result.Copy->Error, "");
  std::vector<std::string> at_target;
  for (const auto& e : fs::directory_iterator(dir.path())) at_target.push_back(e.path().filename().string());
  // A directory lists its entries in no fixed order, so they are sorted before the comparison.
  // Neither n1 nor n2 may be among them.
  std::sort(at_target.begin(), at_target.end());
  EXPECT_EQ(at_target, (std::vector<std::string>{n3, n3 + ".tar.gz"}));
  auto remote = VerifyRemoteBackup(bg, log, target, n3);
  EXPECT_TRUE(remote.status) << remote.status.error().message();
  {
    doctor::checker ch{.paths = p};
    ch.backupArchive();
    EXPECT_EQ(install::testing::Rows(ch.report).rfind("backup archive|ok|" + n3 + " verifies (", 0), 0u)
        << install::testing::Rows(ch.report);
  }

  // From the target alone, into a host that lost its backups and moved on.
  for (const auto& n : {n1, n2, n3}) {
    ASSERT_TRUE(backup::removeOnBackupsDisk(root.path(), n));
    fs::remove(p.Backups() + "/" + n + ".tar.gz");
  }
  // Without day 2 and with day 6 the live table has 5,000 rows, as many as the backup's days 1 to
  // 5, so again the hash and not the count proves the restore.
  ASSERT_TRUE(client->Exec(bg, "ALTER TABLE orvanel.events DROP PARTITION '2026-01-02'"));
  Day(6);
  std::ostringstream restored;
  auto run = Run(bg, restored, {.Archive = n3, .FromRemote = true, .Target = target});
  ASSERT_TRUE(run.status) << run.status.error().message() << restored.str();
  EXPECT_EQ(Sum("events"), backed);
  EXPECT_NE(restored.str().find("5000 rows restored (5000 when the backup was taken)"), std::string::npos)
      << restored.str();
}

}  // namespace
}  // namespace orvanel::backup
