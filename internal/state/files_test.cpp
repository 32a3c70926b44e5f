/*
 * Exercises the file-backed store on a real disk: file modes, clean-up on opening, listing, the
 * read-only mode, system errors, races between processes and links. Each test works in its own
 * TempDir, opens a store through the factories and checks the outcome both through the store and
 * straight through the file system, because a store's own answers would not show a leftover file
 * or a wrong owner. Expected versions tie the steps together: a version from Write or Stat is
 * handed to a later Write, "" asks that the document not exist, and kAnyVersion asks for nothing.
 * Limits and races run in child processes, so that they leave the test process as it was.
 */
#include "internal/state/files.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/state/testing_test.h"
#include "internal/testutil/testutil.h"

namespace orvanel::state {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mask drops the file-type bits, so a folder with st_mode 040750 compares as plain 0750.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Goes round the store, so a test can plant names a store would not write itself. The folders come
// first because ofstream does not create them.
void PutFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// ASSERT macros work only in functions returning void, so a failed open is recorded with EXPECT
// and gives null.
std::unique_ptr<Files> MustOpen(const std::string& dir) {
  auto s = OpenFiles(dir);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(Files, ModesOfFoldersAndFiles) {
  TempDir t;
  auto s = MustOpen(t / "data");
  // A known mask makes the modes comparable. 022 takes away only write for group and others, which
  // none of the expected modes has: 0640 & ~022 is still 0640. The mask belongs to the whole
  // process, hence the reset after the loop.
  mode_t old = ::umask(022);
  struct Case {
    std::string name;
    mode_t mode;
  };
  // The mode follows from the name: the sessions folder and four of the root documents are for the
  // owner alone, while the nested a/b/c.json and dashboards.json may be read by the group.
  for (const Case& c : {Case{"a/b/c.json", 0640}, Case{"sessions/x.json", 0600},
                        Case{"users.json", 0600}, Case{"agent-ca.json", 0600},
                        Case{"inputs.json", 0600}, Case{"dashboards.json", 0640},
                        Case{"logins.json", 0600}}) {
    ASSERT_TRUE(s->Write(c.name, "{}\n", kAnyVersion)) << c.name;
    EXPECT_EQ(ModeOf(t / ("data/" + c.name)), c.mode) << c.name;
  }
  ::umask(old);
  // These folders did not exist before; the write of a/b/c.json made both on its way.
  EXPECT_EQ(ModeOf(t / "data/a"), 0750u);
  EXPECT_EQ(ModeOf(t / "data/a/b"), 0750u);
}

// What a write killed before its rename leaves: gone when the store opens
// again, unless young enough to be another process's write in progress.
TEST(Files, OpeningRemovesStaleTemporaries) {
  TempDir t;
  fs::create_directories(t / "data/sessions");
  // The content is always the same, so only name and age can decide what goes. An old file is
  // dated back one hour; the others keep the current time.
  auto put = [&](const std::string& rel, bool old) {
    std::ofstream(t / ("data/" + rel)) << "{}";
    if (old) {
      fs::last_write_time(t / ("data/" + rel), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  put(".roles.json.123456789", true);
  put(".tokens.json.0123456789abcdef", true);
  put("sessions/.ab12.json.42", true);
  put(".macros.json.987", false);  // a write in progress
  put(".keep", true);
  put("roles.json", true);
  put(".notes.txt.12", true);
  // Only a writer's names: a dotted document name goes; a name with nothing
  // before ".json." or with another suffix stays.
  put(".a.b.json.7", true);
  put(".json.12", true);
  // Two endings count as a writer's here: decimal digits (42, 123456789) and sixteen lower-case
  // hex digits. 12ab is neither all digits nor long enough, and the next name has the length but
  // capital letters, so both stay.
  put(".x.json.12ab", true);
  put(".x.json.0123456789ABCDEF", true);
  // Opening does the clean-up, so every file has to be planted before this line.
  auto s = MustOpen(t / "data");
  EXPECT_FALSE(fs::exists(t / "data/.roles.json.123456789"));
  EXPECT_FALSE(fs::exists(t / "data/.tokens.json.0123456789abcdef"));
  EXPECT_FALSE(fs::exists(t / "data/sessions/.ab12.json.42"));
  EXPECT_TRUE(fs::exists(t / "data/.macros.json.987"));
  EXPECT_TRUE(fs::exists(t / "data/.keep"));
  EXPECT_TRUE(fs::exists(t / "data/roles.json"));
  EXPECT_TRUE(fs::exists(t / "data/.notes.txt.12"));
  EXPECT_FALSE(fs::exists(t / "data/.a.b.json.7"));
  EXPECT_TRUE(fs::exists(t / "data/.json.12"));
  EXPECT_TRUE(fs::exists(t / "data/.x.json.12ab"));
  EXPECT_TRUE(fs::exists(t / "data/.x.json.0123456789ABCDEF"));
}

TEST(Files, ListSkipsWhatIsNotADocument) {
  TempDir t;
  auto s = MustOpen(t / "data");
  // Only the last three are expected back. audit/ and install-summary.json are skipped at the root
  // but kept under deep/, so the skip rule must look at the whole path and not at a single
  // segment.
  for (std::string p : {"audit/x.json", "config.git/HEAD", "vector/v.yaml", "acme/c.json",
                        "jobs/j.json", "config-git-status.json", "install-summary.json",
                        ".hidden.json", "a/.hidden/x.json", "a/.tmp.json.123", "bad name.json",
                        "a/ok.json", "deep/audit/kept.json", "deep/install-summary.json"}) {
    PutFile(t / ("data/" + p), "{}");
  }
  // The target is relative to the link's own folder, so it means data/a/ok.json. A List that
  // followed links would report that document again as link.json and linked/ok.json.
  fs::create_symlink("a/ok.json", t / "data/link.json");
  fs::create_directory_symlink(t / "data/a", t / "data/linked");
  // Opening a FIFO for reading blocks until a writer comes, so a List that opened each entry would
  // hang here.
  ASSERT_EQ(::mkfifo((t / "data/fifo").c_str(), 0600), 0);
  auto got = s->List("");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"a/ok.json", "deep/audit/kept.json",
                                            "deep/install-summary.json"}));
  // The skipping is for List alone.
  EXPECT_TRUE(s->Read("install-summary.json"));
  // The read-write mode reads through a link; the read-only mode refuses it.
  EXPECT_TRUE(s->Read("link.json"));
  auto ro = OpenFilesReadOnly(t / "data");
  auto r = ro->Read("link.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "link.json: not a regular file");
  // Both modes must agree on what counts as a document, though they differ on reading through a
  // link.
  EXPECT_EQ(*ro->List(""), *got);
}

TEST(Files, TemporaryFilesOfWritesAreNeverListed) {
  TempDir t;
  auto s = MustOpen(t / "data");
  // Twenty overwrites of one document give twenty chances to leave a temporary behind.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->Write("d/x.json", std::to_string(i), kAnyVersion));
  EXPECT_EQ(*s->List(""), std::vector<std::string>{"d/x.json"});
  // List leaves out dotted names, so a leftover would not show there; the folder itself is read to
  // find one.
  std::vector<std::string> entries;
  for (auto& e : fs::directory_iterator(t / "data/d")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"x.json"});
}

TEST(Files, MissingDataDirectory) {
  TempDir t;
  // Opening for reading succeeds without the directory and acts as an empty store, and must not
  // create it.
  auto ro = OpenFilesReadOnly(t / "none");
  EXPECT_TRUE(ro->List("").value().empty());
  EXPECT_TRUE(Is(ro->Read("a.json"), kErrNoSuchDocument));
  // The fallback "?" tells an error from the empty version that stands for a missing document.
  EXPECT_EQ(ro->Stat("a.json").value_or("?"), "");
  EXPECT_FALSE(fs::exists(t / "none"));
  auto s = MustOpen(t / "made/here");
  ASSERT_TRUE(s);
  EXPECT_EQ(ModeOf(t / "made/here") & 0700, 0700u);
  // The open store loses its directory. It must then list nothing, and the next write must make
  // the folders again.
  fs::remove_all(t / "made");
  EXPECT_TRUE(s->List("").value().empty());
  EXPECT_TRUE(s->Write("back.json", "x", ""));
}

TEST(Files, OpenFilesReportsWhyItCannotCreate) {
  TempDir t;
  // A plain file where a parent folder is needed makes mkdir fail, for root too.
  PutFile(t / "file", "x");
  auto s = OpenFiles(t / "file/data");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("creating the data directory: mkdir ")) << s.error().message();
}

TEST(Files, ReadOnlyStoreChangesNothing) {
  TempDir t;
  auto s = MustOpen(t / "data");
  ASSERT_TRUE(s->Write("a.json", "a", ""));
  auto ro = OpenFilesReadOnly(t / "data");
  // kAnyVersion rules out a version conflict, so the refusal can come only from the mode.
  auto w = ro->Write("a.json", "b", kAnyVersion);
  ASSERT_FALSE(w);
  EXPECT_TRUE(Is(w.error(), kErrReadOnly));
  EXPECT_EQ(w.error().message(), "a.json: the data directory is open for reading only");
  auto rm = ro->Remove("a.json");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "a.json: the data directory is open for reading only");
  auto r = ro->Read("a.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "a");
  // Two stores over one directory must give the same version for the same document, or a version
  // read through one could not be used with the other.
  EXPECT_EQ(r->version, s->Stat("a.json").value());
  EXPECT_EQ(ro->Stat("a.json").value(), r->version);
}

TEST(Files, ReadOnlyReadsStopAt64MiB) {
  TempDir t;
  auto s = MustOpen(t / "data");
  // 65 << 20 is 68157440 bytes, one MiB above the 67108864 named in the message. The read-write
  // store must still return all of it.
  ASSERT_TRUE(s->Write("big.json", std::string((65 << 20), 'x'), ""));
  auto ro = OpenFilesReadOnly(t / "data");
  auto r = ro->Read("big.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "big.json: larger than the size read (67108864 bytes)");
  auto rw = s->Read("big.json");
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->data.size(), size_t{65} << 20);
}

TEST(Files, RemovingTheLastDocumentLeavesTheFolder) {
  TempDir t;
  auto s = MustOpen(t / "data");
  ASSERT_TRUE(s->Write("inbox/items/a.json", "a", ""));
  ASSERT_TRUE(s->Remove("inbox/items/a.json"));
  EXPECT_TRUE(fs::is_directory(t / "data/inbox/items"));
}

TEST(Files, ErrorsOfTheSystemCarryThePath) {
  TempDir t;
  auto s = MustOpen(t / "data");
  ASSERT_TRUE(s->Write("a.json", "x", ""));
  // Both segments are well-formed names; it is the file system that refuses, because a.json is a
  // file and cannot hold b.json.
  auto w = s->Write("a.json/b.json", "x", "");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find(t / "data/a.json"), std::string::npos) << w.error().message();
  EXPECT_NE(w.error().message().find("not a directory"), std::string::npos) << w.error().message();
}

