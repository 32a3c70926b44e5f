/*
 * Exercises the configuration history against a real git in a temporary data directory. A test
 * changes documents through the store, or by writing the file directly, has a Repo commit, and
 * then compares what git itself reports with the store's export, the status file and the captured
 * log. Each Repo a fixture opens shares one store and one log sink, so a second Repo can play a
 * command running beside the engine, and log counts add up over both. A commit happens only in
 * opening, Flush or CommitNow; Put and Enqueue alone leave the branch as it was. Two tests need no
 * repository and check the error and commit message texts alone.
 */
#include "internal/confgit/repo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/confgit/open.h"
#include "internal/confgit/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// git on a repository, outside the Repo: what an operator would see.
std::string Git(const std::string& git_dir, std::vector<std::string> args, int* status = nullptr) {
  // The program name and the repository option go in front, so callers pass only the sub-command
  // and its arguments.
  args.insert(args.begin(), {"git", "--git-dir=" + git_dir});
  auto r = proc::Run(base::Context::Background(), args, {.extra_env = {{"GIT_CONFIG_NOSYSTEM", "1"}}});
  // A git that could not be run gives -1, which no exit code equals, so a check for 0 cannot pass
  // by accident.
  if (status) *status = r ? r->status : -1;
  // Standard error is appended to the output, so comparing with an empty string also demands that
  // git printed no complaint.
  return r ? r->out + r->err : r.error().message();
}

// Builds a dashboards document without escaping the ids. The size test puts a comma before every
// object but the first: while out is just "[" its size is 1. For ops and web the result is [{"id":
// "ops", "title": "T"},{"id": "web", "title": "T"}].
std::string Dashboards(std::initializer_list<std::string_view> ids) {
  std::string out = "[";
  for (auto id : ids) out += std::string(out.size() > 1 ? "," : "") + R"({"id": ")" + std::string(id) + R"(", "title": "T"})";
  return out + "]";
}

