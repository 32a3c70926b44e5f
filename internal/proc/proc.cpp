#include "internal/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace orvanel::proc {

namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    CloseR();
    CloseW();
  }
  void CloseR() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void CloseW() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  bool Make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0], w = fds[1];
    return true;
  }
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return fmt::format("signal {}", sig);
  }
}

}  // namespace

std::string Exit::ExitText() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  if (status == 0) return "";
  return fmt::format("exit status {}", status);
}

base::Result<Exit> Run(const base::Context& ctx, const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return base::Fail("no program to run");
  Pipe out, err;
  if (!out.Make() || !err.Make()) return base::Failf("pipe: {}", std::strerror(errno));

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  std::vector<char*> envp;
  char** env = environ;
  if (!opts.env.empty()) {
    std::map<std::string, std::string> merged;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      std::string k(kv.substr(0, eq));
      if (!merged.contains(k)) order.push_back(k);
      merged[k] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
    }
    for (const auto& [k, v] : opts.env) {
      if (!merged.contains(k)) order.push_back(k);
      merged[k] = v;
    }
    for (const auto& k : order) env_text.push_back(k + "=" + merged[k]);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out.w : err.w, 2);
  // Caught signals fall back to their default at exec by themselves; the
  // ignored ones and the blocked mask would carry over into the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ignored;
  sigemptyset(&none);
  sigemptyset(&ignored);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&ignored, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ignored);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Failf("exec: \"{}\": {}", argv[0], std::strerror(rc));
  out.CloseW();
  err.CloseW();

  Exit run;
  bool killed = false;
  // The child's end is watched through a pidfd beside its outputs, so the
  // wait neither sleeps nor misses the context's end.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::vector<pollfd> fds = {{out.r, POLLIN, 0}, {err.r, POLLIN, 0}, {pidfd, POLLIN, 0}};
  char buf[65536];
  auto open = [&] { return fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0; };
  while (open()) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        fds[i].fd = -1;
      }
    }
    // Ended: what is left in the pipes is read above until they close.
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) fds[2].fd = -1;
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (true) {
    pid_t got = ::waitpid(pid, &status, killed || pidfd >= 0 ? 0 : WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) break;
    if (got == 0) {
      // No pidfd (old kernel) and the outputs are closed: poll the exit.
      if (ctx.Done()) {
        ::kill(pid, SIGKILL);
        killed = true;
      } else {
        ::usleep(1000);
      }
    }
  }
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace orvanel::proc
