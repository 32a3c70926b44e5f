// The target stores against real peers on 127.0.0.1: moto_server (read back
// with boto3, from the tests' Python environment, ORVANEL_TEST_VENV or
// ~/.cache/orvanel-venv/test) and an OpenSSH sshd of the test's own with
// internal-sftp; sealed objects opened again by the Python sealed reader.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <absl/strings/str_split.h>
#include <absl/strings/strip.h>
#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/backup/backup_remote.h"
#include "internal/backup/backup_target_testing.h"
#include "internal/egress/peers_testing.h"
#include "internal/hostpaths/paths.h"
#include "internal/proc/proc.h"
#include "internal/s3/s3.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/testutil.h"

namespace orvanel::backup {
namespace {

namespace fs = std::filesystem;
using testing::CheapSeal;
using testing::MemStream;
const base::Context bg = base::Context::Background();
using egress::testing::Slurp;
using egress::testing::Spit;

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string Venv() {
  std::string venv = testutil::Env("ORVANEL_TEST_VENV");
  return venv.empty() ? testutil::Env("HOME") + "/.cache/orvanel-venv/test" : venv;
}

struct Ran {
  int status = -1;
  std::string output;
};
Ran Exec(const std::vector<std::string>& argv, const std::string& dir) {
  std::string out = dir + "/run.out";
  pid_t pid = testutil::Spawn(argv, {.out = out});
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(out)};
}

const char* kA = "orvanel-20260101T020000Z";
const char* kB = "orvanel-20260102T020000Z";
const std::string kPass = "a passphrase of the backups";

// The plain SHA-256 of a sealed file, as the Python reader opens it.
std::string OpenedSHA(const std::string& file, const std::string& dir) {
  std::string script = testutil::SourcePath("internal/backup/testdata/sealed.py").string();
  std::string cmd = "/usr/bin/python3 '" + script + "' open '" + kPass + "' < '" + file + "' | sha256sum > '" + dir +
                    "/sha.out'";
  if (std::system(cmd.c_str()) != 0) return "";
  return Slurp(dir + "/sha.out").substr(0, 64);
}

// Backups of a rehearsal root with ClickHouse parts, copied to a target of
// the test's, fetched into a clean root.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(p.Etc());
    Spit(p.Etc() + "/engine.env", "ORVANEL_LISTEN=:8080\n");
    fs::create_directories(p.EngineData() + "/state");
    Spit(p.EngineData() + "/state/inputs.json", "[]\n");
    fs::create_directories(p.Backups());
    fs::create_directories(q.ClickHouseBackups());
  }
  backup::Manifest Make(const std::string& name, const std::vector<std::string>& chain = {}) {
    std::string part = partDir(root.path(), name);
    fs::create_directories(part + "/data/events/all_1_1_0");
    std::string d = "<config>";
    if (!chain.empty()) d += "<base_backup>Disk('backups', '" + chain.back() + "')</base_backup>";
    Spit(part + "/.backup", d + "</config>\n");
    Spit(part + "/data/events/all_1_1_0/data.bin", std::string(200000, 'y') + name);
    backup::Manifest m{.Name = name, .Created = absl::Now()};
    auto files = backup::HashTree(part);
    EXPECT_TRUE(files);
    m.ClickHouse = backup::ClickHouse{.Disk = "backups", .Backup = name, .Database = "orvanel", .Table = "events",
                                      .Files = *files, .Base = chain.empty() ? "" : chain.back(), .Chain = chain};
    EXPECT_TRUE(writeArchive(p.Backups() + "/" + name + ".tar.gz", m, trees(p)));
    return m;
  }
  // Copies A and B (on A) sealed, fetches B into the clean root and checks
  // both there.
  void RoundTrip(BackupTarget& target) {
    CheapSeal cheap;
    target.ClickHouse = true;
    target.Passphrase = kPass;
    for (const auto& m : {Make(kA), Make(kB, {kA})}) {
      auto [c, st] = copyBackup(bg, log, root.path(), target, m, p.Backups() + "/" + m.Name + ".tar.gz");
      ASSERT_TRUE(st) << st.error().message() << out.str();
      EXPECT_EQ(c.Objects, 3);
    }
    auto rows = ListRemoteBackups(bg, target);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].Name, kB);
    EXPECT_EQ((*rows)[1].PartFiles, 2);
    auto got = FetchRemoteBackup(bg, clean.path(), sys, target, kB);
    ASSERT_TRUE(got) << got.error().message() << out.str();
    for (const char* n : {kA, kB}) {
      auto m = verifyArchive(q.Backups() + "/" + n + ".tar.gz");
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_TRUE(backup::VerifyTree(partDir(clean.path(), n), m->ClickHouse->Files));
    }
    auto s = target.open();
    ASSERT_TRUE(s);
    EXPECT_TRUE(base::Is((*s)->Head(bg, "missing").error(), errNotFound));
    EXPECT_TRUE(base::Is((*s)->Get(bg, "missing").error(), errNotFound));
    removeRemote(bg, log, **s, target, kA);
    auto left = (*s)->List(bg, "");
    ASSERT_TRUE(left);
    for (const auto& o : *left) EXPECT_FALSE(o.Key.starts_with(kA)) << o.Key;
    (void)(*s)->Close(bg);
  }

  testutil::TempDir root{"peer-root"};
  testutil::TempDir clean{"peer-clean"};
  hostpaths::Paths p{root.path()};
  hostpaths::Paths q{clean.path()};
  std::ostringstream out;
  install::Log log{&out};
  install::Sys sys{&log, true};
};