// Gives each test its own data directory holding one dashboard, "ops", and no repository yet; the
// first MustOpen creates that.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OpenFiles(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    // Shared ownership, because every Repo opened from Opts holds the same store as the test.
    store_ = std::shared_ptr<state::Store>(std::move(*s));
    Put("dashboards.json", Dashboards({"ops"}));
  }
  // ASSERT_TRUE in a helper returns from the helper only: after a failed write the test is marked
  // failed but runs on.
  void Put(std::string_view name, std::string_view data) { ASSERT_TRUE(store_->Write(name, data, "*")) << name; }
  // The fixed host name makes the first commit's subject predictable: "config.import h1".
  Options Opts() {
    return {.Dir = dir_.path(), .State = store_, .Logger = logx::New(sink_, "text"), .Hostname = "h1"};
  }
  // Returns null when opening fails, since ASSERT macros cannot be used in a function that returns
  // a value. Callers therefore check the pointer before using it.
  std::shared_ptr<Repo> MustOpen(Options o) {
    auto r = Open(base::Context::Background(), std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  std::string GitDir() const { return dir_ / "config.git"; }
  // What `git ls-tree -r main` lists for a commit of the store's export now.
  std::string ExportedTree() {
    // Lines are written in the order blobs() yields the paths, which has to match git's own path
    // order for the comparison with ls-tree to hold.
    std::string out;
    auto t = Export(*store_);
    for (const auto& [path, id] : blobs(*t)) out += "100644 blob " + id + "\t" + path + "\n";
    return out;
  }
  // git lists the newest commit first and ends each entry with a newline. A body printed with %b
  // brings its own newline, so entries ending in %b finish with two.
  std::string Log(std::string format = "%s") { return Git(GitDir(), {"log", "--format=" + format, "main"}); }
  std::string LogText() const { return sink_->Text(); }
  // Counts occurrences that do not overlap, in the log of every Repo opened so far. The text must
  // not be empty, because the search advances by its length.
  int Count(std::string_view what) const {
    int n = 0;
    std::string text = sink_->Text();
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  // Declared first and so destroyed last, after the store that works in it.
  testutil::TempDir dir_{"confgit"};
  std::shared_ptr<state::Store> store_;
  std::shared_ptr<logx::MemorySink> sink_ = std::make_shared<logx::MemorySink>();
  base::Context bg_ = base::Context::Background();
};

TEST_F(RepoTest, OpeningCreatesTheRepositoryWithItsFirstCommit) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  EXPECT_TRUE(repo->Available());
  EXPECT_EQ(Log("%s|%an|%ae|%cn|%ce|%b"), "config.import h1|orvanel|engine@orvanel.invalid|orvanel|"
                                            "engine@orvanel.invalid|Via: import\n\n");
  int fsck = -1;
  // Git fills in the status during this statement, so the exit code can be checked only on the
  // next one.
  EXPECT_EQ(Git(GitDir(), {"fsck", "--strict"}, &fsck), "");
  EXPECT_EQ(fsck, 0);
  EXPECT_EQ(Git(GitDir(), {"symbolic-ref", "HEAD"}), "refs/heads/main\n");
  EXPECT_EQ(Git(GitDir(), {"show", "main:dashboards/ops.json"}), "{\n  \"id\": \"ops\",\n  \"title\": \"T\"\n}\n");
  // Owner-only access, mode 0700: neither group nor others may enter the repository.
  EXPECT_EQ(fs::status(GitDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  // git looks for this file at $XDG_CONFIG_HOME/git/config, and the fixed environment points that
  // variable at the repository. safe.directory has to stand here because git ignores it in a
  // repository's own config.
  EXPECT_EQ(testing::slurp(GitDir() + "/git/config"),
            "# Written by orvanel for the git commands it runs; the repository is " + GitDir() +
                ".\n[safe]\n\tdirectory = *\n[core]\n\thooksPath = " + GitDir() +
                "/no-hooks\n[gc]\n\tautoDetach = false\n");
  // The hooks path must name a directory that does not exist; anything placed there would be run
  // as a hook.
  EXPECT_FALSE(fs::exists(GitDir() + "/no-hooks"));
  auto st = repo->StatusNow();
  EXPECT_TRUE(st.OK);
  EXPECT_EQ(st.Commits, 1);
  EXPECT_EQ(st.Head, base::TrimSpace(Git(GitDir(), {"rev-parse", "main"})));
  auto file = ReadStatus(dir_.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Head, st.Head);
  EXPECT_EQ(file->Commits, 1);
  EXPECT_TRUE(file->LastCommit.has_value());
  // An unset last_commit is left out of the JSON, so finding the key in the raw text shows that it
  // was written with a value.
  EXPECT_NE(testing::slurp(StatusPath(dir_.path())).find("\"last_commit\": \""), std::string::npos);
  EXPECT_EQ(Count("configuration repository created"), 1);

  // Opening again makes no commit and refreshes the status from the head.
  fs::remove(StatusPath(dir_.path()));
  // The status file was just deleted, so what is read below can only come from this second
  // opening.
  auto again = MustOpen(Opts());
  ASSERT_TRUE(again);
  EXPECT_EQ(Log(), "config.import h1\n");
  auto reread = ReadStatus(dir_.path());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->Head, st.Head);
  EXPECT_TRUE(reread->OK);
}

// Opening still succeeds without git. The caller gets a Repo whose Err() tells why nothing is
// committed, and the reason also reaches the status file, which lies in the data directory and so
// needs no repository.
TEST_F(RepoTest, WithoutGitNothingIsVersioned) {
  auto o = Opts();
  o.Git = "/no/such/git";
  auto repo = MustOpen(o);
  ASSERT_TRUE(repo);
  EXPECT_EQ(repo->Err().message(), "git is not installed");
  EXPECT_FALSE(fs::exists(GitDir()));
  auto st = ReadStatus(dir_.path());
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->OK);
  EXPECT_EQ(st->Error, "git is not installed; the configuration is not versioned");
  EXPECT_EQ(repo->CommitNow(bg_, {.Event = "x"}).error().message(), "git is not installed");
  // Checked again because the refused CommitNow must not have created the directory either.
  EXPECT_FALSE(fs::exists(GitDir()));
}

TEST_F(RepoTest, GitSeesNoneOfTheCallersEnvironment) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("git_author_name", "intruder", 1);
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  // Taken while the variables are set; they are removed straight afterwards so that the git runs
  // of this and later tests do not inherit them.
  auto env = repo->env({"GIT_SSH_COMMAND=x"});
  ::unsetenv("GIT_DIR");
  ::unsetenv("git_author_name");
  ::unsetenv("XDG_CONFIG_HOME");
  for (const auto& e : env) {
    EXPECT_NE(e, "GIT_DIR=/elsewhere");
    // The lower-case name shows that inherited git variables are dropped whatever their case.
    EXPECT_FALSE(e.starts_with("git_author_name="));
    EXPECT_NE(e, "XDG_CONFIG_HOME=/elsewhere");
  }
  // Six fixed entries and the one extra, in that order. The extra comes last, after the fixed
  // ones.
  std::vector<std::string> tail(env.end() - 7, env.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir_.path(),
                                            "XDG_CONFIG_HOME=" + GitDir(), "GIT_TERMINAL_PROMPT=0", "LC_ALL=C",
                                            "TZ=UTC", "GIT_SSH_COMMAND=x"}));
  // A hook planted in the repository never runs: git is pointed elsewhere.
  fs::create_directories(GitDir() + "/hooks");
  std::string marker = dir_ / "hook-ran";
  // This hook belongs to ref updates, so it would fire on a commit made without "git commit",
  // where a pre-commit hook would prove nothing.
  std::ofstream(GitDir() + "/hooks/reference-transaction") << "#!/bin/sh\ntouch " << marker << "\n";
  fs::permissions(GitDir() + "/hooks/reference-transaction", fs::perms::owner_all);
  // The export has to differ from the last commit, or Flush would move no ref and the hook would
  // have no occasion to run.
  Put("dashboards.json", Dashboards({"ops", "web"}));
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_FALSE(fs::exists(marker));
}

