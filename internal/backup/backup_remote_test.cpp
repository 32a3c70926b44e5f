/*
 * Takes backups through a directory target end to end: one root makes archives and ClickHouse
 * parts, copyBackup or SealRemote puts them at the target, and FetchRemoteBackup brings them into
 * a second, clean root, where archive and part are verified again. The fixture writes a part
 * first, then hashes it, then writes the archive, because the manifest in the archive carries
 * those hashes. Tests share one target setting and one log stream; they change the setting between
 * calls and judge much of the outcome by the logged text. The retention tests put small hand-made
 * objects at the target instead of real backups.
 */
#include "internal/backup/backup_remote.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/backup/backup_index.h"
#include "internal/backup/backup_sealrun.h"
#include "internal/backup/backup_target_testing.h"
#include "internal/backup/run/backup.h"
#include "internal/hostpaths/paths.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::backup {
namespace {

namespace fs = std::filesystem;
using testing::CheapSeal;
using testing::Put;
using testing::Slurp;
using testing::MemStream;
const base::Context bg = base::Context::Background();

// A read error ends the loop just as the end of the stream does, so a failed read shows as short
// text and not as a failure.
std::string ReadAll(fsutil::stream::Stream& in) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// The names differ only in the day, so their text order is also their date order; the listing test
// expects kB ahead of kA.
const char* kA = "orvanel-20260101T020000Z";
const char* kB = "orvanel-20260102T020000Z";
const char* kC = "orvanel-20260103T020000Z";
const char* kD = "orvanel-20260104T020000Z";
const char* kE = "orvanel-20260105T020000Z";

// Without a base the base_backup element is left out, which is how remoteBase tells a full backup
// from an increment.
std::string Description(const std::string& base) {
  std::string d = "<config><version>1</version>";
  if (!base.empty()) d += "<base_backup>Disk('backups', '" + base + "')</base_backup>";
  return d + "</config>\n";
}

// Backups of a rehearsal root with their ClickHouse parts, copied to a
// directory target and fetched into another root.
class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Put(p.Etc() + "/engine.env", "ORVANEL_LISTEN=:8080\n");
    Put(p.EngineData() + "/state/inputs.json", "[]\n");
    fs::create_directories(p.Backups());
    fs::create_directories(q.ClickHouseBackups());
    // The target is dir itself, so an object's key is its path below dir. The tests rely on this
    // to read, alter and remove objects behind the target's back.
    target.Path = dir.path();
    target.ClickHouse = true;
  }

  // A backup named name whose part rests on chain (oldest first).
  backup::Manifest Make(const std::string& name, const std::vector<std::string>& chain = {}) {
    // The chain is oldest first, so its last entry is the direct base: Make(kC, {kA, kB}) records
    // the base kB and the chain kA, kB.
    std::string part = partDir(root.path(), name);
    Put(part + "/.backup", Description(chain.empty() ? "" : chain.back()));
    // The name at the end makes this file differ from backup to backup. It is 24 characters long,
    // so the file holds 70024 bytes.
    Put(part + "/data/events/all_1_1_0/data.bin", std::string(70000, 'x') + name);
    Put(part + "/data/events/all_1_1_0/count.txt", "3\n");
    // An empty directory gives no object of its own: a copy still counts three part files
    // (.backup, data.bin, count.txt) beside the archive.
    fs::create_directories(part + "/data/empty");
    backup::Manifest m{.Name = name, .Created = absl::Now()};
    // The hashes are taken once the whole part is on disk. Anything a test adds to the part has to
    // be there before Make, or the manifest will not list it.
    auto files = backup::HashTree(part);
    EXPECT_TRUE(files) << files.error().message();
    m.ClickHouse = backup::ClickHouse{.Disk = "backups", .Backup = name, .Database = "orvanel", .Table = "events",
                                      .Files = *files, .Base = chain.empty() ? "" : chain.back(), .Chain = chain};
    auto st = writeArchive(archive(name), m, trees(p));
    EXPECT_TRUE(st) << st.error().message();
    return m;
  }
  std::string archive(const std::string& name) const { return p.Backups() + "/" + name + ".tar.gz"; }

  BackupCopy Copy(const backup::Manifest& m) {
    auto [c, st] = copyBackup(bg, log, root.path(), target, m, archive(m.Name));
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  testutil::TempDir root{"remote-root"};
  testutil::TempDir clean{"remote-clean"};
  testutil::TempDir dir{"remote-target"};
  // Members are built in the order they are declared: p and q need root and clean, log needs out,
  // and sys needs log. Moving one above what it uses would hand it an object not yet built.
  hostpaths::Paths p{root.path()};
  hostpaths::Paths q{clean.path()};
  BackupTarget target{.Type = "path"};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
};