// A write the file system refuses (the file-size limit here, as a full disk
// would) fails with the system's reason and the path, and the document keeps
// its old content and version.
TEST(Files, RefusedWriteKeepsTheOldDocument) {
  TempDir t;
  auto s = MustOpen(t / "data");
  auto v = s->Write("saved/s.json", "old", "");
  ASSERT_TRUE(v);
  // The limit and the ignored signal last as long as the process, so they are set in a child.
  // Without SIG_IGN, SIGXFSZ would kill the child before write could return its error.
  std::string msg = testutil::InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The soft and the hard limit are 100 bytes, so the 1000-byte document cannot be written
    // whole.
    struct rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto w = s->Write("saved/s.json", std::string(1000, 'x'), *v);
    return w ? std::string("written") : w.error().message();
  });
  // The path is that of the dotted temporary beside the target: the new bytes never touch s.json
  // itself, which is why the old content survives.
  EXPECT_TRUE(msg.starts_with("write " + t.path() + "/data/saved/.s.json.")) << msg;
  EXPECT_TRUE(msg.ends_with(": file too large")) << msg;
  auto r = s->Read("saved/s.json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "old");
  EXPECT_EQ(r->version, *v);
  EXPECT_EQ(*s->List(""), std::vector<std::string>{"saved/s.json"});
  // The old version is still good for a write, so the failed one used up nothing.
  EXPECT_TRUE(s->Write("saved/s.json", "new", *v));
}