// Shows which line of git's standard error becomes the message. A "fatal:" line beats a warning,
// the permission line beats an earlier "fatal:", and the "[rejected]" line beats the general
// "error:" before it. Text without such marks gives its first line, and blank text falls back to
// the process's own failure.
TEST(GitError, Messages) {
  struct Case {
    std::string stderr_text, err, want;
  } cases[] = {
      {"warning: a\nfatal: b\n", "exit status 128", "git push: fatal: b"},
      {"fatal: first\n  git@h: Permission denied (publickey).  \n", "exit status 128",
       "git push: git@h: Permission denied (publickey)."},
      {"hint: x\nerror: failed to push some refs\n ! [rejected] main -> main (non-fast-forward)\n", "exit status 1",
       "git push: ! [rejected] main -> main (non-fast-forward)"},
      {"\n  \n", "exit status 1", "git push: exit status 1"},
      {"just text\nmore\n", "exit status 2", "git push: just text"},
  };
  for (const auto& c : cases) {
    gitError e;
    e.sub = "push";
    e.stderr_text = c.stderr_text;
    e.err = c.err;
    EXPECT_EQ(e.Error(), c.want) << c.stderr_text;
  }
}

TEST(Message, SubjectsBodiesAndAuthors) {
  // Change's fields are given by position: event, target, actor, the way it came in (Via), request
  // id, note. With several changes the subject only counts them, each gets a line in the body
  // without its note, and the author is the engine even where one change names an actor.
  struct Case {
    std::vector<Change> changes;
    std::string subject, body, name, email;
  } cases[] = {
      {{}, "changed outside orvanel", "", "orvanel", "engine@orvanel.invalid"},
      {{{"input.create", "web", "admin", "cli", "r-1", ""}},
       "input.create web", "Request-Id: r-1\nVia: cli", "admin", "admin@orvanel.invalid"},
      {{{"user.update", "", "", "", "", "why"}}, "user.update", "\nwhy", "orvanel", "engine@orvanel.invalid"},
      {{{"user.update", "bob", "ann", "session", "", "token qv_abcdefghijklmnopqrst"}},
       "user.update bob", "Via: session\n\n(a note was left out: it looked like a secret)", "ann",
       "ann@orvanel.invalid"},
      {{{"a.b", "1", "ann", "session", "r-1", "n"}, {"c.d", "", "", "", "", ""}, {"e.f", "3", "", "cli", "", ""}},
       "several changes (3)", "- a.b 1 (by ann; Request-Id: r-1; Via: session)\n- c.d\n- e.f 3 (Via: cli)",
       "orvanel", "engine@orvanel.invalid"},
  };
  for (const auto& c : cases) {
    Message m = message(c.changes);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.body, c.body) << c.subject;
    EXPECT_EQ(m.author_name, c.name) << c.subject;
    EXPECT_EQ(m.author_email, c.email) << c.subject;
  }
  // Angle brackets and newlines delimit an author line in git's format, so they are dropped from
  // the name. The address keeps less: "Ann <x>" gives the name "Ann x" but the mailbox "Annx".
  // When no character is left for the mailbox it becomes "actor", as for "***"; when the name
  // itself is empty, the engine's identity is used.
  struct Author {
    std::string actor, name, email;
  } authors[] = {
      {"Ann <x>", "Ann x", "Annx@orvanel.invalid"},
      {"<>", "orvanel", "engine@orvanel.invalid"},
      {"\xc3\xbcli", "\xc3\xbcli", "li@orvanel.invalid"},
      {"***", "***", "actor@orvanel.invalid"},
      {"eve\nauthor x <y> 1 +0000", "eveauthor x y 1 +0000", "eveauthorxy10000@orvanel.invalid"},
  };
  for (const auto& a : authors) {
    EXPECT_EQ(authorOf(a.actor), std::pair(a.name, a.email)) << a.actor;
  }
}