// kB rests on kA, so asking for kB alone has to bring both backups, each with its archive and its
// part, into the clean root.
TEST_F(RemoteTest, SealedCopiesFetchIntoACleanRoot) {
  CheapSeal cheap;
  target.Passphrase = "a passphrase of the backups";
  auto a = Make(kA);
  auto b = Make(kB, {kA});
  auto ca = Copy(a);
  EXPECT_TRUE(ca.Encrypted);
  EXPECT_EQ(ca.Objects, 4);  // the archive and three part files
  Copy(b);

  pathStore s(dir.path());
  auto listed = s.List(bg, "");
  ASSERT_TRUE(listed);
  // Two backups of four objects each.
  ASSERT_EQ(listed->size(), 8u);
  for (const auto& o : *listed) {
    EXPECT_TRUE(Slurp(dir / o.Key).starts_with("QVSEAL1\n")) << o.Key;
  }
  // Head gives the size as stored, which is the sealed size of the 70024 plain bytes and not the
  // plain size itself.
  EXPECT_EQ(*s.Head(bg, std::string(kA) + "/clickhouse/data/events/all_1_1_0/data.bin"),
            backup::SealedSize(70000 + 24));

  auto rows = ListRemoteBackups(bg, target);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, kB);
  EXPECT_EQ((*rows)[0].PartFiles, 3);

  auto got = FetchRemoteBackup(bg, clean.path(), sys, target, kB);
  ASSERT_TRUE(got) << got.error().message() << out.str();
  EXPECT_EQ(*got, q.Backups() + "/" + kB + ".tar.gz");
  for (const char* n : {kA, kB}) {
    auto m = verifyArchive(q.Backups() + "/" + n + ".tar.gz");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Name, n);
    auto st = backup::VerifyTree(partDir(clean.path(), n), m->ClickHouse->Files);
    EXPECT_TRUE(st) << st.error().message();
  }
  // The part is gathered in a directory with this suffix; after a good fetch only the final name
  // may remain.
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kB) + ".fetching"));
  EXPECT_NE(out.str().find(std::string(kB) + " is an increment on " + kA), std::string::npos);

  // Everything is here now: nothing is fetched again.
  out.str("");
  ASSERT_TRUE(FetchRemoteBackup(bg, clean.path(), sys, target, kB));
  EXPECT_NE(out.str().find("is already on this host; using it"), std::string::npos);
  // The log was emptied before the second fetch, so a match here could not be left over from the
  // first one.
  EXPECT_EQ(out.str().find("fetching orvanel-"), std::string::npos);
  EXPECT_EQ(out.str().find("fetching the ClickHouse part"), std::string::npos);
}

// The same keys hold plain objects first and sealed ones later, read with different passphrase
// settings. A plain object under a passphrase is an UnsealedError unless AllowUnsealed is set; a
// sealed one gives ErrNoPassphrase without a passphrase and ErrCannotOpen with a wrong one.
TEST_F(RemoteTest, SealingMustMatchThePassphrase) {
  CheapSeal cheap;
  auto a = Make(kA);
  Copy(a);  // unsealed
  pathStore s(dir.path());
  BackupTarget sealing = target;
  sealing.Passphrase = "a passphrase of the backups";
  auto unsealed = getObject(bg, s, sealing, std::string(kA) + ".tar.gz");
  ASSERT_FALSE(unsealed);
  const auto* u = base::As<UnsealedError>(unsealed.error());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Key, std::string(kA) + ".tar.gz");
  sealing.AllowUnsealed = true;
  EXPECT_TRUE(getObject(bg, s, sealing, std::string(kA) + ".tar.gz"));

  target.Passphrase = "a passphrase of the backups";
  Copy(a);  // sealed now
  BackupTarget none = target;
  none.Passphrase = "";
  auto noPass = FetchRemoteBackup(bg, clean.path(), sys, none, kA);
  ASSERT_FALSE(noPass);
  EXPECT_TRUE(base::Is(noPass.error(), backup::ErrNoPassphrase)) << noPass.error().message();
  BackupTarget wrong = target;
  wrong.Passphrase = "another passphrase, not the one";
  auto bad = FetchRemoteBackup(bg, clean.path(), sys, wrong, kA);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), backup::ErrCannotOpen)) << bad.error().message();
  // Staging files live in this directory too, as dot files, and is_empty counts them: neither
  // failed fetch may leave even one behind.
  EXPECT_TRUE(fs::is_empty(q.Backups()));
}