class S3Peer : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (!egress::testing::Exists(Venv() + "/bin/moto_server")) GTEST_SKIP() << "no moto_server in " << Venv();
    port_ = testutil::FreePort();  // claimed, below the ephemeral range: moto binds it itself
    proc_.Start({Venv() + "/bin/moto_server", "-H", "127.0.0.1", "-p", std::to_string(port_)}, dir_ / "moto.log");
    ASSERT_TRUE(testutil::WaitPort(port_)) << Slurp(dir_ / "moto.log");
    Ran r = Exec({Venv() + "/bin/python", Oracle(), "bucket", endpoint(), "backups"}, dir_.path());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::string Oracle() { return testutil::SourcePath("internal/s3/testdata/boto_oracle.py").string(); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  BackupTarget target() const {
    return {.Type = "s3", .Endpoint = endpoint(), .Bucket = "backups", .Prefix = "site/a", .AccessKey = "AKIDTEST",
            .SecretKey = "secret/key+test"};
  }
  testutil::TempDir dir_{"peer-moto"};
  egress::testing::Process proc_;
  int port_ = 0;
};

TEST_F(S3Peer, SealedCopiesFetchBack) {
  BackupTarget t = target();
  RoundTrip(t);
  // boto3 reads what is left; the Python reader opens it to the manifest's
  // checksum.
  auto m = verifyArchive(p.Backups() + "/" + kB + ".tar.gz");
  ASSERT_TRUE(m);
  std::vector<std::string> argv = {Venv() + "/bin/python", Oracle(), "check", endpoint(), "backups"};
  for (const auto& f : m->ClickHouse->Files) {
    if (!f.Dir) argv.push_back("site/a/" + std::string(kB) + "/clickhouse/" + f.Path);
  }
  Ran r = Exec(argv, dir_.path());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("missing"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("uploads\t0"), std::string::npos) << r.output;
}

// What a killed copy left: an upload begun and never finished.
TEST_F(S3Peer, StaleUploadsAreAborted) {
  std::string begin = "import boto3\nfrom botocore.config import Config\n"
                      "s3 = boto3.client('s3', endpoint_url='" + endpoint() + "', region_name='us-east-1', "
                      "aws_access_key_id='AKIDTEST', aws_secret_access_key='secret/key+test', "
                      "config=Config(s3={'addressing_style': 'path'}))\n"
                      "s3.create_multipart_upload(Bucket='backups', Key='site/a/orvanel-20260101T020000Z.tar.gz')\n"
                      "s3.create_multipart_upload(Bucket='backups', Key='elsewhere/x')\n";
  Spit(dir_ / "begin.py", begin);
  Ran r = Exec({Venv() + "/bin/python", dir_ / "begin.py"}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.output;
  // moto dates every upload 2010-11-10T20:48:33Z; the sweep goes by the
  // client's clock, set here a minute short of a day after it, then a minute
  // past, then left to the real one.
  const absl::Time begun = absl::FromUnixSeconds(1289422113);
  struct Case {
    std::optional<absl::Time> now;
    int aborted;
    const char* left;
  } cases[] = {
      {begun + absl::Hours(24) - absl::Minutes(1), 0, "uploads\t2"},
      {begun + absl::Hours(24) + absl::Minutes(1), 1, "uploads\t1"},  // the other prefix is not the target's
      {std::nullopt, 0, "uploads\t1"},
  };
  for (const auto& k : cases) {
    auto c = s3::New(target().s3Config());
    ASSERT_TRUE(c);
    if (k.now) c->Now = [t = *k.now] { return t; };
    s3Store s(std::move(*c));
    auto n = s.abortStaleUploads(bg, absl::Hours(24));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, k.aborted) << (k.now ? absl::FormatTime(*k.now) : "now");
    Ran left = Exec({Venv() + "/bin/python", Oracle(), "check", endpoint(), "backups"}, dir_.path());
    EXPECT_NE(left.output.find(k.left), std::string::npos) << left.output;
  }
}