TEST_F(RepoTest, CommitsCarryTheirChangesAndUnchangedAttemptsRunNoGit) {
  // A git that counts its runs, so an attempt that starts none shows.
  std::string counter = dir_ / "runs", wrapper = dir_ / "git-counting";
  // The absolute path keeps the wrapper from calling itself, and exec passes git's exit status
  // through unchanged.
  std::ofstream(wrapper) << "#!/bin/sh\necho x >> '" << counter << "'\nexec /usr/bin/git \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  auto o = Opts();
  o.Git = wrapper;
  auto repo = MustOpen(o);
  ASSERT_TRUE(repo);
  auto runs = [&] {
    std::string text = testing::slurp(counter);
    return std::count(text.begin(), text.end(), '\n');
  };
  Put("dashboards.json", Dashboards({"ops", "web"}));
  repo->Enqueue({"input.create", "web", "admin", "session", "r-7", ""});
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(Log("%s|%an|%ae|%b"), "input.create web|admin|admin@orvanel.invalid|Request-Id: r-7\nVia: session\n\n"
                                  "config.import h1|orvanel|engine@orvanel.invalid|Via: import\n\n");
  // The first attempt after opening finds the committed tree; from then on
  // an unchanged configuration costs one export and no git run.
  ASSERT_TRUE(repo->Flush(bg_));
  auto before = runs();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(repo->Flush(bg_));
  // A queued change with nothing behind it in the export: the attempt succeeds and empties the
  // queue, yet makes no commit, so this event is missing from the log below.
  repo->Enqueue({"dashboard.update", "ops", "ann", "", "", ""});
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(runs(), before);
  EXPECT_EQ(repo->StatusNow().Pending, 0);
  // A change made and reverted before the attempt leaves no commit.
  Put("dashboards.json", Dashboards({"ops"}));
  Put("dashboards.json", Dashboards({"ops", "web"}));
  // Must add nothing; the exact log and the count of 3 further down would show an extra commit.
  ASSERT_TRUE(repo->Flush(bg_));
  // A change that reached the store by another road.
  Put("dashboards.json", Dashboards({"web"}));
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(Log("%s|%an"), "changed outside orvanel|orvanel\ninput.create web|admin\nconfig.import h1|orvanel\n");
  EXPECT_EQ(repo->StatusNow().Commits, 3);
  EXPECT_EQ(Count("configuration committed"), 3);
  int fsck = -1;
  Git(GitDir(), {"fsck", "--strict"}, &fsck);
  EXPECT_EQ(fsck, 0);
}