TEST_F(RemoteTest, AFetchNeverLeavesAnArchiveThatIsNotTheOneAsked) {
  auto a = Make(kA);
  // The copy now leaves the part out while the manifest still lists its files. The later fetch of
  // kA therefore gets its archive and then fails on a part object.
  target.ClickHouse = false;
  Copy(a);
  // The archive of A under the name of C: rollback by renaming.
  fs::copy_file(dir / (std::string(kA) + ".tar.gz"), dir / (std::string(kC) + ".tar.gz"));
  // The archive is intact, so a checksum of its contents would pass. What gives it away is the
  // manifest inside, which names kA while kC was asked for.
  auto renamed = FetchRemoteBackup(bg, clean.path(), sys, target, kC);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), std::string(kC) + ".tar.gz at " + dir.path() + " holds the backup " + kA +
                                           ", not " + kC + "; nothing was fetched");
  EXPECT_TRUE(fs::is_empty(q.Backups()));

  // What a fetch killed half way leaves is replaced and never taken for the
  // backup itself.
  Put(q.Backups() + "/." + kA + ".tar.gz.fetching", "cut short");
  auto got = FetchRemoteBackup(bg, clean.path(), sys, target, kA);
  ASSERT_FALSE(got);  // the part objects are not at the target
  EXPECT_NE(got.error().message().find("not found"), std::string::npos) << got.error().message();
  // The archive stays although the fetch as a whole failed, since it was complete and verified
  // before the part was tried. Only the staging names have to be gone.
  EXPECT_TRUE(verifyArchive(q.Backups() + "/" + kA + ".tar.gz"));
  EXPECT_FALSE(fs::exists(q.Backups() + "/." + kA + ".tar.gz.fetching"));
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kA) + ".fetching"));

  EXPECT_EQ(FetchRemoteBackup(bg, clean.path(), sys, target, "x\"y").error().message(),
            "\"x\\\"y\" is not a backup name; `orvanel backup list --remote` shows them");
}

// A fetch killed with SIGKILL, once while the archive comes and once while
// the part does: no archive ever stands under the backup's name unfetched,
// the part is never there half, and the next fetch succeeds.
TEST_F(RemoteTest, AKillNineDuringAFetchLeavesNoHalfBackup) {
  CheapSeal cheap;
  target.Passphrase = "a passphrase of the backups";
  // Random bytes do not shrink under gzip, so these 24 MiB keep the archive's transfer going long
  // enough for a poll every millisecond to catch its staging file. The 48 MiB file in the part
  // does the same for the second kill.
  ASSERT_EQ(std::system(("head -c 25165824 /dev/urandom > '" + p.EngineData() + "/state/big.bin'").c_str()), 0);
  std::string part = partDir(root.path(), kA);
  fs::create_directories(part + "/data/events/all_1_1_0");
  ASSERT_EQ(std::system(("head -c 50331648 /dev/urandom > '" + part + "/data/events/all_1_1_0/big.bin'").c_str()), 0);
  // Make runs after both large files are written, so the archive takes in the first and the part's
  // hashes cover the second.
  auto a = Make(kA);
  Copy(a);
  const std::string archived = q.Backups() + "/" + kA + ".tar.gz";
  const std::string staged = q.Backups() + "/." + kA + ".tar.gz.fetching";
  const std::string fetching = partDir(clean.path(), kA) + ".fetching";
  // Runs a fetch in a child process and kills it as soon as the path seen exists. The answer is
  // true only if the path showed up and the child died of a signal: a fetch that finished first
  // exits normally and fails the test instead of passing for an interrupted one.
  auto killedAt = [&](const std::string& seen) {
    pid_t pid = testutil::ForkRun([&] {
      std::ostringstream o;
      install::Log l(&o);
      install::Sys s(&l, true);
      return FetchRemoteBackup(bg, clean.path(), s, target, kA) ? 0 : 1;
    });
    bool there = false;
    // The deadline ends the wait if the path never appears. The kill and the waitpid follow in
    // either case, so no child outlives the call.
    for (testutil::Deadline d; !there && d.Before();) {
      struct stat st;
      there = ::lstat(seen.c_str(), &st) == 0;
      if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return there && WIFSIGNALED(status);
  };
  // While the archive comes: nothing under its name.
  ASSERT_TRUE(killedAt(staged));
  EXPECT_FALSE(fs::exists(archived));
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kA)));
  // While the part comes: the verified archive, and only the part's staging.
  fs::remove(staged);
  ASSERT_TRUE(killedAt(fetching));
  EXPECT_TRUE(verifyArchive(archived));
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kA)));
  EXPECT_TRUE(fs::exists(fetching));
  // The next fetch takes the archive and fetches the part again.
  auto got = FetchRemoteBackup(bg, clean.path(), sys, target, kA);
  ASSERT_TRUE(got) << got.error().message() << out.str();
  // Checks every file the manifest lists, the 48 MiB one included, so nothing of the interrupted
  // part can have slipped into the final one.
  EXPECT_TRUE(backup::VerifyTree(partDir(clean.path(), kA), a.ClickHouse->Files));
  EXPECT_FALSE(fs::exists(fetching));
  EXPECT_FALSE(fs::exists(staged));
}

