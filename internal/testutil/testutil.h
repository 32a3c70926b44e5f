// What the packages' tests share: temporary folders, loopback ports and a
// step run in a child process. Link orvanel_testutil through TEST_DEPS.
//
//   testutil::TempDir dir("state");        // $ORVANEL_TEST_TMP/state-XXXXXX
//   std::string doc = dir / "doc.json";
//   int port = testutil::FreePort();       // on 127.0.0.1, this process's
//   testutil::HeldPort held;               // held while this lives
//   std::string said = testutil::InChild([] { return std::string("hi"); });
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

#include "internal/testutil/deadline.h"

namespace orvanel::testutil {

// A fresh folder under $ORVANEL_TEST_TMP (else /tmp), named prefix-XXXXXX,
// removed with all it holds when this goes. Throws when none can be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A TCP port P on 127.0.0.1 that nobody listened on a moment ago, with
// P+20000 free too (an event-collector input's Vector source listens there),
// both below the kernel's ephemeral range (so no outgoing connection takes
// them meanwhile) and held against every other pick on the machine, in this
// process or another (the scripts' and browser tests' pickers lock the same
// claims), until this process ends: a server stopped and started again on
// it finds it still free. -1 when none is found.
int FreePort();

// The argv prefix that runs a program on a clock offset from ours
// (libfaketime's FAKETIME form: "-3d", "+20", "-86460"), monotonic clocks
// left true; empty when libfaketime is not installed. Not the faketime
// wrapper: it makes a named semaphore by its pid that a killed run leaves in
// /dev/shm, and a later run given that pid (another pid namespace, or the
// pid reused) cannot start ("sem_open: File exists").
std::vector<std::string> FakeTimeArgv(std::string_view offset);

// A port as FreePort picks it, held against every other pick for as long as
// this lives (not until the process ends), and kept bound (SO_REUSEADDR, not
// listening) until Release(): the program under test, which binds with
// SO_REUSEADDR as the engine, the stand-ins, Node and Python's servers do,
// takes it over by listening on it; one binding without SO_REUSEADDR needs
// Release() first. Released, the port stays this holder's: a program
// restarted on it binds again.
//
//   testutil::HeldPort api, hec;           // two ports, never the same
//   StartProgram(api.port(), hec.port());  // the held sockets can stay
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(HeldPort&& other) noexcept;
  HeldPort& operator=(HeldPort&& other) noexcept;
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // -1 when none could be bound.
  int port() const { return port_; }
  // Closes the held socket; port() stays, and stays held.
  void Release();

 private:
  int fd_ = -1;
  int lock_ = -1;  // the claim's, until this goes
  int port_ = -1;
};

// 127.0.0.1:port, for a test's own connect or bind.
sockaddr_in Loopback(int port);

// A TCP socket listening on an IPv4 address and port (0: one the kernel
// picks), bound with SO_REUSEADDR as a restarted server binds (a port a
// killed server's connections leave waiting binds again), closed when this
// goes: what a test's own server accepts on, or, never accepted, a peer
// that takes connections and answers nothing.
//
//   testutil::Listening silent("127.0.0.12", 8443);
//   ASSERT_TRUE(silent.ok()) << silent.error();
//   testutil::Listening any;               // 127.0.0.1, any.port()
//   int c = ::accept4(any.fd(), nullptr, nullptr, SOCK_CLOEXEC);
class Listening {
 public:
  explicit Listening(const std::string& addr = "127.0.0.1", int port = 0, int backlog = 16);
  ~Listening();
  Listening(Listening&& other) noexcept;
  Listening& operator=(Listening&& other) noexcept;
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Why it does not listen ("bind 127.0.0.12:8443: Address already in
  // use"); "" when it does.
  const std::string& error() const { return error_; }
  int fd() const { return fd_; }
  // The bound port (the one picked for 0); -1 when it does not listen.
  int port() const { return port_; }
  // Ends an accept() blocked on it in another thread (it returns -1); the
  // descriptor is still closed when this goes.
  void Shutdown() const;

 private:
  void Close();
  int fd_ = -1;
  int port_ = -1;
  std::string error_;
};

// A block of count consecutive ids, each free as a uid and as a gid, in the
// system accounts' range (100 to 999): no process of the machine runs as one
// (its real, effective, saved or filesystem ids or its groups), no account
// of /etc/passwd or group of /etc/group has one, and no other HeldIds, in
// this process or another, holds one (a lock on a file per id under
// /tmp/orvanel-id-claims, let go when this goes or its process ends). A
// sandbox that makes system accounts gives them these (overlay_root.sh's
// sandbox_ids writes them into its login.defs): an id a process outside the
// sandbox runs as keeps userdel from deleting the account, and two
// sandboxes' accounts of one id could signal each other's processes.
//
//   testutil::HeldIds ids(4);              // ids.first() .. ids.last()
class HeldIds {
 public:
  explicit HeldIds(int count);
  ~HeldIds();
  HeldIds(const HeldIds&) = delete;
  HeldIds& operator=(const HeldIds&) = delete;

  // -1 when no free block was found.
  int first() const { return first_; }
  int last() const { return first_ < 0 ? -1 : first_ + static_cast<int>(fds_.size()) - 1; }
  // "FIRST LAST", what sandbox_ids takes.
  std::string Range() const;

