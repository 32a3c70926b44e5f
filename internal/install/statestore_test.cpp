/*
 * Exercises the moving of the engine's state documents between plain files and ClickHouse, and the
 * choice of backend in engine.env that goes with it. The StoreState tests need no ClickHouse: they
 * build a throwaway root with Host and check the env edit, the opening of a backend and the
 * refusals that must leave that root unchanged. The StoreMigrateIT tests run against a ClickHouse
 * whose one shared state is emptied before and after them, and they use store wrappers, a fake
 * systemctl, a killed child process and real file owners to reach the failure paths. Results are
 * judged from outside, by checksums, exact output, the audit file and direct queries.
 */
#include "internal/install/statestore.h"

#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/hostpaths/paths.h"
#include "internal/hostenv/envfile.h"
#include "internal/install/installer.h"
#include "internal/install/record.h"
#include "internal/install/sandbox_users_test.h"
#include "internal/proc/proc.h"
#include "internal/secrets/secrets.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/state/storecmd.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::install {
namespace {

namespace fs = std::filesystem;
const base::Context bg = base::Context::Background();

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
// A file that cannot be read gives a marker text, so a comparison with the wanted content fails
// and shows the marker instead of stopping the test.
std::string Read(const std::string& path) { return fsutil::ReadFile(path).value_or("<missing>"); }

// An installed-looking tree: engine.env with the given text, an install
// record when asked, documents in the engine data.
struct Host {
  // The order of these members matters: p is built from dir, log points at out and sys points at
  // log, and C++ initialises members in the order they are declared.
  testutil::TempDir dir;
  hostpaths::Paths p{dir.path()};
  std::ostringstream out;
  Log log{&out};
  // The true marks a rehearsal, in which mirrorState and pushState do nothing. Tests that need
  // host behaviour build their own Sys with false on the same log.
  Sys sys{&log, true};

  explicit Host(const std::string& env, bool record = true) {
    fs::create_directories(p.Etc());
    fs::create_directories(p.EngineData());
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
    // cannot be used in a constructor.
    EXPECT_TRUE(fsutil::WriteAtomic(p.EngineEnv(), env, 0640));
    if (record) {
      // The record says files whatever engine.env says, so a test that starts on clickhouse has a
      // record that disagrees with its env file.
      State s;
      s.EngineVersion = "1.0";
      s.Store = "files";
      EXPECT_TRUE(fsutil::WriteAtomic(p.State(), *marshalIndent(s), 0600));
    }
  }
  void Put(const std::string& name, const std::string& data) {
    fs::create_directories(fs::path(p.EngineData() + "/" + name).parent_path());
    // A failed ASSERT leaves Put alone, not the calling test, which goes on without the document
    // but is still marked failed.
    ASSERT_TRUE(fsutil::WriteAtomic(p.EngineData() + "/" + name, data, 0640));
  }
  std::string Audit() { return Read(p.AuditFile()); }
};

std::string RunOut(std::vector<std::string> argv) {
  auto run = proc::Run(bg, argv);
  // An error from proc::Run is reported without ending the test, and the caller then works with an
  // empty text.
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? run->out : "";
}

// The sums of every file below dir, as one text (sha256sum's view of a tree).
std::string Sums(const std::string& dir) {
  // Sorting makes two sums of the same tree comparable, since find gives no fixed order. With -r
  // an empty tree gives an empty text instead of a sha256sum that reads standard input. The view
  // covers regular files, by name and content: modes, owners, links and empty folders do not show
  // in it.
  return RunOut({"sh", "-c", "cd '" + dir + "' && find . -type f ! -name '.state.lock' | sort | xargs -r sha256sum"});
}

TEST(StoreState, SetStoreEnvReplacesInPlaceOrAppends) {
  // In order: an indented setting is replaced where it stands and the blank lines at the end
  // shrink to one line end; a last line without a line end gets one before the comment and the
  // setting are added; an empty file gets just those two lines; a commented-out setting does not
  // count as one, so it stays and the real one is appended.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"# top\nA=1\n  ORVANEL_STORE=files  \nB=2\n\n\n", "# top\nA=1\nORVANEL_STORE=clickhouse\nB=2\n"},
      {"A=1", "A=1\n" + std::string(kStoreComment) + "\nORVANEL_STORE=clickhouse\n"},
      {"", std::string(kStoreComment) + "\nORVANEL_STORE=clickhouse\n"},
      {"#ORVANEL_STORE=files\n", "#ORVANEL_STORE=files\n" + std::string(kStoreComment) + "\nORVANEL_STORE=clickhouse\n"},
  };
  for (const auto& c : cases) {
    Host h(c.before);
    ::chmod(h.p.EngineEnv().c_str(), 0604);
    ASSERT_TRUE(SetStoreEnv(h.p.Root, h.sys, "clickhouse"));
    EXPECT_EQ(Read(h.p.EngineEnv()), c.after) << c.before;
    struct stat st;
    ::stat(h.p.EngineEnv().c_str(), &st);
    // 0604 differs from the 0640 that Host wrote, so this shows that the rewrite keeps the mode it
    // finds on the file and does not apply one of its own.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
  }
  Host none("x");
  // With no engine.env the call must fail and name the path, rather than start a new file that
  // holds nothing but the store setting.
  fs::remove(none.p.EngineEnv());
  auto st = SetStoreEnv(none.p.Root, none.sys, "files");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("cannot read " + none.p.EngineEnv() + ": ")) << st.error().message();
}