// The target has no passphrase here, so no seal can notice the change; the checksum in the
// manifest is what has to catch it.
TEST_F(RemoteTest, AFlippedByteInAPartFileFetchesNothingOfThePart) {
  auto a = Make(kA);
  Copy(a);
  std::string obj = dir / (std::string(kA) + "/clickhouse/data/events/all_1_1_0/data.bin");
  std::string body = Slurp(obj);
  // Byte 100 lies in the run of x, and flipping its lowest bit turns x (0x78) into y (0x79). The
  // size stays the same, so comparing sizes alone would miss it.
  body[100] ^= 1;
  Put(obj, body);
  auto got = FetchRemoteBackup(bg, clean.path(), sys, target, kA);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            std::string(kA) + "/clickhouse/data/events/all_1_1_0/data.bin: the object's checksum does not match the "
                              "manifest");
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kA)));
  EXPECT_FALSE(fs::exists(partDir(clean.path(), kA) + ".fetching"));
}

// The target a 32 MiB tmpfs in a mount namespace of the test's own, the
// archive 40 MiB that gzip cannot shrink: the copy fails, the run stands.
TEST_F(RemoteTest, ACopyToAFullTargetFailsAndTheRunStands) {
  // Mounting needs root and a kernel that permits new mount namespaces; elsewhere the test is
  // skipped and not failed.
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs unshare -m";
  ASSERT_EQ(std::system(("head -c 41943040 /dev/urandom > '" + p.EngineData() + "/state/random.bin'").c_str()), 0);
  // The body reports through the text it returns and uses no EXPECT; an empty text means that
  // every check in it held.
  std::string said = testutil::InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    // This has to come before the tmpfs mount: where mounts are shared, a new one would otherwise
    // spread from this namespace back to the host's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts failed";
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=32m") != 0) return "mount failed";
    BackupOptions opts{.Keep = 2, .Target = target};
    base::Time t = absl::FromUnixSeconds(1767232800);
    opts.Now = [t] { return t; };
    auto run = backup::Backup(bg, root.path(), sys, std::move(opts));
    std::string why;
    // The run and its copy are judged apart: the run's status must be good while the error of the
    // copy sits in result.Copy.
    if (!run.status) return "the run failed: " + run.status.error().message();
    if (!run.result.Copy) return "no copy record";
    if (run.result.Copy->Error.find("no space left on device") == std::string::npos) {
      why += "copy error: " + run.result.Copy->Error + "\n";
    }
    // The walk also yields directories, so a failed copy has to take away its empty directories as
    // well as its partial objects.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      why += "left at the target: " + e.path().string() + "\n";
    }
    // The failure must also reach the status file, which outlives the run, and not just the
    // returned result.
    BackupStatus st;
    if (!ReadBackupStatus(root.path(), &st) || st.Copied || st.CopyError.empty())
      why += "the status has no copy error\n";
    if (out.str().find("the copy to " + dir.path() + " failed: ") == std::string::npos) why += out.str();
    return why;
  });
  EXPECT_EQ(said, "");
}

