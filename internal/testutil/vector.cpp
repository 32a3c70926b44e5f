/*
 * Runs the binary named by an environment variable as a child process, either once to completion
 * or as a service under a test's control. Captured output goes to files rather than pipes, so a
 * child can write any amount while the parent only waits, and the text is read back later. For the
 * service, pid_ carries the state: Start sets it, Running and Stop poll the child through it, and
 * Stop or Kill must clear it before another Start is accepted.
 */
#include "internal/testutil/vector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/testutil/testutil.h"

namespace orvanel::testutil {

namespace {

// A file that cannot be opened gives an empty string, just as an empty one does.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The pointers borrow from bin and args, so both must stay alive and unchanged until execv; the
// null entry ends the list.
std::vector<char*> Argv(const std::string& bin, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string VectorBinary() {
  const char* b = std::getenv("ORVANEL_VECTOR_BINARY");
  if (b == nullptr || *b == '\0') return "";
  struct stat st{};
  // A directory can pass X_OK too, hence the test for a regular file.
  if (::stat(b, &st) != 0 || !S_ISREG(st.st_mode) || ::access(b, X_OK) != 0) return "";
  return b;
}

VectorRun RunVector(const std::vector<std::string>& args) {
  VectorRun r;
  std::string bin = VectorBinary();
  if (bin.empty()) {
    r.err = "no vector binary at $ORVANEL_VECTOR_BINARY";
    return r;
  }
  TempDir dir("vector-run");
  std::string out = dir / "out", err = dir / "err";
  auto argv = Argv(bin, args);
  pid_t pid = ::fork();
  // The child leaves through _exit, so a failed execv shows as status 127 without running the
  // test's own exit handlers.
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  return r;
}

int FreePortPair() { return FreePort(); }

std::string FakeJournalctl(const std::string& dir, const std::string& log_path) {
  std::string path = dir + "/journalctl";
  std::ofstream f(path, std::ios::trunc);
  // cat's errors are dropped and the exit is fixed at 0, so a log not yet written looks like an
  // empty journal.
  f << "#!/bin/sh\n# Prints the Vector stand-in's log, as journalctl -o cat would.\ncat '" << log_path
    << "' 2>/dev/null\nexit 0\n";
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

VectorService::VectorService(std::string config, std::string log_path,
                             std::vector<std::pair<std::string, std::string>> env)
    : config_(std::move(config)), log_(std::move(log_path)), env_(std::move(env)) {}

VectorService::~VectorService() { Stop(); }

bool VectorService::Start(int ready_port, std::chrono::milliseconds budget) {
  std::string bin = VectorBinary();
  if (bin.empty() || pid_ > 0) return false;
  std::vector<std::string> args = {"--config", config_, "--watch-config"};
  auto argv = Argv(bin, args);
  // Taken before the fork: if the parent dies before prctl takes effect, no death signal comes,
  // and the child notices by its changed parent instead.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Gone with the test that started it, even one killed at its timeout.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // Appending keeps the lines of earlier starts, so Log() spans restarts.
    int e = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int n = ::open("/dev/null", O_RDWR);
    ::dup2(n, 0);
    ::dup2(n, 1);
    ::dup2(e, 2);
    ::setenv("VECTOR_LOG_FORMAT", "json", 1);
    // Applied after the log format, so a VECTOR_LOG_FORMAT entry in env_ wins over json.
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    // short wait: one look of the start's own deadline, which checks the child between looks
    if (WaitPort(ready_port, std::chrono::milliseconds(100))) return true;
  }
  // Out of budget, the child is left running and pid_ stays set; Stop, Kill or the destructor ends
  // it.
  return false;
}

bool VectorService::Running() const {
  if (pid_ <= 0) return false;
  int st = 0;
  return ::waitpid(pid_, &st, WNOHANG) == 0;
}

int VectorService::Stop(std::chrono::milliseconds budget) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + budget;
  int st = 0;
  // waitpid has no timeout, so the child is polled every 50 ms until the deadline.
  while (::waitpid(pid_, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void VectorService::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::string VectorService::Log() const { return ReadAll(log_); }

}  // namespace orvanel::testutil