TEST(StoreState, MissingAndDirGroup) {
  // The result is what the first list has and the second lacks, in sorted order: c, a, b, d
  // without b gives a, c, d. The x that stands in the second list alone has no effect.
  EXPECT_EQ(missing({"c", "a", "b", "d"}, {"b", "x"}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_TRUE(missing({"a"}, {"a"}).empty());
  hostpaths::Paths p{"/r"};
  // The folder is compared after its path is normalised, so a trailing slash or x/../audit still
  // finds the Vector group. The match is on the whole path and not on a prefix: a folder below the
  // Vector one falls back to orvanel.
  for (auto [dir, group] : std::vector<std::pair<std::string, std::string>>{
           {p.VectorConfig(), "orvanel-vector"},
           {p.VectorConfig() + "/", "orvanel-vector"},
           {p.AuditDir(), "orvanel-vector"},
           {p.EngineData() + "/x/../audit", "orvanel-vector"},
           {p.VectorConfig() + "/sub", "orvanel"},
           {p.EngineData(), "orvanel"},
           {p.EngineData() + "/saved", "orvanel"}}) {
    EXPECT_EQ(dirGroup("/r", dir), group) << dir;
  }
}

TEST(StoreState, OpenStateNamesTheBackend) {
  // An engine.env that does not mention the store means files, and that backend opens with no
  // ClickHouse client at all, hence the nullptr.
  Host h("# nothing about the store\nA=1\n");
  h.Put("a.json", "{}");
  auto opened = OpenState(bg, h.p.Root, nullptr);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->backend, "files");
  EXPECT_EQ(opened->store->List("").value(), std::vector<std::string>{"a.json"});
  auto ro = doctorState(bg, h.p.Root, nullptr);
  ASSERT_TRUE(ro);
  // The store that doctorState hands out must refuse writes, so that a diagnosis cannot alter the
  // state it looks at.
  EXPECT_FALSE((*ro)->Write("b.json", "{}", ""));

  ASSERT_TRUE(fsutil::WriteAtomic(h.p.EngineEnv(), "ORVANEL_STORE=mysql\n", 0640));
  // The optional last argument receives the configured name even when opening fails, so a caller
  // can still say which backend was asked for.
  std::string backend;
  auto bad = OpenState(bg, h.p.Root, nullptr, &backend);
  ASSERT_FALSE(bad);
  EXPECT_EQ(backend, "mysql");
  EXPECT_EQ(bad.error().message(), "ORVANEL_STORE=\"mysql\" in " + h.p.EngineEnv() + ": the backends are files and clickhouse");
  EXPECT_FALSE(doctorState(bg, h.p.Root, nullptr));

  fs::remove(h.p.EngineEnv());
  auto gone = OpenState(bg, h.p.Root, nullptr);
  ASSERT_FALSE(gone);
  // The added "cannot read" text must not hide the cause: callers can still tell a missing file
  // from other read errors with base::Is.
  EXPECT_TRUE(base::Is(gone.error(), fsutil::kErrNotExist));
  EXPECT_TRUE(gone.error().message().starts_with("cannot read " + h.p.EngineEnv() + ": ")) << gone.error().message();
}

// The refusals of the first four steps touch nothing and audit nothing.
TEST(StoreState, MigrateRefusals) {
  // A blank ORVANEL_STORE counts as files too, which is why the request for files further down is
  // refused as already done.
  Host h("ORVANEL_STORE=\n");
  h.Put("a.json", "{}");
  // Taken over the whole root, not just the data folder, so that a stray write to engine.env or
  // the install record would show as well.
  std::string before = Sums(h.p.Root);
  auto [m1, sqlite] = StoreMigrate(bg, h.p.Root, h.sys, "sqlite", false, false, nullptr, "cli:t");
  ASSERT_FALSE(sqlite);
  EXPECT_EQ(sqlite.error().message(), "\"sqlite\" is not a backend; the backends are files and clickhouse");
  auto [m2, same] = StoreMigrate(bg, h.p.Root, h.sys, "files", false, false, nullptr, "cli:t");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "the state is already on files (ORVANEL_STORE in " + h.p.EngineEnv() + ")");

  // A host's engine that systemctl calls active, or a systemctl that cannot
  // answer (only its word that the engine is not running is one), with no
  // force.
  const std::string is_running =
      "the engine is running and would keep writing to files; stop it first (systemctl stop orvanel.service), "
      "migrate, then start it";
  struct said {
    std::string script, want;
  };
  // The word systemctl prints decides, not its exit code: deactivating comes with exit 3 and still
  // counts as running, as the engine may write until it has ended. In the third case there is no
  // such word, so the answer is unknown; that is refused too, with the text from standard error in
  // the message.
  for (const said& c : {said{"echo active", is_running}, said{"echo deactivating; exit 3", is_running},
                        said{"echo 'Failed to connect to bus: Host is down' >&2; exit 1",
                             "whether the engine is running cannot be learnt (systemctl is-active: Failed to connect "
                             "to bus: Host is down); stop it first (systemctl stop orvanel.service), or pass --force "
                             "when it is stopped"}}) {
    testutil::TempDir bin;
    ASSERT_TRUE(fsutil::WriteAtomic(bin / "systemctl", "#!/bin/sh\n" + c.script + "\n", 0755));
    // The folder with the fake systemctl goes to the front of PATH so that it is found first. PATH
    // is put back before the assertions on the outcome, since a failed ASSERT would otherwise
    // leave the fake in place for later tests.
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    // False makes this a host and not a rehearsal, though the root is still the temporary one.
    Sys host(&h.log, false);
    auto [m3, running] = StoreMigrate(bg, h.p.Root, host, "clickhouse", false, false, nullptr, "cli:t");
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(running) << c.script;
    EXPECT_EQ(running.error().message(), c.want) << c.script;
    EXPECT_EQ(Sums(h.p.Root), before);
    EXPECT_FALSE(fs::exists(h.p.AuditFile()));
  }

  // An engine.env that this account cannot read.
  ::chmod(h.p.EngineEnv().c_str(), 0600);
  // The ids are given up for good, so this happens in a child process and the test itself keeps
  // the rights it needs for the checks and the cleanup.
  std::string said = testutil::InChild([&] {
    // The group goes first, because a process that has given up root can no longer change its
    // group. A failed change comes back as the text "setuid", which the comparison below then
    // shows; the test therefore has to start with the right to change ids.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return std::string("setuid");
    Log log;
    Sys sys(&log, true);
    auto [m, st] = StoreMigrate(bg, h.p.Root, sys, "clickhouse", false, false, nullptr, "cli:t");
    return st ? std::string("migrated") : st.error().message();
  });
  EXPECT_EQ(said, "cannot read " + h.p.EngineEnv() + ": open " + h.p.EngineEnv() + ": permission denied (run as root)");
  EXPECT_EQ(Sums(h.p.Root), before);
  EXPECT_FALSE(fs::exists(h.p.AuditFile()));
}

