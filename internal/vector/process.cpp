#include "internal/vector/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace orvanel::vector {

namespace {
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

base::Result<ProcessRun> RunProcess(const base::Context& ctx, const std::vector<std::string>& argv,
                                    const std::vector<std::pair<std::string, std::string>>& env,
                                    bool merge_stderr) {
  if (argv.empty()) return base::Fail("no program to run");
  int out[2], err[2], probe[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    CloseFd(out[0]), CloseFd(out[1]);
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  // Tells the parent whether exec worked: closed by exec, or carries errno.
  if (::pipe2(probe, O_CLOEXEC) != 0) {
    CloseFd(out[0]), CloseFd(out[1]), CloseFd(err[0]), CloseFd(err[1]);
    return base::Failf("pipe: {}", std::strerror(errno));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    CloseFd(out[0]), CloseFd(out[1]), CloseFd(err[0]), CloseFd(err[1]);
    CloseFd(probe[0]), CloseFd(probe[1]);
    return base::Failf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(merge_stderr ? out[1] : err[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(args[0], args.data());
    int e = errno;
    (void)!::write(probe[1], &e, sizeof e);
    ::_exit(127);
  }
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(probe[1]);
  int exec_errno = 0;
  ssize_t got = ::read(probe[0], &exec_errno, sizeof exec_errno);
  CloseFd(probe[0]);
  ProcessRun run;
  bool killed = false;
  if (got == sizeof exec_errno) {
    ::waitpid(pid, nullptr, 0);
    CloseFd(out[0]), CloseFd(err[0]);
    return base::Failf("exec {}: {}", argv[0], std::strerror(exec_errno));
  }
  std::vector<pollfd> fds = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (!killed && ctx.Done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace orvanel::vector
