// The configuration history: a bare git repository "config.git" in the data
// directory, committed from the exported configuration after every change,
// and mirrored to a git server when one is set. git runs as a child process
// with a fixed argument vector and an environment of its own (no user or
// system configuration, no hooks, no prompts).
//
//   auto repo = confgit::Open(ctx, {.Dir = data, .State = store, .Logger = log});
//   if (!repo || !(*repo)->Err().message().empty()) ...  // no history
//   (*repo)->Enqueue({.Event = "input.create", .Target = "web", .Actor = "admin"});
//   loops.Start("configuration history", [r = *repo](auto& c) { r->Run(c, 60s); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/confgit/commit.h"
#include "internal/confgit/log.h"
#include "internal/confgit/remote.h"
#include "internal/confgit/restore.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/server/reply.h"
#include "internal/state/store.h"

namespace orvanel::confgit {

// The commit state, written to config-git-status.json after every attempt.
struct Status {
  bool OK = false;
  base::Time At = base::kZeroTime;
  std::string Head;
  int64_t Commits = 0;
  std::optional<base::Time> LastCommit;
  std::string Error;
  int64_t Pending = 0;
};
ORV_JSON_NAMED(Status, "confgit.Status", F("ok", &Status::OK), F("at", &Status::At),
               F("head", &Status::Head, kOmitEmpty), F("commits", &Status::Commits, kOmitEmpty),
               F("last_commit", &Status::LastCommit, kOmitEmpty), F("error", &Status::Error, kOmitEmpty),
               F("pending", &Status::Pending, kOmitEmpty));

inline constexpr std::string_view kStatusFile = "config-git-status.json";
std::string StatusPath(const std::string& dir);
// The status file of a data directory; a missing one gives the zero status.
base::Result<Status> ReadStatus(const std::string& dir);

// A failed git run: the sub-command, its trimmed standard error and output,
// and the process's own failure. The error's sentence is Error().
struct gitError : base::Detail {
  std::string sub;
  std::string stderr_text;
  std::string stdout_text;
  std::string err;  // "exit status 128", "signal: killed", or why it did not start
  bool over = false;  // killed for output past the caller's bound
  std::string Error() const;
};
// The git error of err, or none.
const gitError* gitErrorOf(const base::Error& err);

struct Options;

class Repo final : public server::ConfigHistory {
 public:
  // Empty when git was found; else the reason nothing is ever committed.
  base::Error Err() const { return unavailable_; }
  bool Available() const { return unavailable_.message().empty(); }
  const std::string& Dir() const { return dir_; }
  const std::string& GitDir() const { return git_dir_; }

  // The API's change hook.
  void Queue(server::ConfigChange c) override;
  // Queues the change and wakes the loop; never commits itself.
  void Enqueue(Change c);
  // Queues the change and commits at once.
  base::Status CommitNow(const base::Context& ctx, Change c);
  // Commits whatever is queued (also nothing) and records the outcome.
  base::Status Flush(const base::Context& ctx);
  // The engine's loop: a flush on every tick and wake-up, then the mirror.
  void Run(const base::Context& ctx, std::chrono::seconds interval);
  // A copy of the commit state.
  confgit::Status StatusNow() const;

  // The mirror (remote.cpp).
  RemoteStatus Remote();
  base::Result<RemoteStatus> SetRemote(const base::Context& ctx, std::string_view url, std::string_view accept);
  base::Status RemoveRemote(const base::Context& ctx);
  void pushIfDue(const base::Context& ctx);
  // The deploy key's public line, "" before the first mirror was set.
  std::string DeployKey() const { return publicKey(); }

  // The newest commits of main, at most n (50 for 0 or less, 500 at most),
  // only those touching path when given.
  base::Result<std::vector<Entry>> Log(const base::Context& ctx, int n, std::string_view path) const;
  // The patch from one commit to another, or that one commit made.
  base::Result<std::string> Diff(const base::Context& ctx, std::string_view from, std::string_view to,
                                 std::string_view path) const;
  // The full hash of the commit a typed reference names.
  base::Result<std::string> Resolve(const base::Context& ctx, std::string_view ref) const;

  // Puts the configuration back as it was at opts.Ref (restore.cpp). One
  // restore at a time per data directory; its writes hold the commit lock.
  base::Result<RestoreResult> Restore(const base::Context& ctx, const RestoreOptions& opts);
  // A commit's files.
  base::Result<Tree> TreeAt(const base::Context& ctx, std::string_view commit) const;

