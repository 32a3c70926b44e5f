#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "internal/base/text.h"

namespace orvanel::testutil {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

namespace {

// Ports a pick hands out: P and P+20000 (an event-collector input listens on
// P and its Vector source on P+20000), both below the kernel's ephemeral
// range, where no outgoing connection takes its local port: a port let go in
// that range could be taken by any connect() before the program listens. The
// 200 pairs just under the range are left to the collectors' set-up, which
// takes its own pair there.
constexpr int kPairOffset = 20000, kSetUpBand = 200;
std::pair<int, int> PickRange() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int lo = 0, hi = 0;
    if (std::fscanf(f, "%d %d", &lo, &hi) == 2 && lo > 0) low = lo;
    std::fclose(f);
  }
  return {1025, low - 1 - kPairOffset - kSetUpBand};
}

// Claims are files in one folder for the whole machine, one per pair named
// by P, each locked (flock) by its holder for as long as the holder keeps it:
// the life of the process for FreePort, of the object for HeldPort. A server
// restarted on its port minutes later finds it still its own, and a holder
// that ends, however it ends, lets go (a lock a dead process left is free).
// The scripts' and browser tests' pickers (scripts/free_port.py) lock the
// same files.
const char* const kClaims = "/tmp/orvanel-port-claims";

// The lock on port's claim, or -1 when another holder has it.
int LockClaim(int port) {
  int fd = ::open((std::string(kClaims) + "/" + std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Pickers built before the locks marked a pick with a file port-slot, good
// for its ten-minute slot and the next: a checkout of those beside this one
// (a whole run of an older tree) still holds its marks.
bool MarkedByOlderPicker(int port) {
  long slot = static_cast<long>(::time(nullptr)) / 600;
  std::string base = std::string(kClaims) + "/" + std::to_string(port) + "-";
  return ::access((base + std::to_string(slot)).c_str(), F_OK) == 0 ||
         ::access((base + std::to_string(slot - 1)).c_str(), F_OK) == 0;
}

// A TCP socket bound to a with SO_REUSEADDR, or -1 with errno the
// failure's.
int ReusableBound(const sockaddr_in& a) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    ::close(s);
    errno = err;
    return -1;
  }
  return s;
}

// 0 when the port binds, else the errno of the bind.
int BindError(int port) {
  int s = ReusableBound(Loopback(port));
  if (s < 0) return errno;
  ::close(s);
  return 0;
}

bool Bindable(int port) { return BindError(port) == 0; }

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("ORVANEL_TEST_TMP");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
  }
  path_ = std::move(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {
// A pair for HeldPort or FreePort: P, with the lock on its claim in *lock.
int PickClaimed(int* lock) {
  *lock = -1;
  auto [low, high] = PickRange();
  if (high - low < 1000) return -1;
  ::mkdir(kClaims, 01777);
  ::chmod(kClaims, 01777);  // shared by every account's tests; fails harmlessly when not ours
  static std::mutex mu;
  std::lock_guard guard(mu);
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> any(low, high);
  for (int tries = 0; tries < 1000; ++tries) {
    int port = any(rng);
    // The deployment's own default ports, which outbound calls refuse to
    // reach: a test peer there could never be dialled.
    static constexpr int kOwn[] = {8089, 8123, 8443, 8686, 9000, 9009, 9181, 9234, 9281, 9440};
    if (std::find(std::begin(kOwn), std::end(kOwn), port) != std::end(kOwn)) continue;
    // The ports browsers and Node's fetch refuse (the Fetch standard's "bad
    // ports"): a page test given one fails at once.
    static constexpr int kBad[] = {1719, 1720, 1723, 2049, 3659, 4045, 4190, 5060, 5061, 6000,
                                   6566, 6665, 6666, 6667, 6668, 6669, 6679, 6697, 10080};
    if (std::find(std::begin(kBad), std::end(kBad), port) != std::end(kBad)) continue;
    // Where no loopback binds at all (a network namespace without lo), no
    // try can succeed.
    if (int err = BindError(port); err != 0) {
      if (err != EADDRINUSE) return -1;
      continue;
    }
    if (MarkedByOlderPicker(port)) continue;
    int fd = LockClaim(port);
    if (fd < 0) continue;
    // Looked at again once locked: a program that binds without asking
    // (a fixed port) may have taken one since.
    if (Bindable(port) && Bindable(port + kPairOffset)) {
      *lock = fd;
      return port;
    }
    ::close(fd);
  }
  return -1;
}
}  // namespace

int FreePort() {
  int lock = -1;
  int port = PickClaimed(&lock);
  if (lock >= 0) {
    // Never closed: the port is this process's until it ends.
    static std::mutex mu;
    static std::vector<int>* held = new std::vector<int>;
    std::lock_guard guard(mu);
    held->push_back(lock);
  }
  return port;
}

HeldPort::HeldPort() {
  port_ = PickClaimed(&lock_);
  if (port_ < 0) return;
  fd_ = ReusableBound(Loopback(port_));
}

HeldPort::~HeldPort() {
  Release();
  if (lock_ >= 0) ::close(lock_);
}

HeldPort::HeldPort(HeldPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), lock_(std::exchange(other.lock_, -1)), port_(other.port_) {}

HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
  if (this != &other) {
    Release();
    if (lock_ >= 0) ::close(lock_);
    fd_ = std::exchange(other.fd_, -1);
    lock_ = std::exchange(other.lock_, -1);
    port_ = other.port_;
  }
  return *this;
}

void HeldPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Listening::Listening(const std::string& addr, int port, int backlog) {
  const std::string where = addr + ":" + std::to_string(port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
    error_ = "listen " + where + ": not an IPv4 address and port";
    return;
  }
  fd_ = ReusableBound(a);
  if (fd_ < 0) {
    error_ = "bind " + where + ": " + std::strerror(errno);
    return;
  }
  socklen_t len = sizeof a;
  if (::listen(fd_, backlog) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error_ = "listen " + where + ": " + std::strerror(errno);
    Close();
    return;
  }
  port_ = ntohs(a.sin_port);
}

Listening::~Listening() { Close(); }

Listening::Listening(Listening&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, -1)), error_(std::move(other.error_)) {}

Listening& Listening::operator=(Listening&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::exchange(other.port_, -1);
    error_ = std::move(other.error_);
  }
  return *this;
}

void Listening::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Listening::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  port_ = -1;
}

std::set<long> IdsInUse() {
  std::set<long> used;
  auto numbers = [&](const std::string& text) {
    std::istringstream in(text);
    long v;
    while (in >> v) used.insert(v);
  };
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"Uid:", "Gid:", "Groups:"}) {
        if (line.starts_with(key)) numbers(line.substr(std::strlen(key)));
      }
    }
  }
  // name:x:uid:gid:... and name:x:gid:members: the third field, and the
  // fourth of passwd.
  for (const char* file : {"/etc/passwd", "/etc/group"}) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string x; std::getline(fields, x, ':');) f.push_back(x);
      for (size_t i = 2; i < f.size() && i < 4; ++i) {
        if (!f[i].empty() && std::all_of(f[i].begin(), f[i].end(), ::isdigit)) used.insert(std::atol(f[i].c_str()));
      }
    }
  }
  return used;
}