// Commands commit from a process of their own while the engine keeps its
// last tree: a change back to that tree after a command's commit is still a
// change, and every change is its own commit under its own actor.
TEST_F(RepoTest, CommandAndEngineChangesAlternatingAreEachOneCommit) {
  auto engine = MustOpen(Opts());
  ASSERT_TRUE(engine);
  // Makes the engine remember the opening tree, which the odd steps return to.
  ASSERT_TRUE(engine->Flush(bg_));
  // Every odd change goes back to the opening tree, the even ones to one of two others.
  auto boards = [](int i) {
    if (i % 2 == 1) return Dashboards({"ops"});
    return i % 4 == 0 ? Dashboards({"ops", "b"}) : Dashboards({"ops", "c"});
  };
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    Put("dashboards.json", boards(i));
    std::string target = "step" + std::to_string(i);
    if (i % 2 == 0) {
      // A fresh Repo has none of the engine's memory, like a new process. The change is already in
      // the store here, so opening must leave it for CommitNow; otherwise it would be committed
      // without its actor.
      auto command = MustOpen(Opts());
      ASSERT_TRUE(command);
      ASSERT_TRUE(command->CommitNow(bg_, {"dashboard.update", target, "cli", "cli", "", ""}));
      expected = "dashboard.update " + target + "|cli\n" + expected;
    } else {
      // The export now equals the tree of the engine's own last commit, while main holds the
      // command's. Comparing with the remembered tree without noticing the moved branch would find
      // nothing to commit.
      engine->Enqueue({"dashboard.update", target, "ann", "session", "", ""});
      ASSERT_TRUE(engine->Flush(bg_));
      expected = "dashboard.update " + target + "|ann\n" + expected;
      EXPECT_EQ(engine->StatusNow().Head, base::TrimSpace(Git(GitDir(), {"rev-parse", "main"}))) << i;
    }
  }
  EXPECT_EQ(Log("%s|%an"), expected + "config.import h1|orvanel\n");
  // The 50 steps and the first import.
  EXPECT_EQ(engine->StatusNow().Commits, 51);
  // Nothing changed since: no commit.
  ASSERT_TRUE(engine->Flush(bg_));
  EXPECT_EQ(engine->StatusNow().Commits, 51);
}