// A store whose listing names what the test gives, read from another.
class Listing final : public state::Store {
 public:
  Listing(std::unique_ptr<state::Store> s, std::vector<std::string> extra) : s_(std::move(s)), extra_(std::move(extra)) {}
  base::Status Close() override { return s_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override {
    auto names = ORV_TRY(s_->List(p));
    // The extra names go in after the real ones, whatever prefix was asked for, so a caller sees
    // them in any listing.
    names.insert(names.end(), extra_.begin(), extra_.end());
    return names;
  }
  base::Result<state::Document> Read(std::string_view n) override {
    // A planted name can be read like a real document. A copy thus gets as far as writing it, and
    // the refusal has to come from the target's side.
    for (const auto& e : extra_) {
      if (e == n) return state::Document{"{\"planted\":true}", "1"};
    }
    return s_->Read(n);
  }
  base::Status Remove(std::string_view n) override { return s_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return s_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    return s_->Write(n, d, e);
  }

 private:
  std::unique_ptr<state::Store> s_;
  std::vector<std::string> extra_;
};

// A store that changes one document as it is written, or fails after a count.
class Faulty final : public state::Store {
 public:
  // A negative fail_after turns the write failure off; bend names the one document to be altered.
  Faulty(std::unique_ptr<state::Store> s, std::string bend, int fail_after)
      : s_(std::move(s)), bend_(std::move(bend)), fail_after_(fail_after) {}
  base::Status Close() override { return s_->Close(); }
  base::Result<std::vector<std::string>> List(std::string_view p) override { return s_->List(p); }
  base::Result<state::Document> Read(std::string_view n) override { return s_->Read(n); }
  base::Status Remove(std::string_view n) override { return s_->Remove(n); }
  base::Result<std::string> Stat(std::string_view n) override { return s_->Stat(n); }
  base::Result<std::string> Write(std::string_view n, std::string_view d, std::string_view e) override {
    // The counter is compared before it goes up, so fail_after is the number of writes let
    // through: with 1, the first compares 0 with 1 and passes, the second compares 1 with 1 and
    // fails. Failed attempts raise the counter too, so the store does not recover.
    if (fail_after_ >= 0 && writes_++ >= fail_after_) return base::Fail("connection refused");
    // One space more leaves "{}" valid JSON with the same meaning, so nothing but a comparison of
    // the bytes can notice it.
    if (n == bend_) return s_->Write(n, std::string(d) + " ", e);
    return s_->Write(n, d, e);
  }