// A copy stopped as a cancelled run stops it, once boto3 sees three of its
// parts at the store: no upload and no object of it is left. 6 GiB because
// only an object over the 5 GiB single-PUT limit goes in parts (64 MiB each
// here); the file is sparse, so it takes no disk, and the cancel comes early
// because moto holds every part in memory.
TEST_F(S3Peer, ACancelledLargeCopyLeavesNoUpload) {
  const std::string archive = p.Backups() + "/" + kA + ".tar.gz";
  Spit(archive, "");
  ASSERT_EQ(::truncate(archive.c_str(), int64_t{6} << 30), 0);
  backup::Manifest m{.Name = kA, .Created = absl::Now()};
  const std::string key = "site/a/" + std::string(kA) + ".tar.gz";
  auto [ctx, cancel] = bg.WithCancel();
  std::optional<base::Status> copied;
  std::thread copy([&, ctx = ctx] { copied = copyBackup(ctx, log, root.path(), target(), m, archive).second; });
  Ran seen = Exec({Venv() + "/bin/python", Oracle(), "parts", endpoint(), "backups", key, "3"}, dir_.path());
  cancel();
  copy.join();
  ASSERT_EQ(seen.status, 0) << seen.output;
  ASSERT_FALSE(*copied);
  EXPECT_TRUE(base::Is(copied->error(), base::kCanceled)) << copied->error().message();
  EXPECT_EQ(copied->error().message().find("could not be aborted"), std::string::npos) << copied->error().message();
  Ran left = Exec({Venv() + "/bin/python", Oracle(), "check", endpoint(), "backups", key}, dir_.path());
  EXPECT_NE(left.output.find(key + "\tmissing"), std::string::npos) << left.output;
  EXPECT_NE(left.output.find("uploads\t0"), std::string::npos) << left.output;
  EXPECT_NE(left.output.find("objects\t0"), std::string::npos) << left.output;
  ::unlink(archive.c_str());
}

// Keys (host, and the client's id authorized) and an sshd_config in dir for
// an sshd of the test's own on 127.0.0.1, with extra at its end; the port.
int SshdSetUp(const testutil::TempDir& dir, const std::string& extra) {
  ::mkdir("/run/sshd", 0755);
  EXPECT_TRUE(Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir / "host"));
  EXPECT_TRUE(Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir / "id"));
  int port = testutil::FreePort();
  Spit(dir / "authorized_keys", Slurp(dir / "id.pub"));
  Spit(dir / "sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + dir / "host" +
                                "\nPidFile " + dir / "pid" + "\nAuthorizedKeysFile " + dir / "authorized_keys" +
                                "\nStrictModes no\nUsePAM no\nPermitRootLogin yes\nPasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\nSubsystem sftp internal-sftp\n" +
                                extra);
  return port;
}

// An sshd of the test's own, the account the current one (root in the test
// container), its key pinned.
class SFTPPeer : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (!egress::testing::Exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is missing";
    if (::geteuid() != 0) GTEST_SKIP() << "sshd logs in as root here";
    port_ = SshdSetUp(dir_, "");
    proc_.Start({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ / "sshd_config"}, dir_ / "log");
    ASSERT_TRUE(egress::testing::WaitTCP("127.0.0.1", port_)) << Slurp(dir_ / "log");
    fs::create_directories(dir_ / "remote");
  }
  BackupTarget target() {
    std::vector<std::string> pub = absl::StrSplit(Slurp(dir_ / "host.pub"), ' ');
    return {.Type = "sftp", .Path = dir_ / "remote/backups", .Host = "127.0.0.1", .Port = port_, .User = "root",
            .PrivateKey = Slurp(dir_ / "id"), .HostKey = pub[0] + " " + pub[1]};
  }
  testutil::TempDir dir_{"peer-sshd"};
  egress::testing::Process proc_;
  int port_ = 0;
};

