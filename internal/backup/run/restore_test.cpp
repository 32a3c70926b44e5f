/*
 * Restores a backup taken of one temporary root into another and checks both what changes and what
 * must stay. The first tests feed tables of inputs to the single steps of a restore: naming and
 * opening the archive, checking its trees, its XML and its engine.env. The RestoreTest fixture
 * then runs whole restores: Take backs up root a and puts the archive under root b, Run restores
 * it into b, and Live pictures b before and after, so that a refusal can be shown to have changed
 * nothing. Derived fixtures add a fake systemctl for host runs, a real engine process, and made-up
 * ClickHouse parts. Tests that need root, xmllint, unshare or an engine binary skip themselves
 * where it is lacking.
 */
#include "internal/backup/run/restore.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/backup/backup_index.h"
#include "internal/backup/backup_remote.h"
#include "internal/backup/backup_target_testing.h"
#include "internal/backup/run/backup.h"
#include "internal/backup/run/restore_config.h"
#include "internal/backup/run/restore_env.h"
#include "internal/backup/seal.h"
#include "internal/doctor/doctor.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/engineenv.h"
#include "internal/install/tree_testing.h"
#include "internal/install/unixfs.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace orvanel::backup {
namespace {

namespace fs = std::filesystem;
using backup::testing::Put;
using backup::testing::Slurp;
const base::Context bg = base::Context::Background();

// Keys are paths relative to dir, such as state/inputs.json, so trees under two different roots
// compare equal when their files do. Entries of skip are relative to dir as well.
std::map<std::string, std::string> Tree(const std::string& dir, const std::vector<std::string>& skip = {}) {
  return install::testing::FileBytes(dir, skip);
}

// A plain name is looked up in the backups directory, with .tar.gz added if it is not there yet. A
// slash or a backslash makes the argument a path instead: it is made absolute from the working
// directory and normalized, so /tmp/../tmp/a.tar.gz becomes /tmp/a.tar.gz. The backslash stays
// part of the file name and does not separate directories. An empty argument stays empty, which
// Restore answers with "which backup?".
TEST(ResolveArchive, NamesAndPaths) {
  hostpaths::Paths p{"/srv/r"};
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"orvanel-20260101T020000Z", p.Backups() + "/orvanel-20260101T020000Z.tar.gz"},
      {"orvanel-20260101T020000Z.tar.gz", p.Backups() + "/orvanel-20260101T020000Z.tar.gz"},
      {"/tmp/../tmp/a.tar.gz", "/tmp/a.tar.gz"},
      {"x/a.tar.gz", std::string(cwd) + "/x/a.tar.gz"},
      {"x\\a.tar.gz", std::string(cwd) + "/x\\a.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveArchive("/srv/r", c.in), c.want) << c.in;
}

// The second argument of openArchive tells a rehearsal from a host run. A rehearsal drops the
// demands on owner and mode, but the demand for a regular file holds in both, so the link and the
// directory fail either way.
TEST(OpenArchive, OnlyARootOwnedRegularFileOnAHost) {
  // Files made here must belong to root to pass the host check, and the chown to another uid
  // further down needs root too.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  testutil::TempDir d("open-archive");
  std::string file = d / "a.tar.gz";
  Put(file, "x");
  ::chmod(file.c_str(), 0600);
  // The link points at the archive that opens in the first case, so its refusal comes from the
  // link itself and not from what it leads to.
  ASSERT_EQ(::symlink(file.c_str(), (d / "link").c_str()), 0);
  fs::create_directories(d / "dir");
  Put(d / "group", "x");
  ::chmod((d / "group").c_str(), 0620);
  Put(d / "nobody", "x");
  ::chmod((d / "nobody").c_str(), 0600);
  ASSERT_EQ(::chown((d / "nobody").c_str(), 65534, 65534), 0);
  struct {
    std::string path;
    std::string host_error;  // empty: opens
    bool rehearsal_opens;
  } cases[] = {
      {file, "", true},
      {d / "link", d / "link" + " is not a regular file (symlinks are not followed)", false},
      {d / "dir", d / "dir" + " is not a regular file (symlinks are not followed)", false},
      {d / "group",
       "refusing " + d / "group" +
           ": it is writable by group or others (mode 0620); a backup must be root-owned and not writable by others",
       true},
      {d / "nobody",
       "refusing " + d / "nobody" + ": it is owned by uid 65534, not root; a backup must be root-owned and not writable "
                                    "by others",
       true},
  };
  for (const auto& c : cases) {
    // On success the result holds an open descriptor that the caller owns, hence the close after
    // each successful open.
    auto host = openArchive(c.path, false);
    if (c.host_error.empty()) {
      ASSERT_TRUE(host) << host.error().message();
      ::close(*host);
    } else {
      ASSERT_FALSE(host) << c.path;
      EXPECT_EQ(host.error().message(), c.host_error);
    }
    auto rehearsal = openArchive(c.path, true);
    EXPECT_EQ(static_cast<bool>(rehearsal), c.rehearsal_opens) << c.path;
    if (rehearsal) ::close(*rehearsal);
  }
}

// The manifest must list exactly etc and engine, so a repeated etc is refused like a foreign opt.
// Each file must lie in a listed tree, and each tree needs its top entry marked as a directory:
// engine/x without engine, or engine as a plain file, both count as a missing top directory.
TEST(CheckTrees, RefusesWhatIsNotTheTwoTrees) {
  using F = backup::File;
  const std::vector<F> good = {{.Path = "etc", .Dir = true}, {.Path = "etc/a"}, {.Path = "engine", .Dir = true}};
  struct {
    std::vector<std::string> trees;
    std::vector<F> files;
    std::string want;
  } cases[] = {
      {{"etc", "engine"}, good, ""},
      {{"etc", "opt"}, good, "the manifest lists an unexpected tree \"opt\""},
      {{"etc", "etc"}, good, "the manifest lists an unexpected tree \"etc\""},
      {{"etc"}, good, "engine is outside the trees the manifest lists"},
      {{"etc", "engine"}, {{.Path = "etc", .Dir = true}, {.Path = "engine/x"}},
       "the archive lacks the top directory of \"engine\""},
      {{"etc", "engine"}, {{.Path = "etc", .Dir = true}, {.Path = "engine"}},
       "the archive lacks the top directory of \"engine\""},
  };
  for (const auto& c : cases) {
    backup::Manifest m{.Trees = c.trees, .Files = c.files};
    auto st = checkTrees(m);
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

// executableConfig returns one text per kind of problem, so two <include_from> elements give a
// single entry. Element names are compared without their namespace prefix, and the text of <type>
// is trimmed, so " executable " still matches. Position counts as well: <executable> matters
// inside the <source> of a <dictionary>, and <type> directly inside a <function>.
TEST(ExecutableConfig, ProblemsOfClickHouseXML) {
  struct {
    std::string xml;
    std::vector<std::string> want;
  } cases[] = {
      {"<clickhouse><dictionaries_config>*.xml</dictionaries_config></clickhouse>",
       {"<dictionaries_config> loads dictionaries from other files"}},
      {"<clickhouse><include_from>/x</include_from><include_from>/y</include_from></clickhouse>",
       {"<include_from> takes values from another file"}},
      {"<clickhouse><user_defined_executable_functions_config>f</user_defined_executable_functions_config>"
       "</clickhouse>",
       {"<user_defined_executable_functions_config> loads executable functions"}},
      {"<clickhouse><macros incl=\"macros\"/><zk from_zk=\"/a\">x</zk></clickhouse>",
       {"<macros incl=...> takes its value from elsewhere", "<zk from_zk=...> takes its value from elsewhere"}},
      {"<c><dictionary><source><executable><command>sh</command></executable></source></dictionary></c>",
       {"a <dictionary> whose <source> is <executable>, a program"}},
      {"<c><dictionary><source><executable_pool/></source></dictionary></c>",
       {"a <dictionary> whose <source> is <executable_pool>, a program"}},
      {"<c><function><type> executable </type></function><function><type>executable_pool</type></function></c>",
       {"a <function> of <type>executable</type>, a program", "a <function> of <type>executable_pool</type>, a program"}},
      {"<c xmlns:x=\"urn:x\"><x:include_from>/x</x:include_from></c>", {"<include_from> takes values from another file"}},
      // No programs: an executable outside any source, a type not directly in a function.
      {"<c><executable>x</executable><function><name><type>executable</type></name></function></c>", {}},
      {"<c><x><type>executable</type></x><function><type>udf</type></function></c>", {}},
      {"<clickhouse><listen_host>127.0.0.1</listen_host></clickhouse>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(executableConfig(c.xml), c.want) << c.xml;

  // A document that does not parse gives exactly one entry instead of an empty list, so unreadable
  // XML cannot pass as XML without problems. Two root elements, as in <a/><b/>, count as
  // unreadable.
  for (std::string bad : {"<users><a></users>", "<users>", "not xml at all", "<a/><b/>"}) {
    auto got = executableConfig(bad);
    ASSERT_EQ(got.size(), 1u) << bad;
    EXPECT_TRUE(got[0].starts_with("it does not read as XML (")) << got[0];
  }
}

// Compares the parser behind executableConfig with an independent one on the edges of
// well-formedness: a second root, a prefix declared on the element that uses it, CDATA, and
// &nbsp;, which is not among the entities XML predefines.
TEST(ExecutableConfig, AgreesWithXmllintOnWellFormedness) {
  if (std::system("command -v xmllint >/dev/null") != 0) GTEST_SKIP() << "no xmllint";
  testutil::TempDir d("xmllint");
  for (std::string xml : {"<users><a></users>", "<a/><b/>", "<c><x:y xmlns:x=\"u\"/></c>", "<a>&nbsp;</a>",
                          "<?xml version=\"1.0\"?><a b='1'>t</a>", "<a><![CDATA[<x>]]></a>"}) {
    Put(d / "f.xml", xml);
    bool lint = std::system(("xmllint --noout --nonet '" + d / "f.xml" + "' 2>/dev/null").c_str()) == 0;
    auto got = executableConfig(xml);
    // Looks at the last entry for the parse error, so a document that parses but has other
    // problems still counts as well-formed. xmllint answers the same question by its exit status.
    bool ours = got.empty() || !got.back().starts_with("it does not read as XML (");
    EXPECT_EQ(ours, lint) << xml;
  }
}

// The result holds names, sorted and not in file order: PATH before LD_PRELOAD in the text comes
// back as LD_PRELOAD, PATH. Comment lines, blank lines and lines that are no setting are passed
// over, and a leading export is dropped. ORVANEL_VECTOR_BINARY is judged by its value, compared
// after the quotes are removed: this install's own path is accepted, another one is reported
// together with both paths.
TEST(RestoredEnv, Problems) {
  const std::string vec = "/srv/r/opt/orvanel/bin/vector";
  struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"LD_PRELOAD=/tmp/x.so\n", {"LD_PRELOAD"}},
      {"export ORVANEL_X=1\n", {}},
      {"#PATH=/bin\n# LD_PRELOAD=/x\n", {}},
      {"export PATH=/x\n", {"PATH"}},
      {"TZ=UTC\nMALLOC_ARENA_MAX=2\nhttps_proxy=http://p:3128\nnot a setting\n\n", {}},
      {"PATH=1\nLD_PRELOAD=2\n", {"LD_PRELOAD", "PATH"}},
      {"ORVANEL_VECTOR_BINARY=" + vec + "\n", {}},
      {"ORVANEL_VECTOR_BINARY=\"" + vec + "\"\n", {}},
      {"export ORVANEL_VECTOR_BINARY='/tmp/vector'\n",
       {"ORVANEL_VECTOR_BINARY=/tmp/vector (this install's Vector is " + vec + ")"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restoredEnvProblems(c.text, vec), c.want) << c.text;
  EXPECT_TRUE(install::ProcessEnvName("GLIBC_TUNABLES"));
  EXPECT_FALSE(install::ProcessEnvName("LD_LIBRARY_PATH"));
}

// These texts are meant to be pasted by an operator, so the flags are pinned word for word. The
// true given to SystemConfigCommand stands for a remote backup and adds --from-remote.
TEST(KeptNote, Commands) {
  EXPECT_EQ(SystemConfigCommand("orvanel-20260101T020000Z", true),
            "sudo orvanel restore --from-remote --no-clickhouse orvanel-20260101T020000Z");
  EXPECT_EQ(restoreCommand("orvanel-20260101T020000Z", false), "sudo orvanel restore orvanel-20260101T020000Z");
  EXPECT_TRUE(keptNote("/srv/r", "n", false, true).starts_with("the system configuration was left as it is: /srv/r/etc/orvanel (install.json"));
}

// Host A's backup restored into host B, both rehearsal roots.
class RestoreTest : public ::testing::Test {
 protected:
  // The two hosts hold different bytes in the files they share, so a test can tell by content
  // whose file it finds after a restore. Some files exist on one side alone: A has a cluster file
  // and an extra ClickHouse file, B has a passphrase, a ClickHouse cluster file and a geoip
  // upload. B gets no master key, so tests about keys put one there themselves.
  void SetUp() override {
    Put(a.State(), "{}\n");
    Put(a.MasterKey(), secrets::Encode(secrets::Generate()));
    ::chmod(a.MasterKey().c_str(), 0440);
    Put(a.EngineEnv(), "ORVANEL_LISTEN=:8080\n");
    Put(a.ClickHouseConfig(), "<clickhouse><listen_host>127.0.0.1</listen_host></clickhouse>\n");
    Put(a.ClickHouseConfigD() + "/extra.xml", "<clickhouse/>\n");
    Put(a.ClusterFile(), "{\"id\": \"a\", \"this\": \"a1\", \"nodes\": [{\"name\": \"a1\"}]}\n");
    Put(a.EngineData() + "/state/inputs.json", "[{\"name\": \"from A\"}]\n");
    Put(a.EngineData() + "/dashboards/one.json", "{}\n");
    Put(a.AuditFile(), "{\"event\":\"on A\"}\n");

    Put(b.State(), "{}\n");
    Put(b.EngineEnv(), "ORVANEL_LISTEN=:9090\n");
    Put(b.BackupPassphrase(), "B's passphrase of sixteen bytes\n");
    Put(b.ClickHouseClusterConfig(), "<clickhouse><remote_servers/></clickhouse>\n");
    Put(b.EngineData() + "/state/inputs.json", "[{\"name\": \"from B\"}]\n");
    // A has no such upload. If it were still there after a restore, the engine tree would have
    // been merged and not replaced.
    Put(b.EngineData() + "/geoip-uploads/x.mmdb", "B's upload\n");
    Put(b.AuditFile(), "{\"event\":\"on B\"}\n");
  }

  // A's backup, its archive under B's backups directory; the name.
  std::string Take(const std::string& when = "2026-01-01T02:00:00Z") {
    base::Time t = *base::ParseRFC3339(when);
    // The backup logs through a Log of its own, so out holds just what the restores say and the
    // searches in it are not met by text of the backup.
    install::Log quiet;
    install::Sys s(&quiet, true);
    // The clock is pinned to when, and the name of the backup follows from it; calls with
    // different times therefore give archives that can lie side by side in B's backups directory.
    auto r = Backup(bg, ra.path(), s, {.Version = "1.0", .Now = [t] { return t; }});
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so does not compile in
    // a function that returns a string.
    EXPECT_TRUE(r.status) << r.status.error().message();
    fs::create_directories(b.Backups());
    fs::copy_file(r.result.Archive, b.Backups() + "/" + r.result.Name + ".tar.gz",
                  fs::copy_options::overwrite_existing);
    return r.result.Name;
  }

  RestoreRun Run(RestoreOptions o) {
    o.Actor = "alice";
    // Take stamps its backups with version 1.0, so by default the restore is done by a newer
    // version than the one that made the archive.
    if (o.Version.empty()) o.Version = "1.1";
    // Each run's pre-restore copy is named by its second.
    for (const auto& e : fs::directory_iterator(b.Backups(), ec)) {
      if (e.path().filename().string().starts_with("pre-restore-")) fs::remove(e.path());
    }
    return Restore(bg, rb.path(), sys, std::move(o));
  }
  std::error_code ec;

  // B as it stands, but for the backup documents and the audit log.
  std::map<std::string, std::string> Live() {
    // The skipped directories are the ones a stopped restore may still write to: it can leave its
    // pre-restore copy and an audit record behind although the live files are untouched. Tests
    // check those two on their own.
    return Tree(rb.path(), {"var/lib/orvanel/backup", "var/log", "var/lib/orvanel/engine/audit"});
  }

  // A restore stages a new tree as <tree>.restore and sets the live one aside as
  // <tree>.pre-restore during the swap. Whether it ends well or is refused, neither may stay.
  void ExpectNoLeftovers() {
    for (const auto& d : {b.Etc(), b.EngineData()}) {
      EXPECT_FALSE(fs::exists(d + ".restore")) << d;
      EXPECT_FALSE(fs::exists(d + ".pre-restore")) << d;
    }
  }

  // The order of these members matters, since they are initialized from top to bottom: a and b
  // take their paths from ra and rb, log writes to out, and sys keeps a pointer to log.
  testutil::TempDir ra{"restore-a"};
  testutil::TempDir rb{"restore-b"};
  hostpaths::Paths a{ra.path()};
  hostpaths::Paths b{rb.path()};
  std::ostringstream out;
  install::Log log{&out};
  // The true marks a rehearsal, which works on the files of the root without asking anything of
  // services. RestoreHostTest has a second Sys with false.
  install::Sys sys{&log, true};
};

// The whole path of a restore by name, with the rule for each kind of file: the engine tree comes
// from the backup, the audit log and the cluster files stay B's, and configuration that is not the
// installer's is left out.
TEST_F(RestoreTest, ByNameIntoAnotherHost) {
  std::string name = Take();
  ::chmod(b.Data().c_str(), 0750);
  auto run = Run({.Archive = name});
  ASSERT_TRUE(run.status) << run.status.error().message() << out.str();
  ASSERT_TRUE(run.manifest);
  EXPECT_EQ(run.manifest->Name, name);

  // The engine tree is A's but for the audit log, which goes on from B's.
  EXPECT_EQ(Tree(b.EngineData(), {"audit"}), Tree(a.EngineData(), {"audit"}));
  // The log must begin with B's old record and go on with the record of this restore. A record "on
  // A" would mean that the history of the other host was brought in with the tree.
  std::string audit = Slurp(b.AuditFile());
  EXPECT_TRUE(audit.starts_with("{\"event\":\"on B\"}\n")) << audit;
  EXPECT_EQ(audit.find("on A"), std::string::npos);
  EXPECT_NE(audit.find("\"event\":\"backup.restore\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"ok\":true"), std::string::npos);
  EXPECT_FALSE(fs::exists(b.EngineData() + "/geoip-uploads"));

  // B's own cluster files stay; A's are never brought in.
  EXPECT_EQ(Slurp(b.BackupPassphrase()), "B's passphrase of sixteen bytes\n");
  EXPECT_EQ(Slurp(b.ClickHouseClusterConfig()), "<clickhouse><remote_servers/></clickhouse>\n");
  EXPECT_FALSE(fs::exists(b.ClusterFile()));
  // Not the installer's ClickHouse configuration: left out.
  EXPECT_FALSE(fs::exists(b.ClickHouseConfigD() + "/extra.xml"));
  EXPECT_NE(out.str().find("left out of the restore, as not the installer's ClickHouse configuration: "
                           "etc/clickhouse/config.d/extra.xml"),
            std::string::npos)
      << out.str();
  // This version's configuration is written over the restored record.
  EXPECT_NE(out.str().find("config.xml, users.xml and engine.env written for a single host"), std::string::npos)
      << out.str();
  // The file is written anew by this version, so its bytes may differ from A's. What has to
  // survive is A's setting, 8080 and not B's 9090.
  EXPECT_NE(Slurp(b.EngineEnv()).find("ORVANEL_LISTEN=:8080"), std::string::npos) << Slurp(b.EngineEnv());

  // The pre-restore copy holds B's tree as it was.
  bool pre = false;
  // Run removes older copies before it starts, so a pre-restore archive found here comes from this
  // restore. Reading it with verifyArchive also shows that the copy is itself an archive that can
  // be restored.
  for (const auto& e : fs::directory_iterator(b.Backups())) {
    if (e.path().filename().string().starts_with("pre-restore-")) {
      auto m = backup::verifyArchive(e.path());
      ASSERT_TRUE(m);
      pre = std::any_of(m->Files.begin(), m->Files.end(),
                        [](const auto& f) { return f.Path == "engine/state/inputs.json"; });
    }
  }
  EXPECT_TRUE(pre);
  ExpectNoLeftovers();
  // Staging beside the live trees leaves their parents' modes alone.
  struct stat st;
  ASSERT_EQ(::stat(b.Data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// With KeepSystemConfig the engine tree is replaced and etc stays byte for byte. That holds
// together only between hosts with one master key, so both get the same one here; the second half
// gives B another key and expects a refusal that ends with the command for a full restore.
TEST_F(RestoreTest, KeepingTheSystemConfiguration) {
  Put(a.MasterKey(), "the same key\n");
  Put(b.MasterKey(), "the same key\n");
  std::string name = Take();
  auto before = Tree(b.Etc());
  auto run = Run({.Archive = name, .KeepSystemConfig = true});
  ASSERT_TRUE(run.status) << run.status.error().message() << out.str();
  EXPECT_EQ(Tree(b.Etc()), before);
  EXPECT_EQ(Tree(b.EngineData(), {"audit"}), Tree(a.EngineData(), {"audit"}));
  EXPECT_NE(out.str().find("this restore leaves the system configuration as it is"), std::string::npos);
  EXPECT_NE(out.str().find("the system configuration was left as it is"), std::string::npos);

  // Another install's backup is refused.
  Put(b.MasterKey(), "another key\n");
  // Taken after the key was changed and after the first restore, so the comparison below covers
  // the refused run alone.
  auto live = Live();
  run = Run({.Archive = name, .KeepSystemConfig = true});
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(run.status.error().message().starts_with(name + " was taken under another master key than this host's"))
      << run.status.error().message();
  EXPECT_TRUE(run.status.error().message().ends_with(": sudo orvanel restore " + name));
  EXPECT_EQ(Live(), live);
}

// Refusals that come before the lock is taken. Each must leave B's files and its audit log alone,
// whether the fault is in the name asked for, in the archive's own name or in the configuration it
// carries.
TEST_F(RestoreTest, RefusalsChangeNothing) {
  std::string name = Take();
  // A's archive of another day, renamed to the name asked.
  std::string other = Take("2026-01-02T02:00:00Z");
  fs::rename(b.Backups() + "/" + other + ".tar.gz", b.Backups() + "/orvanel-20260105T020000Z.tar.gz");
  auto live = Live();
  // A case without setup uses an archive prepared above. A case with setup first changes A, and
  // the loop then takes a fresh backup and puts its name in place of the "@".
  struct {
    std::function<void()> setup;
    RestoreOptions opts;
    std::string want;  // the start of the error
  } cases[] = {
      {nullptr, {.Archive = ""}, "which backup? `orvanel backup list` shows them"},
      {nullptr, {.Archive = "orvanel-20260105T020000Z"},
       b.Backups() + "/orvanel-20260105T020000Z.tar.gz holds the backup " + other + ", not orvanel-20260105T020000Z"},
      {[&] { Put(a.EngineEnv(), "LD_PRELOAD=/tmp/x.so\n"); }, {.Archive = "@"},
       "the backup's engine.env sets what Orvanel never writes there, so someone else changed it: LD_PRELOAD; nothing "
       "was changed."},
      {[&] { Put(a.ClickHouseConfig(), "<clickhouse><include_from>/x</include_from></clickhouse>"); }, {.Archive = "@"},
       "the backup's ClickHouse configuration would run programs, which Orvanel never sets up, so someone else "
       "changed it: etc/clickhouse/config.xml: <include_from> takes values from another file; nothing was changed."},
      {[&] { Put(a.ClickHouseUsers(), "<users><a></users>"); }, {.Archive = "@"},
       "the backup's ClickHouse configuration would run programs, which Orvanel never sets up, so someone else "
       "changed it: etc/clickhouse/users.xml: it does not read as XML ("},
  };
  // Gives the backups of the cases with setup the 10th, 11th and 12th of January, clear of the
  // archives of the 1st and 5th that the first cases rely on.
  int day = 10;
  for (auto& c : cases) {
    std::string asked = c.opts.Archive;
    if (c.setup) {
      c.setup();
      asked = Take(fmt::format("2026-01-{}T02:00:00Z", day++));
      c.opts.Archive = asked;
      live = Live();
    }
    out.str("");
    auto run = Run(c.opts);
    ASSERT_FALSE(run.status) << asked;
    EXPECT_TRUE(run.status.error().message().starts_with(c.want)) << run.status.error().message();
    EXPECT_EQ(Live(), live) << asked;
    EXPECT_EQ(Slurp(b.AuditFile()), "{\"event\":\"on B\"}\n");  // refused before the lock: no audit
    // Allowed, the same configuration is restored with a warning.
    if (c.setup) {
      out.str("");
      auto allowed = Run({.Archive = asked, .AllowExecutableConfig = true});
      // The XML that does not read is no program the flag could allow... but it is one problem like the others.
      EXPECT_TRUE(allowed.status) << allowed.status.error().message();
      EXPECT_NE(out.str().find("warning: --allow-executable-config: restoring"), std::string::npos) << out.str();
      // The allowed run did restore and was audited, so the log is put back for the equality check
      // of the next case. A's files are reset for the same reason: a leftover LD_PRELOAD would be
      // reported in place of the next problem. Then live is taken again, since B now holds the
      // restored trees.
      Put(b.AuditFile(), "{\"event\":\"on B\"}\n");
      Put(a.EngineEnv(), "ORVANEL_LISTEN=:8080\n");
      Put(a.ClickHouseConfig(), "<clickhouse/>\n");
      fs::remove(a.ClickHouseUsers());
      live = Live();
    }
  }
  ExpectNoLeftovers();
  (void)name;
}

// An archive given by its path names itself in its manifest: a name that is
// no backup's is refused before it is printed, audited or recorded.
TEST_F(RestoreTest, AManifestThatIsNoBackupsNameIsRefused) {
  fs::create_directories(b.Backups());
  auto live = Live();
  const std::string path = b.Backups() + "/tampered.tar.gz";
  // The second name begins with a proper backup name and goes on after a newline, so the check has
  // to cover the whole string and not just its start. "orvanel-latest" has the prefix but no time.
  for (std::string name : {"../../x", "orvanel-20260101T020000Z\nrestored evil", "", "orvanel-latest"}) {
    backup::Manifest m{.Name = name, .Created = absl::Now()};
    // The trees are A's ordinary ones, so the name in the manifest is the one thing left to
    // refuse.
    ASSERT_TRUE(backup::writeArchive(path, m, backup::trees(a)));
    for (bool dry : {true, false}) {
      out.str("");
      auto run = Run({.Archive = path, .DryRun = dry});
      ASSERT_FALSE(run.status) << name;
      EXPECT_EQ(run.status.error().message(),
                path + ": the manifest names the backup " + base::Quote(name) +
                    ", which is not a backup's name (orvanel-YYYYMMDDTHHMMSSZ); the archive was changed after it was "
                    "made")
          << name;
      // One of the names carries the word "restored". Finding it in the log would mean that the
      // text was printed raw, or that the run went on to report success.
      EXPECT_EQ(out.str().find("restored"), std::string::npos) << out.str();
      EXPECT_EQ(Live(), live) << name;
      EXPECT_EQ(Slurp(b.AuditFile()), "{\"event\":\"on B\"}\n");
    }
  }
  EXPECT_FALSE(fs::exists(b.BackupVerifyFile()));
}

TEST_F(RestoreTest, ARunningEngineStopsTheRestoreBeforeTheSwap) {
  std::string name = Take();
  auto live = Live();
  // The test holds the engine's lock itself, which to the restore looks the same as a running
  // engine.
  auto held = install::lockEngine(b.EngineLock(), true);
  ASSERT_TRUE(held) << held.error().message();
  // Taken again with the lock held, so that whatever taking it leaves in B's tree belongs to the
  // picture before the restore.
  live = Live();
  auto run = Run({.Archive = name});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "an engine still runs on " + b.EngineData() + "; stop it first (nothing was changed)");
  EXPECT_EQ(Live(), live);
  ExpectNoLeftovers();
  // The engine is looked for late, after the pre-restore copy has been made, so the message must
  // name that copy. For the same reason the attempt is audited with ok false, unlike the refusals
  // that come before the lock.
  EXPECT_NE(out.str().find("the files were not changed; the pre-restore copy pre-restore-"), std::string::npos)
      << out.str();
  std::string audit = Slurp(b.AuditFile());
  EXPECT_NE(audit.find("\"event\":\"backup.restore\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"ok\":false"), std::string::npos) << audit;

  // Once the engine is gone the same restore goes through.
  held->Release();
  out.str("");
  auto again = Run({.Archive = name});
  EXPECT_TRUE(again.status) << again.status.error().message();
}

// Three ways to change nothing, checked in the order the restore meets them: a dry run passes
// although the backup lock is held, a real run fails on that lock at once instead of waiting, and
// with the lock free the confirmation can still say no.
TEST_F(RestoreTest, ADryRunTakesNoLockAndChangesNothing) {
  std::string name = Take();
  fs::create_directories(b.Backups());
  auto lock = install::lockFile(b.BackupLock());
  ASSERT_TRUE(lock);
  auto live = Live();
  auto run = Run({.Archive = name, .DryRun = true});
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_NE(out.str().find("the archive was taken by engine 1.0;"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("dry run: nothing was changed"), std::string::npos);
  EXPECT_EQ(Live(), live);

  // A real run waits for no one.
  run = Run({.Archive = name});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "another backup or restore is running");
  EXPECT_EQ(Live(), live);

  // And a confirmation that says no.
  lock->Release();
  // Confirm is handed the manifest of the archive, so the caller can show what would be restored
  // before answering. The lock had to be released first, or the run would fail on it and not reach
  // the question.
  run = Run({.Archive = name, .Confirm = [](const backup::Manifest&) { return false; }});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "cancelled");
  EXPECT_EQ(Live(), live);
}

// The backup's record holds an encrypted password, but no master key came with it. Had the swap
// gone ahead, B would be left with a password it cannot open, so the staged record is tried first.
// The message gives the live paths of B, where the files would have ended up, and not those of the
// staging directory.
TEST_F(RestoreTest, AStagedRecordWhosePasswordsDoNotOpen) {
  Put(a.State(), "{\"clickhouse_password\": \"enc:v1:abc\"}\n");
  fs::remove(a.MasterKey());
  std::string name = Take();
  auto live = Live();
  auto run = Run({.Archive = name});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(), "the backup: the ClickHouse password in " + b.State() +
                                              " is encrypted and there is no master key at " + b.MasterKey() +
                                              "; nothing was changed");
  EXPECT_EQ(Live(), live);
  ExpectNoLeftovers();
}

// The trees are swapped in the order given, etc first. When engine then fails, etc must be moved
// back: live files at their own path, the staged ones under .restore again, and no .pre-restore
// left. Otherwise the host would run with the configuration of one machine and the data of
// another.
TEST(SwapTrees, ASecondTreeThatFailsPutsTheFirstBack) {
  testutil::TempDir r("swap");
  hostpaths::Paths p{r.path()};
  Put(p.Etc() + "/a", "live etc");
  Put(p.EngineData() + "/b", "live engine");
  Put(p.Etc() + ".restore/a", "restored etc");
  // No staged engine tree: its rename fails.
  auto st = swapTrees(r.path(), {{"etc", p.Etc() + ".restore"}, {"engine", p.EngineData() + ".restore"}},
                      {"etc", "engine"});
  ASSERT_FALSE(st);
  EXPECT_EQ(Slurp(p.Etc() + "/a"), "live etc");
  EXPECT_EQ(Slurp(p.EngineData() + "/b"), "live engine");
  EXPECT_EQ(Slurp(p.Etc() + ".restore/a"), "restored etc");
  EXPECT_FALSE(fs::exists(p.Etc() + ".pre-restore"));
  EXPECT_FALSE(fs::exists(p.EngineData() + ".pre-restore"));
}

// For the cluster files the staged tree must match the host and not the backup. The host's
// cluster.json replaces the backup's, and cluster.joining, which the host does not have, is
// removed from the staged tree. The returned function puts the host's files back at their live
// paths, for a restore that fails later on.
TEST(KeepClusterFiles, MovedIntoTheStagedTreeAndBack) {
  testutil::TempDir r("keep");
  hostpaths::Paths p{r.path()};
  std::string staged = p.Etc() + ".restore";
  Put(p.ClusterFile(), "host's");
  Put(p.ClickHouseCert(), "host's cert");
  Put(staged + "/cluster.json", "backup's");
  Put(staged + "/cluster.joining", "backup's");
  auto undo = keepClusterFiles(r.path(), staged);
  ASSERT_TRUE(undo) << undo.error().message();
  EXPECT_EQ(Slurp(staged + "/cluster.json"), "host's");
  EXPECT_EQ(Slurp(staged + "/clickhouse/tls/clickhouse.crt"), "host's cert");
  EXPECT_FALSE(fs::exists(staged + "/cluster.joining"));
  (*undo)();
  EXPECT_EQ(Slurp(p.ClusterFile()), "host's");
  EXPECT_EQ(Slurp(p.ClickHouseCert()), "host's cert");
}

// Runs in a mount namespace of its own: the staging directory of the engine
// tree on a 4 MiB tmpfs.
TEST(RestoreChild, StagingWithoutSpace) {
  // The variable carries B's root and is set by the parent test. In an ordinary run it is empty
  // and this test skips, which matters because the steps below mount a file system.
  std::string root = testutil::Env("ORVANEL_RESTORE_CHILD");
  if (root.empty()) GTEST_SKIP() << "runs under RestoreTest.StagingWithoutSpace";
  hostpaths::Paths p{root};
  std::string data = p.Data();
  std::string keep = root + "/saved";
  // A mount hides what the directory held, so the data is moved aside first and copied into the
  // tmpfs afterwards. Live and staged engine trees then share the same 4 MiB.
  fs::rename(data, keep);
  fs::create_directories(data);
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=4m tmpfs '" + data + "'").c_str()), 0);
  fs::copy(keep, data, fs::copy_options::recursive);
  auto live = Tree(p.EngineData());
  std::ostringstream out;
  install::Log log(&out);
  install::Sys sys(&log, true);
  auto run = Restore(bg, root, sys, {.Archive = root + "/a.tar.gz", .Actor = "alice"});
  ASSERT_FALSE(run.status);
  EXPECT_NE(run.status.error().message().find("No space left on device"), std::string::npos)
      << run.status.error().message();
  // The error has to carry both halves: the system's reason, so that the operator knows what to
  // free, and the assurance that the live trees are as they were. The half-written staging
  // directories must be gone as well, or they would go on filling the disk.
  EXPECT_TRUE(run.status.error().message().ends_with("; nothing was changed")) << run.status.error().message();
  EXPECT_FALSE(fs::exists(p.EngineData() + ".restore"));
  EXPECT_FALSE(fs::exists(p.Etc() + ".restore"));
  EXPECT_EQ(Tree(p.EngineData()).at("state/inputs.json"), live.at("state/inputs.json"));
}

TEST_F(RestoreTest, StagingWithoutSpace) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "needs unshare -m";
  // 6291456 bytes are 6 MiB, more than the 4 MiB tmpfs of the child can take, so staging is bound
  // to run out of space. The file goes into A's tree before Take, so the backup carries it.
  ASSERT_EQ(std::system(("head -c 6291456 /dev/urandom > '" + a.EngineData() + "/state/random.bin'").c_str()), 0);
  std::string name = Take();
  // Moved to the top of the root, outside the data directory that the child puts on the tmpfs. The
  // archive itself then takes up none of the small space, and it is the unpacking that fails.
  fs::rename(b.Backups() + "/" + name + ".tar.gz", rb / "a.tar.gz");
  std::string self = testutil::SelfExe();
  // Runs this same test binary again in a new mount namespace, filtered to the child test, so the
  // tmpfs is not seen by the rest of the run and goes away with the child.
  std::string cmd = "ORVANEL_RESTORE_CHILD='" + rb.path() + "' unshare -m " + self +
                    " --gtest_filter=RestoreChild.StagingWithoutSpace > '" + ra.path() + "/child.out' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << Slurp(ra.path() + "/child.out");
  // A child that skipped would also exit with 0, so the output must say that one test passed.
  EXPECT_NE(Slurp(ra.path() + "/child.out").find("[  PASSED  ] 1 test"), std::string::npos)
      << Slurp(ra.path() + "/child.out");
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// A real engine serving the rehearsal root's data directory.
class RestoreEngineIT : public RestoreTest {};

// Repeats the check for a running engine with a real process holding the lock, to show that the
// engine and the restore agree on which lock that is.
TEST_F(RestoreEngineIT, AServingEngineKeepsItsTrees) {
  std::string binary = testutil::Env("ORVANEL_BINARY");
  if (binary.empty()) GTEST_SKIP() << "ORVANEL_BINARY not set";
  std::string name = Take();
  testutil::HeldPort port;
  pid_t pid = testutil::Spawn({binary, "serve"},
                              {.env = {{"ORVANEL_DATA", b.EngineData()},
                                       {"ORVANEL_ADDR", "127.0.0.1:" + std::to_string(port.port())},
                                       {"ORVANEL_CH_DSN", "http://127.0.0.1:1"},
                                       {"HOME", rb.path()}},
                               .out = ra / "engine.log"});
  // Must come before the stopper is made: kill with a pid of -1 would signal every process this
  // user may signal.
  ASSERT_GT(pid, 0);
  // A failed ASSERT returns from the test early, so the engine is ended in a destructor. Waiting
  // for it there also means that it is gone before the fixture removes the root it works in.
  struct stopper {
    pid_t pid;
    ~stopper() {
      ::kill(pid, SIGINT);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } stop{pid};
  // The restore must not start before the engine serves, or it could find the lock still free and
  // go through.
  ASSERT_TRUE(testutil::WaitPort(port.port())) << Slurp(ra / "engine.log");
  auto live = Live();
  auto run = Run({.Archive = name});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "an engine still runs on " + b.EngineData() + "; stop it first (nothing was changed)");
  // Compares this one file and not the whole tree, since a running engine may write to its data
  // directory in the meantime.
  EXPECT_EQ(Live().at("var/lib/orvanel/engine/state/inputs.json"), live.at("var/lib/orvanel/engine/state/inputs.json"));
  ExpectNoLeftovers();
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// A host run (not a rehearsal) on a temporary root: a fake systemctl on PATH
// records what the restore asks of the services, in order.
class RestoreHostTest : public RestoreTest {
 protected:
  // GTEST_SKIP in SetUp keeps the test body from running, but TearDown still runs. In that case
  // old_path is empty, and TearDown leaves PATH alone.
  void SetUp() override {
    RestoreTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a host run needs root";
    // The script appends its arguments as one line per call and succeeds without touching a
    // service. Its directory goes to the front of PATH, so it is found before the system's
    // systemctl.
    Put(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> '" + bin / "calls" + "'\n");
    ::chmod((bin / "systemctl").c_str(), 0755);
    old_path = testutil::Env("PATH");
    ::setenv("PATH", (bin.path() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
  }
  // The calls other than the doctor's questions.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Slurp(bin / "calls"));
    for (std::string line; std::getline(in, line);) {
      // "restart" does not begin with "start", so it needs a test of its own.
      if (line.starts_with("stop") || line.starts_with("start") || line.starts_with("restart")) out.push_back(line);
    }
    return out;
  }
  testutil::TempDir bin{"restore-bin"};
  std::string old_path;
  install::Sys host{&log, false};
};

// Calls Restore directly, because Run passes the rehearsal Sys, which would leave systemctl alone.
// The expected list is the order that matters: engine and Vector stop before their files are
// swapped, and ClickHouse restarts on the new configuration before the services that depend on it.
TEST_F(RestoreHostTest, TheServicesStopForTheSwapAndStartAfterIt) {
  std::string name = Take();
  auto run =
      Restore(bg, rb.path(), host, {.Archive = name, .Actor = "alice", .Version = "1.1", .Doctor = doctor::Doctor});
  // The doctor examines a temporary root with no real services behind it, so its failures are
  // accepted. Any other error fails the test.
  EXPECT_TRUE(run.status || run.status.error().message() == "restored, but doctor reports failures (see above)")
      << run.status.error().message() << out.str();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop orvanel.service orvanel-vector.service",
                                               "restart orvanel-clickhouse.service",
                                               "restart orvanel-helper.service orvanel-vector.service orvanel.service"}))
      << out.str();
  EXPECT_EQ(Tree(b.EngineData(), {"audit"}), Tree(a.EngineData(), {"audit"}));
}

TEST_F(RestoreHostTest, AnEngineStillRunningGetsTheServicesStartedAgain) {
  std::string name = Take();
  // The fake systemctl stops nothing, and this lock plays an engine that survived the stop. The
  // restore has then stopped services without changing a file, so it must start them again; a
  // plain start is enough, as there is no new configuration to load.
  auto held = install::lockEngine(b.EngineLock(), true);
  ASSERT_TRUE(held);
  auto live = Live();
  auto run = Restore(bg, rb.path(), host, {.Archive = name, .Actor = "alice", .Version = "1.1"});
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "an engine still runs on " + b.EngineData() + "; stop it first (nothing was changed)");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop orvanel.service orvanel-vector.service",
                                               "start orvanel-vector.service orvanel.service"}));
  EXPECT_EQ(Live(), live);
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// A's backup copied sealed to a directory target and restored from there
// into B.
TEST_F(RestoreTest, FromTheTargetWithThePassphrase) {
  backup::testing::CheapSeal cheap;
  std::string name = Take();
  testutil::TempDir dir("restore-target");
  backup::BackupTarget target{.Type = "path"};
  target.Path = dir.path();
  target.Passphrase = "a passphrase of the backups";
  {
    auto m = backup::verifyArchive(b.Backups() + "/" + name + ".tar.gz");
    ASSERT_TRUE(m);
    auto [copy, st] = backup::copyBackup(bg, log, ra.path(), target, *m, b.Backups() + "/" + name + ".tar.gz");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(copy.Encrypted);
  }
  // With the local archive gone, the restore has to fetch the copy from the target.
  fs::remove(b.Backups() + "/" + name + ".tar.gz");

  // Without the passphrase the run says so by kind, for the command to ask.
  backup::BackupTarget bare = target;
  // The target without its passphrase is what a host knows that has none stored. The passphrase
  // can then come in through the options of the run instead, as the last restore here does.
  bare.Passphrase.clear();
  auto run = Run({.Archive = name, .FromRemote = true, .Target = bare});
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(base::Is(run.status.error(), backup::ErrNoPassphrase)) << run.status.error().message();
  auto wrong = Run({.Archive = name, .FromRemote = true, .Target = bare, .Passphrase = "not the passphrase at all"});
  ASSERT_FALSE(wrong.status);
  // A wrong passphrase must give another kind of error than a missing one, so that the caller can
  // tell "ask for it" from "it did not open". Neither attempt may leave an archive in the backups
  // directory, where it would look like a local backup.
  EXPECT_FALSE(base::Is(wrong.status.error(), backup::ErrNoPassphrase)) << wrong.status.error().message();
  EXPECT_FALSE(fs::exists(b.Backups() + "/" + name + ".tar.gz"));

  out.str("");
  run = Run({.Archive = name, .FromRemote = true, .Target = bare, .Passphrase = target.Passphrase});
  ASSERT_TRUE(run.status) << run.status.error().message() << out.str();
  EXPECT_NE(out.str().find("==> Fetching " + name + " from " + target.Location()), std::string::npos) << out.str();
  EXPECT_EQ(Tree(b.EngineData(), {"audit"}), Tree(a.EngineData(), {"audit"}));
}

}  // namespace
}  // namespace orvanel::backup