 private:
  int first_ = -1;
  std::vector<int> fds_;
};

// The ids some process of the machine holds as a uid or a gid (from
// /proc/*/status), and those /etc/passwd and /etc/group give out.
std::set<long> IdsInUse();

// Binds source over target in this process's own mount namespace (made by
// unshare -m, as RunInOwnNetwork's is; refused in the machine's own). A
// target that does not exist is made on an overlay of its parent there, on
// a tmpfs, never on the host's disk: a /etc/orvanel made there stayed on
// the host, where an install's test beside saw it appear. "" once bound,
// else why not.
std::string BindOver(const std::string& source, const std::string& target);

// Whether something accepts on 127.0.0.1:port within the budget (by default
// the tests' one wait, kWait), tried every 100 ms.
bool WaitPort(int port, std::chrono::milliseconds budget = kWait);

// Whether path exists within the budget, looked for every 50 ms.
bool WaitFile(const std::string& path, std::chrono::milliseconds budget = kWait);

// prefix followed by 12 random lower-case hex digits: a database or folder
// name no other run of the test uses.
std::string UniqueName(std::string_view prefix);

// The environment variable's value, "" when it is not set.
std::string Env(const char* name);

// s written n times over: long texts for limits and clipping.
inline std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// A path below the checkout, for tests that read files kept beside them.
// ctest gives every package's tests ORVANEL_SOURCE_DIR (__FILE__ is relative
// to the checkout once ccache rewrites paths); throws when it is not set.
std::filesystem::path SourcePath(std::string_view relative);

// Text a test compares with the copy recorded below the checkout.
struct Recorded {
  bool wrote = false;  // the record was written instead (record_env=1)
  std::string diff;    // "" when the two agree
};
// Compares text with the file at relative line by line. diff names the first
// line that differs, both its forms and the last line before it that starts
// with one of marks (what the line belongs to). With the environment
// variable record_env set to 1 it writes text there instead.
Recorded CompareRecorded(const std::string& text, std::string_view relative, const char* record_env,
                         const std::vector<std::string_view>& marks);

// Runs step in a forked child (so limits and signals it sets stay there) and
// gives back the text it returned, once the child has ended.
std::string InChild(const std::function<std::string()>& step);

// How Spawn starts its program.
struct SpawnOptions {
  // Set on top of this process's environment, or the whole environment when
  // clear_env.
  std::map<std::string, std::string> env;
  bool clear_env = false;
  // Standard output (and error, unless err is given) go to this file, made
  // afresh; "" keeps this process's.
  std::string out;
  std::string err;
  // Descriptors the child reads and writes as its standard input and output
  // instead; -1 keeps the file above or this process's.
  int stdin_fd = -1;
  int stdout_fd = -1;
  // The child leads a process group of its own (kill(-pid) ends its children).
  bool new_group = false;
  // The child is killed when this process ends, however it ends: a test
  // killed at its timeout or crashed leaves no server behind (a moto_server
  // left running grew to 2 GB; a ZooKeeper left holds its fixed ports). So
  // it is the default, from any thread: a worker thread's children are
  // forked by a thread that lives as long as the process. It does not reach
  // the child's own children: a program that forks servers of its own runs
  // in the foreground, or its group is killed by its owner.
  bool die_with_parent = true;
};

// Starts argv[0] (looked up in PATH when it has no slash) in a child process
// and gives its pid, or -1 when the fork failed. Everything the child needs
// is made before the fork: the child only redirects and execs, and ends with
// 127 when it cannot, so it never returns into the test that forked it.
// Throws, before forking, on an empty argv or an output file it cannot make.
pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts = {});

// Runs one test of this binary in a copy of it made in dir, so that the test
// may replace or remove its own program's file (as an upgrade or a relink
// does) and not the build's; env is set on top of this process's. Whether
// the copy exited 0, with what it wrote.
struct CopyRun {
  bool ok = false;
  std::string out;
};
CopyRun RunInACopy(const std::string& dir, const std::string& test, const std::map<std::string, std::string>& env);

// Runs step in a forked child and ends the child with what step returns, or
// with 125 when step throws: a failure in the child never runs the rest of
// the suite. The child is killed when the thread that forked it ends, as
// Spawn's are. Gives the pid, or -1 when the fork failed.
pid_t ForkRun(const std::function<int()>& step);

// A seeded generator's budget: in CI its fixed seed, and its cases or, where
// cases are slow, at least one and then cases for a fixed time. With
// ORVANEL_GEN_SEED that seed; with ORVANEL_GEN_SECONDS (scripts/generators-long)
// cases until that time is up, however many CI's count is.
//
//   auto gen = testutil::GenFromEnv(262, 16);
//   std::mt19937_64 rng(gen.seed);
//   for (int n = 0; gen.More(n); ++n) { ... FAIL() << "seed " << gen.seed << ...; }
struct GenBudget {
  uint64_t seed = 0;
  int cases = 0;
  std::chrono::milliseconds time{0};  // CI's, or ORVANEL_GEN_SECONDS
  bool timed = false;                 // ORVANEL_GEN_SECONDS given: the time alone is the budget
  std::chrono::steady_clock::time_point until;  // GenFromEnv's now plus time
  bool More(uint64_t n) const {
    if (timed) return n == 0 || std::chrono::steady_clock::now() < until;
    return n < static_cast<uint64_t>(cases) || std::chrono::steady_clock::now() < until;
  }
};
GenBudget GenFromEnv(uint64_t seed, int cases, std::chrono::milliseconds time = {});

}  // namespace orvanel::testutil