 private:
  std::unique_ptr<state::Store> s_;
  std::string bend_;
  int fail_after_;
  int writes_ = 0;
};

// The fixture gives its tests a client and an empty ClickHouse state. All of them share one
// database on that server, so they must not run side by side against it.
class StoreMigrateIT : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testutil::StandIn();
    // A skip here keeps the test body from running, but gtest still calls TearDown. That is why
    // TearDown looks at client_ first: Clear dereferences it.
    if (!c) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
    client_ = *c;
    Clear();
  }
  // The shared state is left empty for the tests that run after.
  void TearDown() override {
    if (client_) Clear();
  }
  // Every document of the stand-in's shared state removed.
  void Clear() {
    auto s = state::OpenClickHouse(bg, *client_, state::kMetaDatabase, state::ClickHouseOptions{});
    // A failure here during SetUp is fatal, so gtest does not run the test body over documents
    // left from before.
    ASSERT_TRUE(s) << s.error().message();
    auto names = (*s)->List("");
    ASSERT_TRUE(names);
    for (const auto& n : *names) ASSERT_TRUE((*s)->Remove(n));
    (void)(*s)->Close();
  }
  std::vector<std::string> ClickHouseNames() {
    // A fresh store is opened for the listing, so the names come from the server and not from a
    // handle that a migration used.
    auto s = state::OpenClickHouse(bg, *client_, state::kMetaDatabase, state::ClickHouseOptions{});
    EXPECT_TRUE(s);
    auto names = (*s)->List("").value();
    (void)(*s)->Close();
    return names;
  }
  std::optional<ch::Client> client_;
};

TEST_F(StoreMigrateIT, FilesToClickHouseAndBack) {
  Host h("# engine\nORVANEL_CH_DSN=x\nORVANEL_STORE=files\nORVANEL_ADDR=:8000\n");
  ::chmod(h.p.EngineEnv().c_str(), 0640);
  h.Put("users.json", "{\"u\":1}");
  // A name with a folder in it and a body much longer than the others, so that nested paths and
  // larger contents are part of the copy.
  h.Put("saved/one.json", std::string(3000, 'x'));
  h.Put("inputs.json", "[]");
  const std::string tree = Sums(h.p.EngineData());

  // The two flags are force and then dry run. The real moves below pass false as the second.
  auto [dry, dst] = StoreMigrate(bg, h.p.Root, h.sys, "clickhouse", false, true, &*client_, "cli:t");
  ASSERT_TRUE(dst) << dst.error().message();
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.documents, 3u);
  // A dry run fills written with what it would copy, though the ClickHouse side stays empty, as
  // checked below.
  EXPECT_EQ(dry.written.size(), 3u);
  EXPECT_EQ(Sums(h.p.EngineData()), tree);
  EXPECT_FALSE(fs::exists(h.p.AuditFile()));
  EXPECT_TRUE(ClickHouseNames().empty());
  EXPECT_TRUE(Has(h.out.str(), "    dry run: 3 documents would be copied to clickhouse and 0 removed there; nothing "
                               "was changed\n"));

  // Drops what the dry run printed, so the exact comparison below covers the real run alone.
  h.out.str("");
  State before;
  ASSERT_TRUE(fsutil::ReadJSON(h.p.State(), &before));
  auto [m, st] = StoreMigrate(bg, h.p.Root, h.sys, "clickhouse", false, false, &*client_, "cli:t");
  ASSERT_TRUE(st) << st.error().message() << h.out.str();
  // The whole text is compared because the order of the steps is the promise: the copy is verified
  // before engine.env is touched, and engine.env is written before the install record. A run that
  // stops early thus leaves the engine on the old backend.
  EXPECT_EQ(h.out.str(), "==> Opening both backends\n"
                         "    3 documents on files\n"
                         "==> Copying the documents to clickhouse\n"
                         "    3 documents copied, 0 removed at clickhouse\n"
                         "==> Verifying the copy\n"
                         "    every document matches byte for byte\n"
                         "==> Switching " + h.p.EngineEnv() + " to clickhouse\n"
                         "    write " + h.p.EngineEnv() + "\n"
                         "    write " + h.p.State() + "\n"
                         "    ORVANEL_STORE=clickhouse; the engine reads it at its next start\n");
  EXPECT_EQ(Read(h.p.EngineEnv()), "# engine\nORVANEL_CH_DSN=x\nORVANEL_STORE=clickhouse\nORVANEL_ADDR=:8000\n");
  State after;
  ASSERT_TRUE(fsutil::ReadJSON(h.p.State(), &after));
  EXPECT_EQ(after.Store, "clickhouse");
  EXPECT_GT(after.UpdatedAt, before.UpdatedAt);
  std::string audit = h.Audit();
  EXPECT_TRUE(Has(audit, "\"event\":\"store.migrate\"")) << audit;
  EXPECT_TRUE(Has(audit, "\"ok\":true")) << audit;
  for (const char* d : {"\"from\":\"files\"", "\"to\":\"clickhouse\"", "\"documents\":3", "\"written\":3",
                        "\"removed\":0", "\"actor\":\"cli:t\""}) {
    EXPECT_TRUE(Has(audit, d)) << d << audit;
  }
  EXPECT_EQ(ClickHouseNames(), (std::vector<std::string>{"inputs.json", "saved/one.json", "users.json"}));
  state::MigrationCounts c{m.documents, m.written.size(), m.removed.size()};
  // With nothing removed, the closing line says nothing about removals.
  EXPECT_EQ(state::MovedLine(c, m.from, m.to, h.p.EngineEnv()),
            "moved 3 documents from files to clickhouse and switched " + h.p.EngineEnv() +
                "; start the engine: systemctl start orvanel.service");

  // Back to files, on a host without an install record, over a tree that
  // holds one stale file and lacks the others.
  fs::remove(h.p.State());
  fs::remove_all(h.p.EngineData());
  h.Put("stale.json", "{}");
  auto [back, bst] = StoreMigrate(bg, h.p.Root, h.sys, "files", true, false, &*client_, "cli:t");
  ASSERT_TRUE(bst) << bst.error().message();
  // A move makes the target equal to the source, so a document that the target alone holds is
  // removed and reported by name.
  EXPECT_EQ(back.removed, std::vector<std::string>{"stale.json"});
  EXPECT_FALSE(fs::exists(h.p.State()));
  EXPECT_TRUE(Has(Read(h.p.EngineEnv()), "\nORVANEL_STORE=files\n"));
  // The audit folder lies inside the engine data and the migrations wrote to it, while the sums in
  // tree were taken before there was one. It has to go before the two can be equal.
  fs::remove_all(h.p.AuditDir());
  EXPECT_EQ(Sums(h.p.EngineData()), tree);
}