// On a known head the stream holds only what changed, and the commit's tree
// is still the whole export, on our own head and on another process's.
TEST_F(RepoTest, ACommitWritesOnlyWhatChanged) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  Put("dashboards.json", Dashboards({"ops", "web", "x"}));
  ASSERT_TRUE(repo->Flush(bg_));
  auto before = Export(*store_);
  ASSERT_TRUE(before);
  // Against the document before: ops is unchanged, web is edited, new is added and x is gone,
  // which covers each kind of entry the stream may hold.
  Put("dashboards.json", R"([{"id": "ops", "title": "T"}, {"id": "web", "title": "changed"}, {"id": "new", "title": "T"}])");
  auto after = Export(*store_);
  ASSERT_TRUE(after);
  auto was = blobs(*before), now = blobs(*after);
  // Only the stream's text is examined and git never sees it, so the parent hash can be made up.
  std::string stream = fastImportStream(std::string(40, 'a'), *after, message({}), 1800000000, &was, &now);
  EXPECT_EQ(stream.find("deleteall"), std::string::npos);
  // The leading newline ties the match to the start of a line, where fast-import reads commands;
  // document content cannot match by chance in mid-line.
  EXPECT_NE(stream.find("\nD dashboards/x.json\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\nM 100644 inline dashboards/web.json\n"), std::string::npos) << stream;
  EXPECT_NE(stream.find("\nM 100644 inline dashboards/new.json\n"), std::string::npos) << stream;
  // A file left unchanged must not be named at all: git carries it over from the parent commit.
  EXPECT_EQ(stream.find("dashboards/ops.json"), std::string::npos) << stream;
  EXPECT_EQ(stream.find("README.md"), std::string::npos) << stream;

  auto tree = [&] { return Git(GitDir(), {"ls-tree", "-r", "main"}); };
  auto expected = [&] { return ExportedTree(); };
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(tree(), expected());
  // Another process commits; the engine's next commit goes on from its tree.
  Put("dashboards.json", Dashboards({"ops", "b"}));
  auto command = MustOpen(Opts());
  ASSERT_TRUE(command->CommitNow(bg_, {"dashboard.create", "b", "cli", "cli", "", ""}));
  Put("dashboards.json", Dashboards({"ops", "b", "c"}));
  repo->Enqueue({"dashboard.create", "c", "ann", "", "", ""});
  // The engine's last tree lacks b, which the command has committed since. The new commit has to
  // be built on the command's head for its tree to equal the export.
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(tree(), expected());
  EXPECT_EQ(Log("%s"), "dashboard.create c\ndashboard.create b\nchanged outside orvanel\nchanged outside orvanel\nconfig.import h1\n");
  int fsck = -1;
  Git(GitDir(), {"fsck", "--strict"}, &fsck);
  EXPECT_EQ(fsck, 0);
}

// The commit keeps its last export and that commit's tree between
// commits; what changes behind them (a document's file written by hand, the
// branch moved by another writer) must still be committed as it stands.
TEST_F(RepoTest, ChangesBehindTheKeptExportAreCommittedAsTheyStand) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  const std::string doc = dir_ / "dashboards.json";
  // Writes past the store, so nothing tells it of the change. Restoring the modification time
  // leaves an edit of equal length that size and time cannot reveal.
  auto write = [](const std::string& path, const std::string& data) {
    struct stat st {};
    bool had = ::stat(path.c_str(), &st) == 0;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // The same size and time as before, where the size is the same.
    if (had) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
  };
  Put("dashboards.json", Dashboards({"ops", "web", "db"}));
  ASSERT_TRUE(repo->Flush(bg_));
  const std::string first(base::TrimSpace(Git(GitDir(), {"rev-parse", "main"})));
  auto tree = [&] { return Git(GitDir(), {"ls-tree", "-r", "main"}); };
  auto expected = [&] { return ExportedTree(); };
  struct Case {
    std::string what;
    std::function<void()> change;
  };
  // The cases run in order on one repository, each starting from what the last one left. The first
  // differs from the committed document in a single character, web's title U for T.
  const Case cases[] = {
      {"an object edited in place, same size and time",
       [&] { write(doc, R"([{"id": "ops", "title": "T"},{"id": "web", "title": "U"},{"id": "db", "title": "T"}])"); }},
      {"an object added", [&] { write(doc, R"([{"id": "ops"},{"id": "web", "title": "U"},{"id": "db"},{"id": "new"}])"); }},
      {"an object deleted", [&] { write(doc, R"([{"id": "ops"},{"id": "new"}])"); }},
      {"a document added", [&] { write(dir_ / "sourcetypes.json", R"([{"name": "st"}])"); }},
      {"a document removed", [&] { fs::remove(doc); }},
      {"the branch moved back by another writer",
       [&] { Git(GitDir(), {"update-ref", "refs/heads/main", first}); }},
      {"another writer's commit, then the document put back by hand",
       [&] {
         // Afterwards the store again holds exactly what the engine last exported, but main holds
         // "theirs". Only a look at the branch shows that a commit is due.
         std::string mine = testing::slurp(dir_ / "sourcetypes.json");
         Put("sourcetypes.json", R"([{"name": "theirs"}])");
         auto command = MustOpen(Opts());
         ASSERT_TRUE(command->CommitNow(bg_, {"sourcetype.create", "theirs", "cli", "cli", "", ""}));
         write(dir_ / "sourcetypes.json", mine);
       }},
  };
  for (const auto& c : cases) {
    c.change();
    // Taken before the flush, so the commit is judged against the store as the change left it.
    std::string want = expected();
    // Guards the case itself: if tree and export were already equal, the checks below would pass
    // without testing anything.
    ASSERT_NE(tree(), want) << c.what << ": the case changes nothing";
    ASSERT_TRUE(repo->Flush(bg_)) << c.what;
    EXPECT_EQ(tree(), want) << c.what;
    // And nothing is left for the next attempt to find.
    auto head = Git(GitDir(), {"rev-parse", "main"});
    ASSERT_TRUE(repo->Flush(bg_)) << c.what;
    EXPECT_EQ(Git(GitDir(), {"rev-parse", "main"}), head) << c.what;
  }
  int fsck = -1;
  Git(GitDir(), {"fsck", "--strict"}, &fsck);
  EXPECT_EQ(fsck, 0);
}