TEST_F(SFTPPeer, SealedCopiesFetchBack) {
  BackupTarget t = target();
  RoundTrip(t);
  EXPECT_EQ(HostKeyFingerprint(t.HostKey).substr(0, 7), "SHA256:");
  auto scan = t.ScanHostKey(bg);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->Type, "ssh-ed25519");
  EXPECT_EQ(scan->Fingerprint, HostKeyFingerprint(t.HostKey));
  // Every object left at the host opens with the Python reader; the part
  // files to the manifest's checksums.
  auto m = verifyArchive(p.Backups() + "/" + kB + ".tar.gz");
  ASSERT_TRUE(m);
  for (const auto& f : m->ClickHouse->Files) {
    if (f.Dir) continue;
    std::string at = dir_ / ("remote/backups/" + std::string(kB) + "/clickhouse/" + f.Path);
    EXPECT_TRUE(Slurp(at).starts_with("QVSEAL1\n")) << at;
    EXPECT_EQ(OpenedSHA(at, dir_.path()), f.SHA256) << f.Path;
  }
  EXPECT_TRUE(t.Probe(bg));
  // Nothing of the removed backup stays, its directories neither.
  EXPECT_FALSE(fs::exists(dir_ / ("remote/backups/" + std::string(kA))));
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// The target command against the sshd: the key is pinned only once the
// fingerprint typed is the one the host presents.
class SFTPPeerIT : public SFTPPeer {};

TEST_F(SFTPPeerIT, TheTargetCommandPinsTheHostKeyOnlyAfterItsFingerprint) {
  std::string binary = testutil::Env("ORVANEL_BINARY");
  if (binary.empty()) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Spit(p.State(), "{}\n");
  Spit(p.MasterKey(), secrets::Encode(secrets::Generate()));
  ::chmod(p.MasterKey().c_str(), 0440);
  Spit(p.BackupPassphrase(), "a passphrase of the backups\n");
  ::chmod(p.BackupPassphrase().c_str(), 0600);
  auto set = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = {binary, "backup", "target", "set", "--root=" + root.path(), "--host", "127.0.0.1",
                                     "--port", std::to_string(port_), "--user", "root", "--key-file", dir_ / "id",
                                     "--path", dir_ / "remote/backups"};
    argv.insert(argv.end(), more.begin(), more.end());
    auto r = proc::Run(bg.WithTimeout(testutil::kWait), argv, {.merge_stderr = true});
    EXPECT_TRUE(r);
    return r ? *r : proc::Output{};
  };
  std::vector<std::string> pub = absl::StrSplit(Slurp(dir_ / "host.pub"), ' ');
  const std::string fp = HostKeyFingerprint(pub[0] + " " + pub[1]);

  auto first = set({});
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.out.find("127.0.0.1 presents the ssh-ed25519 host key " + fp +
                           "; check it there (ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub) and run again with "
                           "--host-key " + fp),
            std::string::npos)
      << first.out;
  EXPECT_FALSE(fs::exists(BackupTargetFile(root.path())));

  auto wrong = set({"--host-key", "SHA256:AAAAthisisnotthekey"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find(", not SHA256:AAAAthisisnotthekey; nothing stored"), std::string::npos) << wrong.out;
  EXPECT_FALSE(fs::exists(BackupTargetFile(root.path())));

  std::string lower = fp;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = set({"--host-key", "  " + lower + " "});
  ASSERT_EQ(ok.status, 0) << ok.out;
  auto stored = ReadBackupTarget(root.path(), MasterKey(root.path()));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->HostKey, pub[0] + " " + pub[1]);  // the key itself, not the fingerprint
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// An sftp-only account jailed with ChrootDirectory, as a backup host gives
// one: the target's path is inside the jail. sshd runs in a mount namespace
// of its own, where a 4 MiB tmpfs in the jail is the full disk; both go when
// it stops. The jail sits under /run: sshd refuses one below a directory
// others may write (/tmp).
class SFTPChrootIT : public PeerTest {
 protected:
  void SetUp() override {
    PeerTest::SetUp();
    if (!egress::testing::Exists("/usr/sbin/sshd")) GTEST_SKIP() << "/usr/sbin/sshd is missing";
    if (::geteuid() != 0 || !Sh("unshare -m true")) GTEST_SKIP() << "needs root and unshare -m";
    ::mkdir("/run/sshd", 0755);
    jail_ = "/run/" + testutil::UniqueName("orvanel-sftp-jail-");
    fs::create_directories(jail_ + "/full");
    fs::create_directories(jail_ + "/backups");
    ::chmod(jail_.c_str(), 0755);
    port_ = SshdSetUp(dir_, "Match User root\n  ChrootDirectory " + jail_ +
                                "\n  ForceCommand internal-sftp\n  AllowTcpForwarding no\n");
    proc_.Start({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                 "mount -t tmpfs -o size=4m tmpfs '" + jail_ + "/full' && exec /usr/sbin/sshd -D -e -f '" +
                     dir_ / "sshd_config" + "'"},
                dir_ / "log");
    ASSERT_TRUE(egress::testing::WaitTCP("127.0.0.1", port_)) << Slurp(dir_ / "log");
  }
  void TearDown() override {
    proc_.Stop();
    if (!jail_.empty()) fs::remove_all(jail_);
  }
  BackupTarget target(const std::string& path) {
    std::vector<std::string> pub = absl::StrSplit(Slurp(dir_ / "host.pub"), ' ');
    return {.Type = "sftp", .Path = path, .Host = "127.0.0.1", .Port = port_, .User = "root",
            .PrivateKey = Slurp(dir_ / "id"), .HostKey = pub[0] + " " + pub[1]};
  }
  // What the jail's full disk holds, seen from inside sshd's namespace.
  std::string onFullDisk() {
    std::string out = dir_ / "find.out";
    std::string pid(absl::StripAsciiWhitespace(Slurp(dir_ / "pid")));
    std::string cmd = "nsenter -t " + pid + " -m find '" + jail_ + "/full' -type f > '" + out + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return "nsenter failed: " + Slurp(out);
    return Slurp(out);
  }
  testutil::TempDir dir_{"peer-jail"};
  egress::testing::Process proc_;
  int port_ = 0;
  std::string jail_;
};

