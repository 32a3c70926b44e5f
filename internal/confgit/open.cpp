#include "internal/confgit/open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <absl/time/clock.h>

#include "internal/egress/egress.h"
#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"

namespace orvanel::confgit {

namespace {

class discard final : public logx::Sink {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

base::Result<std::shared_ptr<Repo>> Open(const base::Context& ctx, Options opts) {
  std::shared_ptr<Repo> r(new Repo());
  r->dir_ = opts.Dir;
  r->git_dir_ = opts.Dir + "/config.git";
  if (opts.State) {
    r->st_ = std::move(opts.State);
  } else {
    auto files = state::OpenFiles(opts.Dir);
    if (!files) return std::unexpected(files.error());
    r->st_ = std::shared_ptr<state::Store>(std::move(*files));
  }
  r->logger_ = opts.Logger ? opts.Logger : std::make_shared<logx::Logger>(std::make_shared<discard>(), false,
                                                                          logx::Level::kError);
  r->now_ = opts.Now ? opts.Now : [] { return absl::Now(); };
  if (opts.Hostname.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) opts.Hostname = name;
  }
  r->hostname_ = opts.Hostname;
  r->leader_ = opts.Leader;
  r->egress_ = opts.Egress ? opts.Egress : [](std::string_view purpose, std::string_view host) {
    return egress::Check(purpose, host);
  };

  auto git = proc::LookPath(opts.Git.empty() ? "git" : opts.Git);
  if (!git) {
    r->unavailable_ = base::Error("git is not installed");
    r->status_ = {.OK = false, .At = r->now_(), .Error = "git is not installed; the configuration is not versioned"};
    r->writeStatus();
    return r;
  }
  r->git_ = *git;
  struct stat st {};
  if (::stat((r->git_dir_ + "/HEAD").c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail(fsutil::PathError("stat", r->git_dir_ + "/HEAD", errno));
    if (auto made = r->init(ctx); !made) return std::unexpected(made.error());
    if (auto first = r->CommitNow(ctx, {.Event = "config.import", .Target = r->hostname_, .Via = "import"});
        !first) {
      return base::Fail(first.error().Wrapped("first commit"));
    }
  } else {
    r->refreshStatus(ctx);
  }
  if (auto w = r->writeGlobalConfig(); !w) {
    r->logger_->Warn("cannot write the configuration repository's git config", {{"err", w.error()}});
  }
  std::lock_guard lock(r->mu_);
  r->loadRemote(ctx);
  return r;
}

}  // namespace orvanel::confgit