TEST_F(RepoTest, ARefusedTreeKeepsTheQueueAndIsLoggedOnce) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  Put("dashboards.json", R"([{"id": "ops", "title": "qv_abcdefghijklmnopqrstu"}])");
  repo->Enqueue({"dashboard.update", "ops", "ann", "", "", ""});
  repo->Enqueue({"dashboard.update", "ops", "bob", "", "", ""});
  for (int i = 0; i < 3; ++i) {
    // A refused attempt keeps both queued changes and adds none, so the status still reports 2
    // pending after three tries, and the repeated error is logged only the first time.
    auto st = repo->Flush(bg_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "secret check: dashboards/ops.json holds an API token; the commit is refused");
  }
  auto file = ReadStatus(dir_.path());
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->OK);
  EXPECT_EQ(file->Error, "secret check: dashboards/ops.json holds an API token; the commit is refused");
  EXPECT_EQ(file->Pending, 2);
  EXPECT_EQ(Count("configuration not committed"), 1);
  // The extra dashboard matters: "ops" alone would equal the opening commit's tree, and the two
  // queued changes would be dropped without a commit to show them.
  Put("dashboards.json", Dashboards({"ops", "x"}));
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(Count("configuration commits work again"), 1);
  EXPECT_EQ(Log(), "several changes (2)\nconfig.import h1\n");
}