TEST_F(SFTPChrootIT, ACopyLandsInTheJailAndAFullDiskLeavesNoPartial) {
  // Inside the jail, / is the jail: the copies are under it.
  BackupTarget t = target("/backups");
  RoundTrip(t);
  EXPECT_TRUE(fs::exists(jail_ + "/backups/" + std::string(kB) + ".tar.gz"));
  auto m = verifyArchive(p.Backups() + "/" + kB + ".tar.gz");
  ASSERT_TRUE(m);
  for (const auto& f : m->ClickHouse->Files) {
    if (f.Dir) continue;
    EXPECT_EQ(OpenedSHA(jail_ + "/backups/" + std::string(kB) + "/clickhouse/" + f.Path, dir_.path()), f.SHA256)
        << f.Path;
  }
  // A path of the host's names one in the jail.
  BackupTarget outside = target(dir_ / "escaped");
  auto [c0, inJail] = copyBackup(bg, log, root.path(), outside, *m, p.Backups() + "/" + kB + ".tar.gz");
  EXPECT_TRUE(inJail) << inJail.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "escaped"));
  EXPECT_TRUE(fs::exists(jail_ + (dir_ / "escaped") + "/" + std::string(kB) + ".tar.gz"));

  // A backup larger than the jail's 4 MiB disk.
  std::string part = partDir(root.path(), kB);
  ASSERT_EQ(std::system(("head -c 6291456 /dev/urandom > '" + part + "/data/events/all_1_1_0/big.bin'").c_str()), 0);
  auto files = backup::HashTree(part);
  ASSERT_TRUE(files);
  m->ClickHouse->Files = *files;
  BackupTarget full = target("/full/backups");
  full.ClickHouse = true;
  auto [c, st] = copyBackup(bg, log, root.path(), full, *m, p.Backups() + "/" + kB + ".tar.gz");
  std::string left = onFullDisk();
  ASSERT_FALSE(st) << left << Slurp(dir_ / "log");
  // Files are copied several at a time, so the write that meets the full
  // disk may be another's than big.bin's: the error names the one it was.
  bool names = false;
  for (const auto& f : m->ClickHouse->Files) {
    names = names || (!f.Dir && st.error().message().find("/clickhouse/" + f.Path) != std::string::npos);
  }
  EXPECT_TRUE(names) << st.error().message();
  EXPECT_EQ(left.find(".partial"), std::string::npos) << left;
  EXPECT_EQ(left.find("big.bin"), std::string::npos) << left;
}

}  // namespace
}  // namespace orvanel::backup