namespace orvanel::backup {
namespace {

// Archives with made-up ClickHouse parts in B's backups directory.
class RestorePartTest : public RestoreTest {
 protected:
  // A backup of A's trees named name whose part (made when part) rests on
  // chain; shard and database as given.
  void Make(const std::string& name, const std::vector<std::string>& chain = {}, bool part = true, int shard = 0,
            const std::string& db = "orvanel") {
    backup::Manifest m{.Name = name, .Created = absl::Now(), .Shard = shard};
    std::string d = backup::partDir(rb.path(), name);
    Put(d + "/data/events/all_1_1_0/data.bin", "rows of " + name);
    // The manifest records these hashes, which is how a change to the part made later is noticed.
    // The part's files are written even when part is false; the manifest then simply does not name
    // them.
    auto files = backup::HashTree(d);
    ASSERT_TRUE(files);
    if (part) {
      // Base is the backup this one directly rests on, the last of chain. With chain {A} it is A;
      // with an empty chain the part is complete in itself and Base is empty.
      m.ClickHouse = backup::ClickHouse{.Disk = "backups", .Backup = name, .Database = db, .Table = "events",
                                        .Files = *files, .Base = chain.empty() ? "" : chain.back(), .Chain = chain};
    }
    fs::create_directories(b.Backups());
    ASSERT_TRUE(backup::writeArchive(b.Backups() + "/" + name + ".tar.gz", m, backup::trees(a)));
  }
};

// A restore of the events needs the part asked for and the parts it rests on, so a gap in the
// chain must be found before the files are swapped. The cases go from the part itself (wrong
// shard, odd database name, missing) to its chain (missing, without a part, altered, or another
// backup's archive under the expected name).
TEST_F(RestorePartTest, ThePartAndItsChainAreCheckedBeforeAnythingChanges) {
  const std::string A = "orvanel-20260101T020000Z", B = "orvanel-20260102T020000Z", C = "orvanel-20260103T020000Z";
  struct {
    std::function<void()> setup;
    std::string asked;
    std::string want;  // the start of the error
  } cases[] = {
      {[&] {
         Put(b.ClusterFile(), "{\"id\": \"c\", \"this\": \"b1\", \"nodes\": [{\"name\": \"b1\", \"addr\": \"10.0.0.1\", "
                              "\"roles\": [\"data\"], \"shard\": 1}]}\n");
         Make(A, {}, true, 2);
       },
       A,
       A + " holds the events of shard 2 and this node is on shard 1; restore it on a node of shard 2, or with "
           "--no-clickhouse for the files alone"},
      {[&] {
         // Removes the cluster file that the case before wrote. The loop clears the backups
         // between cases but not the configuration, and shard 1 would still apply here.
         fs::remove(b.ClusterFile());
         Make(A, {}, true, 0, "bad-db");
       },
       A, "the manifest names an unexpected ClickHouse table or disk"},
      {[&] {
         Make(A);
         fs::remove_all(backup::partDir(rb.path(), A));
       },
       A,
       "the ClickHouse part " + backup::partDir(rb.path(), A) +
           " is missing; `orvanel restore --no-clickhouse` restores"},
      {[&] {
         Make(A);
         Make(B, {A});
         fs::remove_all(backup::partDir(rb.path(), A));
       },
       B,
       B + " rests on " + A + ", whose ClickHouse part " + backup::partDir(rb.path(), A) +
           " is missing; `orvanel restore "
           "--from-remote` fetches"},
      {[&] {
         Make(A, {}, false);  // its archive names no part
         Make(B, {A});
       },
       B, B + " rests on " + A + ", whose archive has no ClickHouse part"},
      {[&] {
         Make(A);
         Make(B, {A});
         Put(backup::partDir(rb.path(), A) + "/data/events/all_1_1_0/data.bin", "other rows");
       },
       B, "the ClickHouse part " + backup::partDir(rb.path(), A) + " of " + A + ", which " + B + " rests on: "},
      {[&] {
         Make(A);
         Make(C, {A});
         Make(B);
         // Replaces A's archive with B's. C still names A, and the file of that name exists, so
         // only the name inside the manifest gives it away.
         fs::rename(b.Backups() + "/" + B + ".tar.gz", b.Backups() + "/" + A + ".tar.gz");  // B's archive as A
       },
       C, b.Backups() + "/" + A + ".tar.gz holds the backup " + B + ", not " + A},
  };
  for (auto& c : cases) {
    // Taking ec makes a missing backups directory an empty loop and not an exception, as in the
    // first case, where Make has not created it yet.
    for (const auto& e : fs::directory_iterator(b.Backups(), ec)) fs::remove_all(e.path());
    fs::remove_all(b.ClickHouseBackups());
    c.setup();
    auto live = Live();
    // ClickHouse has to be asked for here; the other tests of the fixture leave it off and so
    // restore the files alone.
    auto run = Run({.Archive = c.asked, .ClickHouse = true});
    ASSERT_FALSE(run.status) << c.want;
    EXPECT_TRUE(run.status.error().message().starts_with(c.want)) << run.status.error().message();
    EXPECT_EQ(Live(), live);
  }
  // The files alone need none of it.
  out.str("");
  // Uses what the last case left behind: C is intact, but the archive it rests on is the wrong
  // one. The restore still goes through, which shows that the chain is not looked at when the
  // events are left out.
  auto files = Run({.Archive = C});
  ASSERT_TRUE(files.status) << files.status.error().message();
  EXPECT_NE(out.str().find("--no-clickhouse: the events table is left as it is"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace orvanel::backup