// A change lands while the engine waits for another process's commit: the
// engine must commit what stands once it holds the lock, not what it saw
// before.
TEST_F(RepoTest, AStaleExportNeverLandsOnANewerCommit) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  ASSERT_TRUE(repo->Flush(bg_));
  // A flock belongs to the open file description, so this descriptor shuts out the Repo although
  // both live in one process.
  int fd = ::open((GitDir() + "/commit.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Put("dashboards.json", Dashboards({"ops", "s1"}));
  std::thread engine([&] { EXPECT_TRUE(repo->Flush(bg_)); });
  std::this_thread::sleep_for(300ms);  // the engine waits for the lock
  Put("dashboards.json", Dashboards({"ops", "s1", "bob"}));
  ::close(fd);
  engine.join();
  // "bob" was written while the engine waited, so its presence shows that the export was taken, or
  // taken again, under the lock.
  EXPECT_EQ(Git(GitDir(), {"ls-tree", "--name-only", "-r", "main"}),
            "README.md\ndashboards/bob.json\ndashboards/ops.json\ndashboards/s1.json\n");
}

TEST_F(RepoTest, TheCommitLock) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  std::string path = GitDir() + "/commit.lock";
  // A holder killed with SIGKILL holds nothing: the next commit goes at once.
  int ready[2];
  // The child writes one byte once it has the lock, so the read below cannot return before the
  // lock is really held.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = testutil::ForkRun([&] {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    (void)!::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  ASSERT_GT(holder, 0);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // The killed child has been reaped by now, so the kernel has closed its descriptors and released
  // the lock with them.
  Put("dashboards.json", Dashboards({"ops", "after-kill"}));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(repo->Flush(bg_));
  // A commit that waited on the dead holder fails at the lock's 10 s, which
  // begin inside the flush: no sooner than this bound, whatever the load.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(fs::exists(path));
  // The lock file outlives the commit and keeps the process id of its last holder. Its mere
  // existence therefore does not mean that the lock is taken.
  EXPECT_EQ(testing::slurp(path), std::to_string(::getpid()) + "\n");
  // A live holder makes the next commit fail after ten seconds, and its
  // lock is never taken from it.
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  Put("dashboards.json", Dashboards({"ops", "while-held"}));
  start = std::chrono::steady_clock::now();
  auto st = repo->Flush(bg_);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "another commit is in progress (" + path + ")");
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 15s);
  ::close(fd);
  // A ref lock left by a crashed fast-import is cleared with a warning.
  std::ofstream(GitDir() + "/refs/heads/main.lock") << "";
  // This flush also picks up the change that timed out above, which is why the log shows two
  // outside changes after the import.
  ASSERT_TRUE(repo->Flush(bg_));
  EXPECT_EQ(Count("removed a stale git ref lock"), 1);
  EXPECT_EQ(Log(), "changed outside orvanel\nchanged outside orvanel\nconfig.import h1\n");
}

TEST_F(RepoTest, ABrokenRepositoryIsReportedNotRecreated) {
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  std::string head = base::TrimSpace(Git(GitDir(), {"rev-parse", "main"})).data();
  // data() drops the view's length, so the string above was copied up to its end, newline
  // included. This trim is the one that leaves the bare hash needed for the path.
  head = std::string(base::TrimSpace(head));
  // The head commit's object truncated.
  std::string object = GitDir() + "/objects/" + head.substr(0, 2) + "/" + head.substr(2);
  // git stores a loose object under its first two hex digits, with the rest as the file name, and
  // makes it read-only; truncating it needs write permission first.
  fs::permissions(object, fs::perms::owner_all);
  fs::resize_file(object, 5);
  Put("dashboards.json", Dashboards({"ops", "web"}));
  for (int i = 0; i < 2; ++i) {
    auto st = repo->Flush(bg_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("git ")) << st.error().message();
  }
  EXPECT_EQ(Count("configuration not committed"), 1);
  auto file = ReadStatus(dir_.path());
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->OK);
  EXPECT_TRUE(file->Error.starts_with("git ")) << file->Error;
  // Opening again uses what stands: no new repository, no new first commit.
  auto again = Open(bg_, Opts());
  ASSERT_TRUE(again);
  EXPECT_EQ(Count("configuration repository created"), 1);
  // The object is still 5 bytes long, so opening neither repaired nor rewrote it.
  EXPECT_EQ(testing::slurp(object).size(), 5u);
}

TEST_F(RepoTest, AsRootTheFilesTakeTheDataDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The owner is changed before opening, so that the files made by opening are covered as well as
  // those of the later commit.
  ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  auto repo = MustOpen(Opts());
  ASSERT_TRUE(repo);
  Put("dashboards.json", Dashboards({"ops", "web"}));
  ASSERT_TRUE(repo->Flush(bg_));
  int checked = 0;
  for (const auto& e : fs::recursive_directory_iterator(GitDir())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << e.path();
    ++checked;
  }
  // Guards against a walk that finds almost nothing, which would let the ownership checks pass
  // unseen.
  EXPECT_GT(checked, 10);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
}

}  // namespace
}  // namespace orvanel::confgit