TEST_F(StoreMigrateIT, ACopyThatDiffersSwitchesNothing) {
  Host h("ORVANEL_STORE=files\n");
  for (const char* n : {"a.json", "b.json", "c.json"}) h.Put(n, "{}");
  // The wrap is given a store together with its backend's name, so the fault can be put on the
  // ClickHouse side while the files side stays as it is.
  BackendWrap bend = [](std::unique_ptr<state::Store> s, std::string_view name) -> std::unique_ptr<state::Store> {
    if (name != "clickhouse") return s;
    return std::make_unique<Faulty>(std::move(s), "b.json", -1);
  };
  auto [m, st] = StoreMigrate(bg, h.p.Root, h.sys, "clickhouse", false, false, &*client_, "cli:t", bend);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the copy differs from the source, nothing was switched: b.json (differs)");
  EXPECT_EQ(Read(h.p.EngineEnv()), "ORVANEL_STORE=files\n");
  EXPECT_TRUE(Has(h.Audit(), "\"ok\":false")) << h.Audit();
  EXPECT_TRUE(Has(h.Audit(), "nothing was switched")) << h.Audit();
  // A failed verification does not undo the copy: all three documents stay at the target. The next
  // case therefore clears ClickHouse before it starts.
  EXPECT_EQ(ClickHouseNames().size(), 3u);

  // A target that stops answering mid-copy.
  Clear();
  // Without this, the failure line of the first run would satisfy the audit check at the end even
  // if the second run wrote none.
  fs::remove(h.p.AuditFile());
  BackendWrap dies = [](std::unique_ptr<state::Store> s, std::string_view name) -> std::unique_ptr<state::Store> {
    if (name != "clickhouse") return s;
    return std::make_unique<Faulty>(std::move(s), "", 1);
  };
  auto [m2, st2] = StoreMigrate(bg, h.p.Root, h.sys, "clickhouse", false, false, &*client_, "cli:t", dies);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().message().starts_with("copying to clickhouse: ")) << st2.error().message();
  // The result is filled in even when the move fails, and counts the one write that went through
  // before the refusal.
  EXPECT_EQ(m2.written.size(), 1u);
  EXPECT_EQ(Read(h.p.EngineEnv()), "ORVANEL_STORE=files\n");
  EXPECT_TRUE(Has(h.Audit(), "\"ok\":false")) << h.Audit();
}

TEST_F(StoreMigrateIT, DryRunWhileTheEngineRunsAndNamesFromClickHouse) {
  // The blanks around the value are ignored on reading: the migration below reports clickhouse as
  // its source.
  Host h("ORVANEL_STORE= clickhouse \n");
  h.Put("only-here-1.json", "{}");
  h.Put("d/only-here-2.json", "{}");
  h.Put("only-here-3.json", "{}");
  testutil::TempDir bin;
  ASSERT_TRUE(fsutil::WriteAtomic(bin / "systemctl", "#!/bin/sh\necho active\n", 0755));
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  Sys host(&h.log, false);
  // The engine counts as running and force is not given, yet the dry run goes through, since it
  // writes to neither side.
  auto [dry, st] = StoreMigrate(bg, h.p.Root, host, "files", false, true, &*client_, "cli:t");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(dry.from, "clickhouse");
  // ClickHouse is empty here, so a move to files would remove all three local documents, the one
  // in a subfolder included.
  EXPECT_EQ(dry.removed.size(), 3u);
  EXPECT_FALSE(fs::exists(h.p.AuditFile()));

  // Names from the ClickHouse side that would leave the data directory.
  for (std::string bad : {"../escape.json", "/etc/escape.json", "a/../../escape.json"}) {
    BackendWrap plant = [&](std::unique_ptr<state::Store> s, std::string_view name) -> std::unique_ptr<state::Store> {
      if (name != "clickhouse") return s;
      return std::make_unique<Listing>(std::move(s), std::vector<std::string>{bad});
    };
    // From the data folder, a/../../escape.json steps into a, back out, and then once more to the
    // folder above, so a test for a leading ".." alone would let it pass. Force is given so that
    // the run reaches the copy.
    auto [m, mst] = StoreMigrate(bg, h.p.Root, h.sys, "files", true, false, &*client_, "cli:t", plant);
    ASSERT_FALSE(mst) << bad;
    EXPECT_TRUE(mst.error().message().starts_with("copying to files: ")) << mst.error().message();
    EXPECT_TRUE(Has(mst.error().message(), bad)) << mst.error().message();
    EXPECT_FALSE(fs::exists(h.p.Root + "/var/lib/orvanel/escape.json"));
    EXPECT_FALSE(fs::exists(h.p.Root + "/etc/escape.json"));
    // The value keeps its blanks, so engine.env was not even rewritten with the same backend.
    EXPECT_EQ(Read(h.p.EngineEnv()), "ORVANEL_STORE= clickhouse \n");
  }

  // mirrorState and pushState do nothing in a rehearsal, and the mirror
  // nothing without engine.env; the push fails there.
  ASSERT_TRUE(mirrorState(bg, h.p.Root, h.sys, &*client_));
  ASSERT_TRUE(pushState(bg, h.p.Root, h.sys, &*client_));
  EXPECT_TRUE(ClickHouseNames().empty());
  fs::remove(h.p.EngineEnv());
  EXPECT_TRUE(mirrorState(bg, h.p.Root, host, &*client_));
  auto push = pushState(bg, h.p.Root, host, &*client_);
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().message().starts_with("cannot read " + h.p.EngineEnv())) << push.error().message();
}