TEST_F(RemoteTest, SealingAnIncrementSealsItsBasesFirst) {
  CheapSeal cheap;
  Make(kA);
  Make(kB, {kA});
  auto c = Make(kC, {kA, kB});
  EXPECT_EQ(SealRemote(bg, root.path(), sys, target, "", "alice").error().message(),
            "this host has no backup passphrase: `sudo orvanel backup passphrase generate` sets one, then `orvanel "
            "backup seal` copies the newest backup sealed");
  Copy(c);  // plain
  target.Passphrase = "a passphrase of the backups";
  auto r = SealRemote(bg, root.path(), sys, target, "", "alice");
  ASSERT_TRUE(r) << r.error().message() << out.str();
  EXPECT_EQ(r->Name, kC);
  EXPECT_EQ(r->Chain, (std::vector<std::string>{kA, kB}));
  // Three backups, kA, kB and kC, of four objects each.
  EXPECT_EQ(r->Objects, 12);
  size_t steps = 0;
  // Stepping at past each match lets the search move on; without it the same heading would be
  // found forever.
  for (size_t at = 0; (at = out.str().find("==> Sealing ", at)) != std::string::npos; ++at) ++steps;
  EXPECT_EQ(steps, 3u) << out.str();
  EXPECT_LT(out.str().find("==> Sealing " + std::string(kA)), out.str().find("==> Sealing " + std::string(kC)));
  // Walks the whole target and not just the keys of kC, so a base left plain, or an object of the
  // earlier plain copy, fails here.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) {
      EXPECT_TRUE(Slurp(e.path()).starts_with("QVSEAL1\n")) << e.path();
    }
  }
  std::string audit = Slurp(p.AuditFile());
  EXPECT_NE(audit.find("\"event\":\"backup.seal\""), std::string::npos) << audit;

  // With the local archive of kA gone, kC cannot be sealed as a whole. The error names the missing
  // base first and then the backup asked for.
  fs::remove(archive(kA));
  auto gone = SealRemote(bg, root.path(), sys, target, kC, "alice");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with(std::string(kA) + ", to seal with " + kC + ": "))
      << gone.error().message();
}

// Without a passphrase a target off this host is accepted only if the stored target file already
// names the same place. A directory target passes without one.
TEST_F(RemoteTest, OffHostTargetsNeedAPassphraseUnlessAlreadyStored) {
  BackupTarget s3{.Type = "s3", .Bucket = "bkp", .Prefix = "p"};
  BackupTarget sftp{.Type = "sftp", .Path = "b", .Host = "Backup.Example", .Port = 22, .User = "u"};
  EXPECT_TRUE(CheckNewTarget(root.path(), BackupTarget{.Type = "path", .Path = "/mnt"}));
  EXPECT_TRUE(base::Is(CheckNewTarget(root.path(), s3).error(), ErrTargetNeedsPassphrase));
  Put(BackupTargetFile(root.path()), R"({"type": "", "bucket": "bkp", "prefix": "p", "secret_key": "x"})");
  BackupTarget again = s3;
  // Slashes around the prefix and a new secret key do not make it another place, but another
  // bucket does.
  again.Prefix = "/p/";
  again.SecretKey = "new";
  EXPECT_TRUE(CheckNewTarget(root.path(), again));
  again.Bucket = "other";
  EXPECT_FALSE(CheckNewTarget(root.path(), again));
  EXPECT_FALSE(CheckNewTarget(root.path(), sftp));
  // The host matches whatever its case, and a stored target without a port matches port 22. The
  // user counts as part of the place, so changing it below is refused.
  Put(BackupTargetFile(root.path()), R"({"type": "sftp", "host": "backup.example", "user": "u", "path": "b"})");
  EXPECT_TRUE(CheckNewTarget(root.path(), sftp));
  sftp.User = "v";
  EXPECT_FALSE(CheckNewTarget(root.path(), sftp));
  // Once this host has a passphrase, the place no longer matters: the target with the changed
  // user, refused just above, now passes.
  Put(p.BackupPassphrase(), "a passphrase of the backups\n");
  EXPECT_TRUE(CheckNewTarget(root.path(), sftp));
}

