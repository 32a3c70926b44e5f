/*
 * Starts a program without a shell, feeds its input and gathers its output until it ends. Run
 * resolves the program through LookPath and lays out arguments and environment before posix_spawn.
 * A single poll loop then moves all three streams, so neither side can block the other on a full
 * buffer. The loop ends once both output ends are closed, and only then is the child reaped and
 * its status read. The descriptors sit in one struct whose destructor closes what is still open on
 * any return.
 */
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace orvanel::proc {

namespace {

// Setting -1 makes a second close harmless and also makes poll skip the entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors of one run, closed when it ends however it ends.
struct fds {
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  ~fds() {
    for (int* p : {out, err, in}) closeFd(p[0]), closeFd(p[1]);
  }
};

// 0, or why path cannot be run.
int notExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  // A directory can carry the execute bit too, so anything but a regular file is refused before
  // access is asked.
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

base::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return base::Fail("exec: no command");
  if (name.find('/') != std::string_view::npos) {
    int e = notExecutable(std::string(name));
    if (e == 0) return std::string(name);
    return base::Failf("exec: \"{}\": {}", name, std::strerror(e));
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry means the current directory: /a::/b tries /a, then ., then /b.
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (notExecutable(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Failf("exec: \"{}\": executable file not found in $PATH", name);
}

namespace {

std::string signalName(int sig) {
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

std::string Output::ExitText() const {
  // The signal goes first because status is -1 for a signalled run as well. A negative status
  // without a signal is left for a child that exited by itself after Run had marked it killed.
  if (signal != 0) return "signal: " + signalName(signal);
  if (status == 0) return "";
  if (status < 0) return "signal: killed";
  return fmt::format("exit status {}", status);
}

base::Result<Output> Run(const base::Context& ctx, const std::vector<std::string>& argv, const Options& opts) {
  if (argv.empty()) return base::Fail("no program to run");
  auto program = LookPath(argv[0]);
  if (!program) return std::unexpected(std::move(program).error());

  // Everything the child is given is made here, before it starts.
  std::vector<std::string> env = opts.env ? *opts.env : Environ();
  // extra_env has no effect when env is given. Old entries of a name are erased before the new one
  // is added, so the child sees each such name once.
  if (!opts.env) {
    for (const auto& [k, v] : opts.extra_env) {
      std::string prefix = k + "=";
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
      env.push_back(prefix + v);
    }
  }
  // These arrays point into env and argv_copy, which must not change until the spawn. Both end in
  // a null pointer, as exec expects.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  fds f;
  if (::pipe2(f.out, O_CLOEXEC) != 0 || ::pipe2(f.err, O_CLOEXEC) != 0) {
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  // A socket rather than a pipe for the input: a child that stops reading
  // gives EPIPE to send with MSG_NOSIGNAL, not a SIGPIPE to the process.
  if (opts.stdin_data && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, f.in) != 0) {
    return base::Failf("socketpair: {}", std::strerror(errno));
  }
  int devnull = opts.stdin_data ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Spawned, not forked: the child shares the engine's memory until its
  // exec rather than copying its page tables, and an exec that fails is
  // told by posix_spawn itself.
  posix_spawn_file_actions_t acts;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&acts);
  ::posix_spawnattr_init(&attr);
  int in = opts.stdin_data ? f.in[1] : devnull;
  if (in >= 0) ::posix_spawn_file_actions_adddup2(&acts, in, 0);
  ::posix_spawn_file_actions_adddup2(&acts, f.out[1], 1);
  ::posix_spawn_file_actions_adddup2(&acts, opts.merge_stderr ? f.out[1] : f.err[1], 2);
  // Nothing else of the engine (listeners, the store's files) reaches git or ssh.
  ::posix_spawn_file_actions_addclosefrom_np(&acts, 3);
  // A caller that takes SIGTERM on a watcher thread blocks it everywhere
  // else; the program must still stop when told to.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  ::posix_spawnattr_setsigmask(&attr, &no_signals);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program->c_str(), &acts, &attr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&acts);
  ::posix_spawnattr_destroy(&attr);
  if (devnull >= 0) ::close(devnull);
  // posix_spawn returns the error number itself, so errno is not read here.
  if (spawned != 0) return base::Failf("exec {}: {}", argv[0], std::strerror(spawned));
  // While this process held a write end, reading would never reach end of file and the loop below
  // would not finish.
  closeFd(f.out[1]);
  closeFd(f.err[1]);
  closeFd(f.in[1]);

  Output run;
  std::string_view input = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  if (f.in[0] >= 0) {
    ::fcntl(f.in[0], F_SETFL, ::fcntl(f.in[0], F_GETFL) | O_NONBLOCK);
    // With nothing to send, closing at once gives the child end of file.
    if (input.empty()) closeFd(f.in[0]);
  }
  std::vector<pollfd> polled(3);
  char buf[65536];
  for (;;) {
    // Filled anew each round, since descriptors close along the way and poll ignores negative
    // ones.
    polled[0] = {f.out[0], POLLIN, 0};
    polled[1] = {f.err[0], POLLIN, 0};
    polled[2] = {f.in[0], POLLOUT, 0};
    if (f.out[0] < 0 && f.err[0] < 0) break;
    if (!run.killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      run.killed = true;
    }
    // Waits 100 ms at most, so a cancelled context is noticed even when the child is silent.
    int n = ::poll(polled.data(), polled.size(), 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? f.out[0] : f.err[0];
      if (fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
        // Exactly max_out bytes are allowed: with a limit of 10, the 11th byte cuts the text back
        // to 10 and kills the child. Standard error is still read to its end.
        if (i == 0 && opts.max_out > 0 && run.out.size() > opts.max_out && !run.over) {
          run.over = true;
          run.out.resize(opts.max_out);
          closeFd(f.out[0]);
          if (!run.killed) ::kill(pid, SIGKILL);
          run.killed = true;
        }
      } else if (r == 0 || errno != EINTR) {
        closeFd(fd);
      }
    }
    if (f.in[0] >= 0 && (polled[2].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t w = ::send(f.in[0], input.data(), input.size(), MSG_NOSIGNAL);
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // A full buffer or an interruption leaves the rest for the next round. Any other failure, or
      // the last byte sent, closes the input, and the child then reads end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) closeFd(f.in[0]);
    }
  }
  closeFd(f.in[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run marked killed reports -1 even if the child managed to exit normally first.
  run.status = (!run.killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace orvanel::proc