namespace {
const char* const kIdClaims = "/tmp/orvanel-id-claims";
constexpr int kSystemIdLow = 100, kSystemIdHigh = 999;

// The lock on id's claim file, or -1 when another holder has it.
int LockId(int id) {
  int fd = ::open((std::string(kIdClaims) + "/" + std::to_string(id)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

HeldIds::HeldIds(int count) {
  if (count < 1 || count > kSystemIdHigh - kSystemIdLow) return;
  ::mkdir(kIdClaims, 01777);
  ::chmod(kIdClaims, 01777);  // shared by every account's tests; fails harmlessly when not ours
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> any(kSystemIdLow, kSystemIdHigh - count + 1);
  auto free_block = [&](const std::set<long>& used, int start) {
    for (int id = start; id < start + count; ++id) {
      if (used.contains(id)) return false;
    }
    return true;
  };
  std::set<long> used = IdsInUse();
  for (int tries = 0; tries < 2000 && first_ < 0; ++tries) {
    int start = any(rng);
    if (!free_block(used, start)) continue;
    for (int id = start; id < start + count; ++id) {
      int fd = LockId(id);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    // Looked at again once claimed: a process may have taken one since.
    if (static_cast<int>(fds_.size()) == count && free_block(used = IdsInUse(), start)) {
      first_ = start;
      break;
    }
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
}

HeldIds::~HeldIds() {
  for (int fd : fds_) ::close(fd);
}

std::string HeldIds::Range() const { return std::to_string(first()) + " " + std::to_string(last()); }

namespace {
std::string fmt_proc_ns(pid_t pid) { return "/proc/" + std::to_string(pid) + "/ns/mnt"; }

// The mount points strictly below dir in this namespace, in the order they
// were mounted (mountinfo's fifth field, its blanks written in octal).
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string f, point;
    for (int i = 0; i < 5 && fields >> f; ++i) point = f;
    const std::string plain = base::UnescapeMountField(point);
    if (plain.size() > dir.size() + 1 && plain.starts_with(dir + "/")) out.push_back(plain);
  }
  return out;
}
}  // namespace

std::string BindOver(const std::string& source, const std::string& target) {
  // Its own: not the one of the process that started it (ctest, a shell),
  // which unshare -m or a child's unshare left behind.
  std::error_code mine_ec, theirs_ec;
  auto mine = std::filesystem::read_symlink("/proc/self/ns/mnt", mine_ec);
  auto theirs = std::filesystem::read_symlink(fmt_proc_ns(::getppid()), theirs_ec);
  if (mine_ec || theirs_ec || mine == theirs) {
    return "not in a mount namespace of its own (unshare -m): binding over " + target + " would change the host";
  }
  if (!std::filesystem::exists(target)) {
    const std::string parent = std::filesystem::path(target).parent_path();
    const char* base = std::getenv("ORVANEL_TEST_TMP");
    std::string scratch = std::string(base && *base ? base : "/tmp") + "/bind-over-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) return "mkdtemp " + scratch + ": " + std::strerror(errno);
    const std::string opts = "lowerdir=" + parent + ",upperdir=" + scratch + "/u,workdir=" + scratch + "/w";
    // What is mounted below the parent (the own network's /etc/passwd and
    // /etc/group) the overlay would hide, its lower being the bare folder:
    // held open before and bound again on top, or the accounts those files
    // add were gone for the rest of the test.
    std::vector<std::pair<std::string, int>> below;
    for (const std::string& point : MountsBelow(parent)) {
      int fd = ::open(point.c_str(), O_PATH | O_CLOEXEC);
      if (fd >= 0) below.emplace_back(point, fd);
    }
    auto close_below = [&] {
      for (auto& b : below) ::close(b.second);
    };
    if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=16m") != 0 || ::mkdir((scratch + "/u").c_str(), 0755) != 0 ||
        ::mkdir((scratch + "/w").c_str(), 0755) != 0 ||
        ::mount("overlay", parent.c_str(), "overlay", 0, opts.c_str()) != 0 ||
        ::mkdir(target.c_str(), 0755) != 0) {
      const std::string why = std::strerror(errno);
      close_below();
      return "cannot make " + target + " on an overlay of " + parent + ": " + why;
    }
    for (const auto& [point, fd] : below) {
      const std::string from = "/proc/self/fd/" + std::to_string(fd);
      if (::mount(from.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        const std::string why = std::strerror(errno);
        close_below();
        return "cannot bind " + point + " again over the overlay of " + parent + ": " + why;
      }
    }
    close_below();
  }
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return "cannot bind " + source + " over " + target + ": " + std::strerror(errno);
  }
  return "";
}

bool WaitPort(int port, std::chrono::milliseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  for (;;) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(port);
    bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool WaitFile(const std::string& path, std::chrono::milliseconds budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string UniqueName(std::string_view prefix) {
  unsigned char rnd[6];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) throw std::runtime_error("getrandom failed");
  std::string out(prefix);
  static const char* hex = "0123456789abcdef";
  for (unsigned char b : rnd) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string InChild(const std::function<std::string()>& step) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::close(out[0]);
    try {
      std::string said = step();
      for (size_t done = 0; done < said.size();) {
        ssize_t n = ::write(out[1], said.data() + done, said.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    } catch (...) {
      ::_exit(125);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return said;
}

namespace {

// A file opened for the child's output before the fork; closed in this
// process once the child has its copy.
struct OutFile {
  explicit OutFile(const std::string& path) {
    if (path.empty()) return;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  ~OutFile() {
    if (fd >= 0) ::close(fd);
  }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  int fd = -1;
};

// The thread that forks the children tied to this process when the test
// calls from a thread of its own: the parent-death signal follows the
// forking thread, and a worker that restarts a server and ends would take
// the server with it. It never ends, so its children end with the process.
class Forker {
 public:
  // This process's; a forked child's copy of the object has no thread, so
  // the child gets one of its own.
  static Forker& Here() {
    static std::mutex mu;
    static Forker* here = nullptr;
    std::lock_guard lock(mu);
    if (here == nullptr || here->pid_ != ::getpid()) here = new Forker;  // the child's copy is left
    return *here;
  }
  pid_t Run(const std::function<pid_t()>& fork_it) {
    std::lock_guard one_at_a_time(run_);
    std::unique_lock lock(mu_);
    job_ = &fork_it;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    job_ = nullptr;
    return pid_of_job_;
  }

 private:
  Forker() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return job_ != nullptr && !done_; });
        pid_of_job_ = (*job_)();
        done_ = true;
        cv_.notify_all();
      }
    }).detach();
  }
  pid_t pid_ = ::getpid();
  std::mutex run_, mu_;
  std::condition_variable cv_;
  const std::function<pid_t()>* job_ = nullptr;
  bool done_ = false;
  pid_t pid_of_job_ = -1;
};

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  if (argv.empty() || argv[0].empty()) throw std::runtime_error("spawn: no program named");
  std::vector<std::string> env_s;
  if (!opts.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (!opts.env.contains(std::string(kv.substr(0, kv.find('='))))) env_s.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : opts.env) env_s.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  OutFile out(opts.out), err(opts.err);
  const pid_t parent = ::getpid();
  const auto fork_it = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (opts.new_group) ::setpgid(0, 0);
    // A parent that died before the prctl took hold is seen as a new parent.
    if (opts.die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(127);
    if (opts.stdin_fd >= 0 && ::dup2(opts.stdin_fd, 0) < 0) ::_exit(127);
    if (out.fd >= 0 && (::dup2(out.fd, 1) < 0 || ::dup2(out.fd, 2) < 0)) ::_exit(127);
    if (err.fd >= 0 && ::dup2(err.fd, 2) < 0) ::_exit(127);
    if (opts.stdout_fd >= 0 && ::dup2(opts.stdout_fd, 1) < 0) ::_exit(127);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  };
  // The main thread lives as long as the process: it forks its own.
  if (!opts.die_with_parent || ::gettid() == parent) return fork_it();
  return Forker::Here().Run(fork_it);
}

CopyRun RunInACopy(const std::string& dir, const std::string& test, const std::map<std::string, std::string>& env) {
  const std::string copy = dir + "/copy-of-test", out = dir + "/copy-of-test.out";
  std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  CopyRun run;
  pid_t pid = Spawn({copy, "--gtest_filter=" + test}, {.env = env, .out = out});
  int st = 0;
  run.ok = pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  std::ifstream in(out);
  std::ostringstream text;
  text << in.rdbuf();
  run.out = text.str();
  return run;
}

pid_t ForkRun(const std::function<int()>& step) {
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    int code = 125;
    try {
      code = step();
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

std::filesystem::path SourcePath(std::string_view relative) {
  const char* dir = std::getenv("ORVANEL_SOURCE_DIR");
  if (dir == nullptr || *dir == 0) {
    throw std::runtime_error("ORVANEL_SOURCE_DIR is not set: run the tests through ctest");
  }
  return std::filesystem::path(dir) / relative;
}

Recorded CompareRecorded(const std::string& text, std::string_view relative, const char* record_env,
                         const std::vector<std::string_view>& marks) {
  const auto path = SourcePath(relative);
  if (Env(record_env) == "1") {
    std::ofstream(path) << text;
    return {.wrote = true};
  }
  std::ifstream in(path);
  if (!in.good()) return {.diff = "cannot read " + path.string()};
  std::stringstream recorded;
  recorded << in.rdbuf();
  std::istringstream want(recorded.str()), got(text);
  std::string w, g, where;
  for (int line = 1;; ++line) {
    const bool more_w = static_cast<bool>(std::getline(want, w));
    const bool more_g = static_cast<bool>(std::getline(got, g));
    if (!more_w && !more_g) return {};
    for (auto m : marks) {
      if (g.starts_with(m)) where = g;
    }
    if (more_w != more_g || w != g) {
      return {.diff = "line " + std::to_string(line) + " of " + path.string() + ", " + where + "\n  recorded: " +
                      (more_w ? w : "(end)") + "\n  now:      " + (more_g ? g : "(end)")};
    }
  }
}

std::vector<std::string> FakeTimeArgv(std::string_view offset) {
  std::error_code ec;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
                          "/usr/lib/faketime", "/usr/lib64/faketime"}) {
    std::string lib = std::string(dir) + "/libfaketime.so.1";
    if (std::filesystem::exists(lib, ec)) {
      return {"env", "LD_PRELOAD=" + lib, "FAKETIME=" + std::string(offset), "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
  }
  return {};
}

GenBudget GenFromEnv(uint64_t seed, int cases, std::chrono::milliseconds time) {
  GenBudget out{.seed = seed, .cases = cases, .time = time};
  if (std::string s = Env("ORVANEL_GEN_SEED"); !s.empty()) out.seed = std::stoull(s);
  if (std::string s = Env("ORVANEL_GEN_SECONDS"); !s.empty()) {
    out.time = std::chrono::seconds(std::stoi(s));
    out.timed = true;
  }
  out.until = std::chrono::steady_clock::now() + out.time;
  return out;
}

}  // namespace orvanel::testutil