  // Repository queries: the newest commit of main ("" before the first) and
  // a commit's files as path to blob id.
  base::Result<std::string> head(const base::Context& ctx) const;
  // The same read from the ref files without starting git; git itself when
  // the files hold something else.
  base::Result<std::string> branchHead(const base::Context& ctx) const;
  base::Result<std::map<std::string, std::string>> lsTree(const base::Context& ctx, std::string_view commit) const;

  // git on the repository, with the fixed options in front of args. stdin
  // none reads nothing; extra_env goes after the fixed environment.
  // max_out bounds the output kept (0: none); past it the run fails with
  // gitError::over set.
  base::Result<std::string> run(const base::Context& ctx, const std::optional<std::string>& stdin_data,
                                const std::vector<std::string>& extra_env, std::vector<std::string> args,
                                size_t max_out = 0) const;
  // The git program with exactly args.
  base::Result<std::string> exec(const base::Context& ctx, const std::optional<std::string>& stdin_data,
                                 const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                                 size_t max_out = 0) const;
  // The environment of every git run.
  std::vector<std::string> env(const std::vector<std::string>& extra) const;

  // The commit lock between processes on one data directory: an flock on
  // config.git/commit.lock, waited for up to 10 s. The returned handle
  // releases it when it goes.
  base::Result<std::shared_ptr<void>> lock() const;
  void fixOwnerOf(const std::string& path) const;

  // Used by Open (open.cpp).
  base::Status init(const base::Context& ctx);
  base::Status writeGlobalConfig();
  void refreshStatus(const base::Context& ctx);
  void writeStatus();
  void loadRemote(const base::Context& ctx);  // with mu_ held

  friend base::Result<std::shared_ptr<Repo>> Open(const base::Context& ctx, Options opts);

 private:
  Repo() = default;

  // commit.cpp, all with mu_ held.
  base::Status commit(const base::Context& ctx);
  base::Result<std::string> fastImport(const base::Context& ctx, std::string_view head, const std::string& stream);
  void noteHead(const base::Context& ctx, std::string_view id);
  int64_t count(const base::Context& ctx) const;
  void removeStaleRefLock();

  // apply.cpp: what the touched stores' own routes refuse, judged before
  // anything is written (and by a dry run).
  base::Status check(const scope& sc, const std::set<std::string>& touched, const Tree& target, const Tree& current,
                     const RestoreOptions& opts, RestoreResult* result);
  // apply.cpp: the appliers of the touched stores, in their order.
  base::Status apply(const scope& sc, const std::set<std::string>& touched, const Tree& target,
                     const RestoreOptions& opts, RestoreResult* result);

  // remote.cpp.
  base::Status push(const base::Context& ctx);  // with mu_ held
  void writeRemoteStatus();                     // with mu_ held
  void syncRemote(const base::Context& ctx);    // with mu_ held
  std::string remoteFileStamp() const;
  std::vector<std::string> sshEnv() const;
  base::Result<std::string> pinHostKey(const base::Context& ctx, const remoteURL& remote, std::string_view accept);
  base::Result<std::string> ensureDeployKey();
  std::string publicKey() const;
  base::Status egressCheck(std::string_view host) const;

  // Constant after Open.
  std::shared_ptr<state::Store> st_;
  std::string dir_;
  std::string git_dir_;
  std::string git_;
  std::string hostname_;
  std::shared_ptr<logx::Logger> logger_;
  std::function<base::Time()> now_;
  std::function<bool()> leader_;
  std::function<base::Status(std::string_view purpose, std::string_view host)> egress_;
  base::Error unavailable_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<Change> pending_;
  // The tree of our last commit or of the head found equal to the export,
  // and that commit.
  std::map<std::string, std::string> head_tree_;
  std::string head_tree_of_;
  bool head_tree_set_ = false;
  // The export kept from commit to commit, its blob ids (each hashed when
  // its file changed), and the paths whose id may differ from head_tree_.
  ExportCache export_cache_;
  BlobIDs ids_;
  std::set<std::string> since_head_;
  std::string last_err_;
  confgit::Status status_;
  RemoteStatus remote_;
  std::string remote_stamp_;
  bool push_due_ = false;
  base::Time next_push_ = base::kZeroTime;
  std::chrono::seconds backoff_{0};

  // The loop's wake-up: one waiting signal at most.
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
};

}  // namespace orvanel::confgit