// Writers in separate processes that hold the same version: exactly one wins,
// because the compare and the rename happen under one lock.
TEST(Files, RacingProcessesHaveOneWinner) {
  TempDir t;
  auto s = MustOpen(t / "data");
  constexpr int kWriters = 8;
  for (int round = 0; round < 10; ++round) {
    // Each round starts from the same content whoever won the last one, and every child gets this
    // one version as its expected value.
    auto base = s->Write("race.json", "base", kAnyVersion);
    ASSERT_TRUE(base);
    // A starting gate. read returns only once no write end is open anywhere, so each child must
    // close its own copy of go[1] or it would keep itself and the others waiting.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kWriters; ++i) {
      pid_t pid = testutil::ForkRun([&] {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        // Each child opens a store of its own, so only a lock that works between processes can
        // order the writers.
        auto own = OpenFiles(t / "data");
        if (!own) return 3;
        auto v = (*own)->Write("race.json", "writer " + std::to_string(i), *base);
        // The exit code carries the outcome: 0 for the winner, 1 for a version conflict, 2 for
        // another failed write.
        return v ? 0 : Is(v.error(), kErrDocumentChanged) ? 1 : 2;
      });
      ASSERT_GT(pid, 0);
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // releases every child
    int wins = 0, lost = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Only a child that exited by itself has an exit code; one killed by a signal fails the test
      // here.
      ASSERT_TRUE(WIFEXITED(status));
      int code = WEXITSTATUS(status);
      ASSERT_NE(code, 2);
      (code == 0 ? wins : lost)++;
    }
    EXPECT_EQ(wins, 1) << "round " << round;
    EXPECT_EQ(lost, kWriters - 1);
  }
}

}  // namespace
}  // namespace orvanel::state