// Copies A < B < C < D < E, D resting on C and C on A, E on D.
class RemoteRetentionTest : public RemoteTest {
 protected:
  // Writes an object straight to the target, without copyBackup. Given a passphrase, it passes the
  // body through a Sealer's Reader first, so the target holds what a sealed copy would.
  void Object(const std::string& key, const std::string& body, const std::string& passphrase = "") {
    std::string bytes = body;
    if (!passphrase.empty()) {
      auto sealer = backup::NewSealer(passphrase);
      ASSERT_TRUE(sealer);
      auto prefix = backup::NoncePrefix();
      auto r = (*sealer)->Reader(std::make_unique<MemStream>(body), *prefix);
      bytes = ReadAll(*r);
    }
    Put(dir / key, bytes);
  }
  void Copies(const std::string& passphrase) {
    // Maps each copy to its base: kE rests on kD, kD on kC and kC on kA, while kB stands alone.
    // Iteration goes by name, so the order written here has no effect.
    std::map<std::string, std::string> base = {{kB, ""}, {kC, kA}, {kD, kC}, {kE, kD}, {kA, ""}};
    for (const auto& [n, b] : base) {
      Object(n + ".tar.gz", "archive", passphrase);
      Object(n + "/clickhouse/.backup", Description(b), passphrase);
    }
    // Neither object is a backup copy to retention: one has a backup's file name but sits below
    // another prefix, the other has a different kind of name.
    Object("exports/orvanel-20260101T020000Z.tar.gz", "not a backup");
    Object("pre-upgrade-20250101T000000Z.tar.gz", "never pruned here");
  }
};

// Keeping two means kE and kD. kD needs kC, and kC needs kA, so four copies stay and only kB,
// which nothing rests on, goes.
TEST_F(RemoteRetentionTest, KeptChainsStayWhole) {
  CheapSeal cheap;
  Copies("");
  pruneRemoteKeep(bg, log, target, 2);
  for (const char* n : {kA, kC, kD, kE}) EXPECT_TRUE(fs::exists(dir / (std::string(n) + ".tar.gz"))) << n;
  EXPECT_FALSE(fs::exists(dir / (std::string(kB) + ".tar.gz")));
  EXPECT_FALSE(fs::exists(dir / kB));
  EXPECT_TRUE(fs::exists(dir / "exports/orvanel-20260101T020000Z.tar.gz"));
  EXPECT_TRUE(fs::exists(dir / "pre-upgrade-20250101T000000Z.tar.gz"));
  std::string loc = dir.path();
  // For kA the log names kD and not kC, its direct dependent: the line tells which kept backup
  // holds the whole chain in place.
  EXPECT_NE(out.str().find("retention at " + loc + ": kept " + kA + ", which " + kD + " rests on"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("retention at " + loc + ": kept " + kC + ", which " + kD + " rests on"), std::string::npos);
  // The two objects are the archive and the .backup description.
  EXPECT_NE(out.str().find("retention: removed the copy of " + std::string(kB) + " (2 objects)"), std::string::npos);
}

// If the description of kD cannot be opened, its bases are unknown, and removing any copy could
// break a chain that is to be kept. Retention then gives up as a whole, and even kB stays.
TEST_F(RemoteRetentionTest, AnUnreadableDescriptionRemovesNothing) {
  CheapSeal cheap;
  Copies("the passphrase the copies were sealed with");
  target.Passphrase = "the passphrase that replaced it";
  pruneRemoteKeep(bg, log, target, 2);
  for (const char* n : {kA, kB, kC, kD, kE}) EXPECT_TRUE(fs::exists(dir / (std::string(n) + ".tar.gz"))) << n;
  EXPECT_NE(out.str().find("retention at " + dir.path() + ": cannot tell what " + kD + " rests on ("),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("; nothing removed"), std::string::npos);

  // A missing description still means a full backup.
  out.str("");
  target.Passphrase = "the passphrase the copies were sealed with";
  fs::remove(dir / (std::string(kD) + "/clickhouse/.backup"));
  pruneRemoteKeep(bg, log, target, 2);
  // With its description gone kD counts as a full backup, so the chain from kE ends there and
  // nothing holds kC or kA any longer. Missing and unreadable thus lead to opposite results.
  EXPECT_FALSE(fs::exists(dir / (std::string(kC) + ".tar.gz"))) << out.str();
  EXPECT_FALSE(fs::exists(dir / (std::string(kA) + ".tar.gz")));
  EXPECT_TRUE(fs::exists(dir / (std::string(kD) + ".tar.gz")));
}

}  // namespace
}  // namespace orvanel::backup