// The command itself, on a rehearsal root: usage errors, a dry run that
// changes nothing, the move, and store show on the new backend.
TEST_F(StoreMigrateIT, TheStoreCommand) {
  const char* binary = std::getenv("ORVANEL_BINARY");
  if (!binary || !*binary) GTEST_SKIP() << "ORVANEL_BINARY not set";
  // The variable is set at this point, because the fixture skips the test without a ClickHouse.
  // That matters, as a std::string must not be built from a null pointer.
  std::string url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
  std::string user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER") ?: "default";
  std::string pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD") ?: "";
  std::string dsn = url.substr(0, url.find("://") + 3) + user + ":" + pw + "@" + url.substr(url.find("://") + 3);
  Host h("ORVANEL_STORE=files\nORVANEL_CH_DSN=" + dsn + "\n");
  h.Put("users.json", "{}");
  h.Put("saved/a.json", "{\"a\":1}");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), binary);
    args.insert(args.end(), {"--root", h.p.Root});
    // Standard error is merged in so that error messages and normal output can be checked in the
    // same text, and the timeout keeps a hanging command from blocking the tests.
    auto r = proc::Run(bg.WithTimeout(testutil::kWait), args, {.merge_stderr = true});
    EXPECT_TRUE(r);
    return r ? *r : proc::Output{};
  };
  auto bad = run({"store", "migrate", "sqlite"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "error: \"sqlite\" is not a backend; the backends are files and clickhouse\n");

  fs::remove_all(h.p.Logs());  // the install log is the one file a refusal writes
  const std::string tree = Sums(h.p.Root);
  auto dry = run({"store", "migrate", "clickhouse", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("\ndry run: 2 documents would move from files to clickhouse (0 removed at "
                                "clickhouse); nothing was changed\n"))
      << dry.out;
  // The logs are removed again before the comparison, because tree was summed without them and a
  // line logged by the dry run is not a change to the state.
  fs::remove_all(h.p.Logs());
  EXPECT_EQ(Sums(h.p.Root), tree);
  EXPECT_FALSE(fs::exists(h.p.AuditFile()));

  auto moved = run({"store", "migrate", "clickhouse"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_TRUE(Has(moved.out, "==> Verifying the copy\n    every document matches byte for byte\n")) << moved.out;
  EXPECT_TRUE(moved.out.ends_with("    ORVANEL_STORE=clickhouse; the engine reads it at its next start\nmoved 2 "
                                  "documents from files to clickhouse and switched " + h.p.EngineEnv() +
                                  "; start the engine: systemctl start orvanel.service\n"))
      << moved.out;
  EXPECT_TRUE(Has(Read(h.p.InstallLog()), "store migrate")) << Read(h.p.InstallLog());
  EXPECT_TRUE(Has(h.Audit(), "\"actor\":\"cli:")) << h.Audit();

  auto show = run({"store", "show"});
  EXPECT_EQ(show.status, 0) << show.out;
  EXPECT_TRUE(show.out.starts_with("backend:    clickhouse\n")) << show.out;
  // The count comes straight from the server through curl, so it does not depend on the code under
  // test. FINAL folds several row versions of a document into the latest, and rows marked as
  // deleted are left out. The answer ends in a line end, as the last line of store show does, so
  // the two can be compared as they are.
  std::string count = RunOut({"curl", "-sS", url + "/?user=" + user + "&password=" + pw, "--data",
                              "SELECT count() FROM orvanel_meta.documents FINAL WHERE NOT deleted"});
  EXPECT_TRUE(show.out.ends_with("documents:  " + count)) << show.out << count;
  EXPECT_EQ(count, "2\n");
}

// ORVANEL_STORE as the engine reads it, or the read error.
std::string StoreOf(const std::string& env_path) {
  auto env = hostenv::ReadEnv(env_path);
  // The error text is returned in place of the value, so a failed comparison shows why the file
  // could not be read.
  if (!env) return env.error().message();
  return (*env)["ORVANEL_STORE"];
}

// A rehearsal installer with what the earlier steps leave.
std::unique_ptr<Installer> Installing(const std::string& root, std::ostream* out, const secrets::Key* key = nullptr) {
  auto in = New("1.0.0", {.Root = root, .Out = out});
  // A fixed profile for 4 GiB (4 << 30 = 4294967296 bytes) and 2 processors, so the outcome does
  // not vary with the machine. The int64_t is needed because that shift does not fit in 32 bits.
  in->prof = Tune(int64_t{4} << 30, 2, "");
  // A second install over the same root has to be given the first one's key, as the line that
  // writes the key file would otherwise replace it with a new one.
  in->key = key ? *key : secrets::Generate();
  in->state.CHPassword = "engine:pw@1";
  EXPECT_TRUE(json::Unmarshal(*json::Marshal(in->prof), &in->state.Profile));
  fs::create_directories(in->p.Etc());
  EXPECT_TRUE(fsutil::WriteAtomic(in->p.MasterKey(), secrets::Encode(in->key), 0440));
  return in;
}

// A migration killed between engine.env and the install record, then the
// install run again: the engine still names the backend the state is on.
TEST_F(StoreMigrateIT, KilledBetweenTheTwoWritesThenInstalledAgain) {
  testutil::TempDir root;
  std::ostringstream out;
  auto in = Installing(root.path(), &out);
  ASSERT_TRUE(in->engineConfig(bg)) << out.str();
  ASSERT_EQ(StoreOf(in->p.EngineEnv()), "files");
  fs::create_directories(in->p.EngineData() + "/saved");
  ASSERT_TRUE(fsutil::WriteAtomic(in->p.EngineData() + "/saved/a.json", "{}", 0640));
  std::string record = Read(in->p.State());
  // The record's read blocks on a pipe, so the kill lands after engine.env.
  fs::remove(in->p.State());
  // Opening a pipe for reading waits until someone opens it for writing, and nobody does. The
  // child therefore stops at the record, with engine.env already switched.
  ASSERT_EQ(::mkfifo(in->p.State().c_str(), 0600), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, so it does not go on with the rest of the test or run the exit
  // handlers and buffer flushes it inherited from the parent.
  if (pid == 0) {
    Log log;
    Sys sys(&log, true);
    (void)StoreMigrate(bg, root.path(), sys, "clickhouse", false, false, &*client_, "cli:t");
    ::_exit(0);
  }
  int status = 0;
  while (!Has(Read(in->p.EngineEnv()), "ORVANEL_STORE=clickhouse")) {
    // With WNOHANG, 0 means that the child is still running. Should it end without switching
    // engine.env, the loop stops here instead of waiting for ever.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the migration ended before its switch";
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  // Shows that the kill did end the child, so the migration had not finished by itself between the
  // last look and the signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  // The pipe must be gone before anything reads the record, or that read would block as well. The
  // saved text is then put back, which is the record as it was before the switch.
  fs::remove(in->p.State());
  ASSERT_TRUE(fsutil::WriteAtomic(in->p.State(), record, 0600));

  auto again = Installing(root.path(), &out, &in->key);
  ASSERT_TRUE(fsutil::ReadJSON(again->p.State(), &again->state));
  // The record does not know of the switch, so the value checked below can only have been taken
  // from engine.env.
  EXPECT_NE(again->state.Store, "clickhouse");
  ASSERT_TRUE(again->engineConfig(bg)) << out.str();
  EXPECT_EQ(StoreOf(again->p.EngineEnv()), "clickhouse");
  State saved;
  ASSERT_TRUE(fsutil::ReadJSON(again->p.State(), &saved));
  // The second install also brings the record back in line with engine.env, not just the other way
  // round.
  EXPECT_EQ(saved.Store, "clickhouse");
}

// On a host (owners for real): the documents copied to files get their
// owners, a folder the engine's account turned into a link leads nowhere,
// and a mirror before a backup gives the ClickHouse documents as files.
TEST_F(StoreMigrateIT, OnAHostOwnersAreSetAndLinksLeadNowhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "owner changes need root";
  testutil::TempDir scratch;
  Host h("ORVANEL_STORE=clickhouse\n");
  {
    auto ch = state::OpenClickHouse(bg, *client_, state::kMetaDatabase, state::ClickHouseOptions{});
    ASSERT_TRUE(ch);
    for (auto [n, d] : std::vector<std::pair<std::string, std::string>>{
             {"saved/deep/s.json", "{\"s\":2}"}, {"users.json", "{}"}}) {
      ASSERT_TRUE((*ch)->Write(n, d, state::kAnyVersion));
    }
    (void)(*ch)->Close();
  }
  // The callback gathers what it finds as text and returns it, so one comparison at the end
  // decides and lists every mismatch at once. An early return is kept for failures that make the
  // later steps pointless.
  std::string said = WithSystemUsers(scratch.path(), [&]() -> std::string {
    std::string problems;
    auto check = [&](bool ok, const std::string& what) {
      if (!ok) problems += what + "\n";
    };
    Sys host(&h.log, false);
    ::chown(h.p.EngineData().c_str(), 64601, 64601);
    auto [m, st] = StoreMigrate(bg, h.p.Root, host, "files", true, false, &*client_, "cli:t");
    if (!st) return "migrate: " + st.error().message() + "\n" + h.out.str();
    struct stat s;
    // The user is 64601 throughout and only the group varies: 64601 where dirGroup gives orvanel,
    // 64602 where it gives orvanel-vector. lstat looks at the entry itself, so a link would not
    // pass on the strength of its target.
    auto owner = [&](const std::string& rel, gid_t gid) {
      std::string path = h.p.EngineData() + "/" + rel;
      if (::lstat(path.c_str(), &s) != 0) return check(false, rel + " missing");
      check(s.st_uid == 64601 && s.st_gid == gid, fmt::format("{}: {}:{}", rel, s.st_uid, s.st_gid));
    };
    owner("saved/deep/s.json", 64601);
    // The folders created on the way to a document need the owner too, not just the document, or
    // the engine could not add files beside it.
    owner("saved/deep", 64601);
    owner("saved", 64601);
    owner("users.json", 64601);
    ::stat(h.p.EngineEnv().c_str(), &s);
    // engine.env was replaced by the switch, and it must still belong to root, with the engine's
    // group for reading.
    check(s.st_uid == 0 && s.st_gid == 64601, "engine.env owner");

    // The files backend lists neither the Vector nor the audit folder, so no
    // migration verifies documents there; a mirror writes them, and their
    // owners take the folder's group.
    fs::create_directories(h.p.AuditDir());
    check(static_cast<bool>(fsutil::WriteAtomic(h.p.AuditDir() + "/seal.json", "{}", 0640)), "seal");
    // Names are given relative to the engine data, and the folder above the document is changed
    // along with it, as the next two checks show.
    check(static_cast<bool>(chownDocuments(h.p.Root, host, {"audit/seal.json"})), "chown audit");
    owner("audit/seal.json", 64602);
    owner("audit", 64602);
    {
      auto ch = state::OpenClickHouse(bg, *client_, state::kMetaDatabase, state::ClickHouseOptions{});
      if (!ch) return "open: " + ch.error().message();
      check(static_cast<bool>((*ch)->Write("vector/sources.yaml", "a: 1\n", state::kAnyVersion)), "vector doc");
      (void)(*ch)->Close();
    }

    // The engine's account made its vector folder a link to a root folder.
    fs::remove_all(h.p.VectorConfig());
    fs::create_directories(h.p.Root + "/cron.d");
    fs::create_directory_symlink(h.p.Root + "/cron.d", h.p.VectorConfig());
    // The migration above left engine.env on files, so it is set back before the mirror, which
    // copies from ClickHouse.
    check(static_cast<bool>(SetStoreEnv(h.p.Root, host, "clickhouse")), "back to clickhouse");
    auto mirrored = mirrorState(bg, h.p.Root, host, &*client_);
    check(!mirrored, "a mirror through a link succeeded");
    // The error alone would not be enough: the folder behind the link must also be empty, which
    // shows that the refusal came before the write.
    check(fs::is_empty(h.p.Root + "/cron.d"), "a document was written through the link");

    // This removes the link itself and not the folder it points to, so the mirror can create a
    // real folder in its place.
    fs::remove(h.p.VectorConfig());
    h.out.str("");
    mirrored = mirrorState(bg, h.p.Root, host, &*client_);
    if (!mirrored) return problems + "mirror: " + mirrored.error().message();
    // The three are the two documents written at the start and the Vector one. The audit file is
    // absent from ClickHouse but does not count as stale, because the files backend does not list
    // that folder.
    check(Has(h.out.str(), "    state: 3 documents mirrored from ClickHouse into " + h.p.EngineData() +
                               " (0 stale files removed)\n"),
          h.out.str());
    owner("vector/sources.yaml", 64602);
    check(Read(h.p.EngineData() + "/vector/sources.yaml") == "a: 1\n", "mirrored content");
    return problems.empty() ? "ok" : problems;
  });
  EXPECT_EQ(said, "ok");
  // The mirror's files hold the stand-in's bytes, by its own sums.
  auto r = client_->Query(bg, "SELECT name, lower(hex(SHA256(data))) FROM orvanel_meta.documents FINAL WHERE NOT deleted "
                              "ORDER BY name");
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& row : r->rows) {
    std::string name = row[0].String();
    // sha256sum prints 64 hex digits before the file name, so the rest is cut off. The query
    // lowers its digits because ClickHouse's hex gives capitals.
    EXPECT_EQ(RunOut({"sha256sum", h.p.EngineData() + "/" + name}).substr(0, 64), row[1].String()) << name;
  }
}

}  // namespace
}  // namespace orvanel::install