namespace orvanel::state {
namespace {

// Root writing into a data directory another account owns: a folder that
// account turned into a link leads nowhere, for writes, reads and removes,
// and names that would leave the directory are refused.
TEST(Files, RootInAnotherAccountsDirectoryFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir t;
  std::string data = t / "data", outside = t / "outside";
  fs::create_directories(data);
  fs::create_directories(outside);
  PutFile(outside + "/kept.json", "{\"outside\":1}");
  // data now belongs to another account while outside stays root's. The link is placed before the
  // store opens, as that account could have done.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(outside, data + "/saved");
  auto s = MustOpen(data);
  auto w = s->Write("saved/new.json", "{}", kAnyVersion);
  ASSERT_FALSE(w);
  EXPECT_FALSE(fs::exists(outside + "/new.json"));
  // kept.json exists behind the link, so a store that followed it would succeed here.
  EXPECT_FALSE(s->Read("saved/kept.json"));
  (void)s->Remove("saved/kept.json");
  // The result of Remove is left open; what counts is that the file outside is still there.
  EXPECT_TRUE(fs::exists(outside + "/kept.json"));
  // Three ways out: a parent segment, an absolute path, and a climb that starts inside the
  // directory.
  for (std::string bad : {"../x.json", "/etc/x.json", "a/../../x.json"}) EXPECT_FALSE(s->Write(bad, "{}", kAnyVersion));
  // Ordinary documents work as before, in new folders with the directory's owner.
  ASSERT_TRUE(s->Write("inbox/items/a.json", "{}", ""));
  struct stat st;
  ASSERT_EQ(::stat((data + "/inbox/items").c_str(), &st), 0);
  // The writer is root, so without a change of owner the new folder and file would belong to uid 0
  // and be closed to the directory's own account.
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((data + "/inbox/items/a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  auto v = s->Stat("inbox/items/a.json");
  ASSERT_TRUE(v);
  // The first write uses up *v. The second offers the same version again and must fail, leaving
  // the first one's content.
  EXPECT_TRUE(s->Write("inbox/items/a.json", "{\"b\":1}", *v));
  EXPECT_FALSE(s->Write("inbox/items/a.json", "{}", *v));
  EXPECT_EQ(s->Read("inbox/items/a.json").value().data, "{\"b\":1}");
  EXPECT_TRUE(s->Remove("inbox/items/a.json"));
  EXPECT_FALSE(fs::exists(data + "/inbox/items/a.json"));
}

}  // namespace
}  // namespace orvanel::state
