#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/testutil/haproxy.h"
#include "internal/testutil/process.h"
#include "internal/testutil/zookeeper.h"

namespace orvanel::testutil {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, UnderTheTestFolderAndGoneAfter) {
  TempDir outer("outer");
  const char* was = std::getenv("ORVANEL_TEST_TMP");
  const std::string saved = was ? was : "";
  ASSERT_EQ(::setenv("ORVANEL_TEST_TMP", outer.path().c_str(), 1), 0);
  std::string path;
  {
    TempDir dir("unit");
    path = dir.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(outer.path()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("unit-"));
    std::ofstream(dir / "a") << "x";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub/b") << "y";
    EXPECT_TRUE(fs::exists(dir / "sub/b"));
  }
  EXPECT_FALSE(fs::exists(path));
  if (was) {
    ::setenv("ORVANEL_TEST_TMP", saved.c_str(), 1);
  } else {
    ::unsetenv("ORVANEL_TEST_TMP");
  }
}

TEST(Ports, FreePortCanBeListenedOnAndWaitPortSeesIt) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  // short wait: nothing listens on the port yet, so this wait is meant to fail
  EXPECT_FALSE(WaitPort(port, std::chrono::milliseconds(200)));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  EXPECT_TRUE(WaitPort(port));
  ::close(s);
}

int BindLoopback(int port, bool reuse) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Many ports held at once are all different, and none is what a pick made
// meanwhile gets: the picks of one configuration cannot meet.
TEST(Ports, HeldPortsNeverMeetAnotherPick) {
  std::vector<HeldPort> held(200);
  std::set<int> seen;
  for (const auto& h : held) {
    ASSERT_GT(h.port(), 0);
    EXPECT_TRUE(seen.insert(h.port()).second) << h.port();
  }
  // Each pick is held machine-wide until this process ends: thousands of
  // them here would leave the tests running beside this one without ports.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count(FreePort()), 0u);
}

// A test that runs its own binary again (under unshare, a shell) while a
// build replaces the binary's file (the shared build relinks it mid-run)
// still runs itself: a copy of this binary replaces its own file, then runs
// itself through each launcher the tests use, by proc::Run (which closes
// every descriptor but the standard three): SelfExe() through a shell, and
// HoldingSelfExe's through a shell in a user namespace of its own, where
// SelfExe() is refused ("Permission denied") and the file's path names the
// file that replaced it.
TEST(SelfExe, RunsThisBinaryAgainAfterABuildReplacedItsFile) {
  const std::string role = Env("ORVANEL_SELF_EXE_CHILD");
  if (role == "again") {
    std::cout << "ran again\n";
    return;
  }
  const std::string filter = "--gtest_filter=SelfExe.RunsThisBinaryAgainAfterABuildReplacedItsFile";
  if (role == "copy") {
    const fs::path file = fs::read_symlink("/proc/self/exe");
    // As a linker writes its output: a new file renamed over the old.
    ASSERT_TRUE(fsutil::WriteAtomic(file.string(), "#!/bin/sh\nexit 3\n", 0755));
    struct Launch {
      std::string name;
      std::vector<std::string> argv;
    };
    std::vector<Launch> launches = {{"shell", {"sh", "-c", "exec \"$0\" \"$@\"", SelfExe(), filter}}};
    if (std::system("unshare -rn true 2>/dev/null") == 0) {
      launches.push_back({"user namespace", HoldingSelfExe({"unshare", "-rn", "sh", "-c", "exec \"$0\" \"$@\"",
                                                            kHeldSelfExe, filter})});
    } else {
      std::cout << "unshare -rn is refused here: the user namespace's launch is not tried\n";
    }
    for (const Launch& l : launches) {
      SCOPED_TRACE(l.name);
      auto run = proc::Run(base::Context::Background().WithTimeout(kWait), l.argv,
                           {.extra_env = {{"ORVANEL_SELF_EXE_CHILD", "again"}}, .merge_stderr = true});
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_TRUE(run->ok()) << run->ExitText() << ": " << run->out;
      EXPECT_NE(run->out.find("ran again\n"), std::string::npos) << run->out;
    }
    return;
  }
  TempDir dir("self-exe");
  CopyRun run = RunInACopy(dir.path(), "SelfExe.RunsThisBinaryAgainAfterABuildReplacedItsFile",
                           {{"ORVANEL_SELF_EXE_CHILD", "copy"}});
  EXPECT_TRUE(run.ok) << run.out;
}

// Picks in two processes never meet, not even as P+20000 (where an input's
// Vector source listens), and none lies in the ephemeral range, where an
// outgoing connection could take the port before the program listens on it.
// The child holds its picks (it lives) while this process picks.
TEST(Ports, PicksInTwoProcessesNeverMeetAndStayBelowTheEphemeralRange) {
  int ephemeral = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    EXPECT_EQ(std::fscanf(f, "%d", &ephemeral), 1);
    std::fclose(f);
  }
  int picks[2], done[2];
  ASSERT_EQ(::pipe(picks), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ForkRun([&] {
    ::close(done[1]);
    ::close(picks[0]);
    std::string out;
    for (int i = 0; i < 300; ++i) out += std::to_string(FreePort()) + " ";
    out += "\n";
    if (::write(picks[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
    char c;
    return ::read(done[0], &c, 1) >= 0 ? 0 : 1;  // holds until the parent is done
  });
  ASSERT_GT(child, 0);
  ::close(picks[1]);
  ::close(done[0]);
  std::string theirs;
  char buf[4096];
  for (ssize_t n; theirs.find('\n') == std::string::npos && (n = ::read(picks[0], buf, sizeof buf)) > 0;) theirs.append(buf, n);
  ::close(picks[0]);
  std::set<int> seen;
  std::istringstream in(theirs);
  for (int p; in >> p;) {
    EXPECT_GT(p, 0);
    EXPECT_LT(p + 20000, ephemeral);
    seen.insert(p);
    seen.insert(p + 20000);
  }
  EXPECT_EQ(seen.size(), 600u);
  for (int i = 0; i < 300; ++i) {
    int p = FreePort();
    EXPECT_LT(p + 20000, ephemeral);
    EXPECT_TRUE(seen.insert(p).second) << p;
    EXPECT_TRUE(seen.insert(p + 20000).second) << p;
  }
  ::close(done[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A port stays its holder's for as long as the holder lives, whatever the
// clock says: a test that restarts its server on its port twenty minutes on
// (a long suite) finds it still its own, with pickers of every kind, in
// other processes, on later clocks, picking meanwhile. Ended, the holder
// lets go: a killed one too, and a lock a dead process left is free.
TEST(Ports, AHolderKeepsItsPortsPastAnyClockAndLetsGoWhenItEnds) {
  std::set<int> mine;
  for (int i = 0; i < 300; ++i) mine.insert(FreePort());
  ASSERT_EQ(mine.size(), 300u);
  std::vector<std::string> later = FakeTimeArgv("+1800");
  if (later.empty()) GTEST_SKIP() << "no libfaketime";
  TempDir dir("picks");
  // The scripts' picker in-process and from a shell, on a clock half an hour
  // on: 300 picks each among the 11,000 pairs would meet ours by chance.
  std::vector<std::string> py = later;
  py.insert(py.end(), {"python3", "-c",
                       "import sys; sys.path.insert(0, sys.argv[1]); from free_port import free_port\n"
                       "print(' '.join(str(free_port()) for _ in range(300)))",
                       SourcePath("scripts").string()});
  // The shell's picks are lib.sh's (its free_port.py held for the shell), the
  // clock the picker's alone: libfaketime in a shell loses its clock once a
  // forked $(...) of it ends.
  std::vector<std::string> sh = {"bash", "-c",
                                 "for i in $(seq 10); do printf '%s ' \"$(\"${@:2}\" python3 \"$1\" --for $$)\"; done",
                                 "bash", SourcePath("scripts/free_port.py").string()};
  sh.insert(sh.end(), later.begin(), later.end());
  for (const auto& [name, argv] : {std::pair{"python", py}, std::pair{"shell", sh}}) {
    std::string out = dir / name;
    pid_t pid = Spawn(argv, {.out = out});
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name << ": " << fsutil::ReadFile(out).value_or("");
    std::istringstream in(fsutil::ReadFile(out).value_or(""));
    int n = 0;
    for (int p; in >> p; ++n) EXPECT_FALSE(mine.contains(p)) << name << " on a later clock was given " << p << ", ours";
    EXPECT_GE(n, 10) << name;
  }
  // A holder killed lets go of its port at once.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t holder = ForkRun([&] {
    int p = FreePort();
    if (::write(pipefd[1], &p, sizeof p) != sizeof p) return 1;
    ::pause();
    return 0;
  });
  ASSERT_GT(holder, 0);
  int theirs = 0;
  ASSERT_EQ(::read(pipefd[0], &theirs, sizeof theirs), static_cast<ssize_t>(sizeof theirs));
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  std::string claim = "/tmp/orvanel-port-claims/" + std::to_string(theirs);
  EXPECT_NE(std::system(("flock -n " + claim + " true").c_str()), 0) << "a live holder's claim is free";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(std::system(("flock -n " + claim + " true").c_str()), 0) << "a killed holder's claim is still held";
}

// The class "a port let go before its user binds it", drawn: processes of
// every kind that picks (FreePort and HeldPort in this binary's children,
// scripts/free_port.py in-process and lib.sh's free_port from a shell, the
// last two on a clock drawn among now, half an hour and two hours on) pick,
// mark, listen on, stop and start again on their ports and let go, all at
// once, beside a stream of outgoing connections (which take ephemeral
// ports). No two holders may ever hold one port, and every start binds.
struct HolderDraw {
  std::string kind;    // freeport, heldport, python, shell
  std::string clock;   // "" or a FAKETIME offset
  int picks = 1;
  int rounds = 1;
  uint64_t seed = 0;
  std::string Text() const {
    return kind + (clock.empty() ? "" : "@" + clock) + " picks " + std::to_string(picks) + " rounds " +
           std::to_string(rounds);
  }
};

// Marks each port in dir/held (O_EXCL: a mark there is another holder's),
// then starts a server on each rounds times; the faults go to dir/faults.
int HoldAndRestart(const std::string& dir, const std::string& name, const std::vector<int>& ports, int rounds,
                   uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto fault = [&](const std::string& text) { std::ofstream(dir + "/faults", std::ios::app) << text << "\n"; };
  std::vector<std::string> marks;
  for (int p : ports) {
    std::string mark = dir + "/held/" + std::to_string(p);
    int fd = ::open(mark.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0) {
      fault("port " + std::to_string(p) + " given to " + name + " while " + fsutil::ReadFile(mark).value_or("?") +
            " holds it");
      continue;
    }
    if (::write(fd, name.data(), name.size()) < 0) fault("cannot mark " + mark);
    ::close(fd);
    marks.push_back(mark);
  }
  // Short between a port's stop and its next start, longer between rounds.
  static constexpr int kStopped[] = {0, 0, 500, 2000}, kRound[] = {0, 2000, 10000, 50000};
  for (int r = 0; r < rounds; ++r) {
    for (int p : ports) {
      int s = BindLoopback(p, true);
      if (s < 0 || ::listen(s, 4) != 0) {
        fault(name + "'s start " + std::to_string(r + 1) + " on " + std::to_string(p) + ": " + std::strerror(errno));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(kStopped[rng() % 4]));
      if (s >= 0) ::close(s);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(kRound[rng() % 4]));
  }
  for (const auto& m : marks) ::unlink(m.c_str());
  return 0;
}

// The faults of one run of the draws, "" when none.
std::string RunHolders(const std::vector<HolderDraw>& draws) {
  TempDir dir("holders");
  fs::create_directories(dir / "held");
  std::vector<pid_t> pids;
  const std::string holder = SourcePath("internal/testutil/py/port_holder.py").string();
  const std::string lib = SourcePath("scripts/lib.sh").string();
  for (size_t i = 0; i < draws.size(); ++i) {
    const HolderDraw& d = draws[i];
    const std::string name = std::to_string(i) + ":" + d.Text();
    if (d.kind == "freeport" || d.kind == "heldport") {
      pids.push_back(ForkRun([&] {
        std::vector<int> ports;
        std::vector<HeldPort> held;
        for (int k = 0; k < d.picks; ++k) {
          if (d.kind == "freeport") {
            ports.push_back(FreePort());
          } else {
            held.emplace_back().Release();  // let go of the socket, not of the port
            ports.push_back(held.back().port());
          }
        }
        return HoldAndRestart(dir.path(), name, ports, d.rounds, d.seed);
      }));
      continue;
    }
    std::vector<std::string> argv = d.clock.empty() ? std::vector<std::string>{} : FakeTimeArgv(d.clock);
    if (d.kind == "python") {
      argv.insert(argv.end(), {"python3", holder, dir.path(), name, std::to_string(d.picks), std::to_string(d.rounds),
                               std::to_string(d.seed)});
    } else {
      // lib.sh's free_port, or on a later clock what it runs with the
      // picker's clock alone moved (see above); the holder keeps the shell's.
      std::vector<std::string> clock = argv;
      argv = {"bash", "-c",
              ". \"$1\"; ports=(); for i in $(seq \"$4\"); do "
              "if [ $# -gt 7 ]; then p=$(\"${@:8}\" python3 \"$orvanel_scripts_dir/free_port.py\" --for $$); "
              "else p=$(free_port); fi; ports+=(\"$p\"); done; "
              "python3 \"$2\" \"$3\" \"$6\" 0 \"$5\" \"$7\" \"${ports[@]}\"",
              "bash", lib, holder, dir.path(), std::to_string(d.picks), std::to_string(d.rounds), name,
              std::to_string(d.seed)};
      argv.insert(argv.end(), clock.begin(), clock.end());
    }
    pids.push_back(Spawn(argv, {.out = dir / ("out-" + std::to_string(i))}));
  }
  // Outgoing connections meanwhile, each taking an ephemeral local port.
  int server = BindLoopback(0, true);
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ::listen(server, 512);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &len);
  std::atomic<bool> busy = true;
  std::thread churn([&] {
    while (busy) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
      int a = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(c);
      if (a >= 0) ::close(a);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string out;
  for (size_t i = 0; i < pids.size(); ++i) {
    int st = 0;
    if (pids[i] <= 0 || ::waitpid(pids[i], &st, 0) != pids[i] || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      out += draws[i].Text() + " ended with " + std::to_string(st) + ": " +
             fsutil::ReadFile(dir / ("out-" + std::to_string(i))).value_or("") + "\n";
    }
  }
  busy = false;
  churn.join();
  ::close(server);
  return out + fsutil::ReadFile(dir / "faults").value_or("");
}

TEST(Ports, DrawnHoldersNeverShareAPortAndEveryRestartBinds) {
  auto gen = GenFromEnv(278, 3);
  std::mt19937_64 rng(gen.seed);
  const bool clocks = !FakeTimeArgv("+0").empty();
  static const char* const kKinds[] = {"freeport", "heldport", "python", "shell"};
  static const char* const kClocks[] = {"", "+1800", "+7200"};
  for (uint64_t n = 0; gen.More(n); ++n) {
    std::vector<HolderDraw> draws(2 + rng() % 5);
    for (auto& d : draws) {
      d.kind = kKinds[rng() % 4];
      if (clocks && (d.kind == "python" || d.kind == "shell")) d.clock = kClocks[rng() % 3];
      // Enough picks on later clocks to meet a held port by chance under
      // the old ten-minute claims.
      d.picks = 1 + static_cast<int>(rng() % (d.kind == "shell" ? 4 : d.clock.empty() ? 8 : 300));
      d.rounds = 1 + static_cast<int>(rng() % 4);
      d.seed = rng();
    }
    std::string faults = RunHolders(draws);
    if (faults.empty()) continue;
    // Shrunk: a holder left out while the rest still fault (each try run
    // twice: the faults are races), then fewer picks and rounds.
    auto faulty = [&](const std::vector<HolderDraw>& ds) {
      for (int t = 0; t < 2; ++t) {
        if (std::string f = RunHolders(ds); !f.empty()) return f;
      }
      return std::string();
    };
    for (bool shrunk = true; shrunk;) {
      shrunk = false;
      for (size_t i = 0; i < draws.size() && draws.size() > 1; ++i) {
        auto fewer = draws;
        fewer.erase(fewer.begin() + static_cast<long>(i));
        if (std::string f = faulty(fewer); !f.empty()) {
          draws = fewer, faults = f, shrunk = true;
          break;
        }
      }
      for (size_t i = 0; i < draws.size() && !shrunk; ++i) {
        for (int* field : {&draws[i].picks, &draws[i].rounds}) {
          if (*field <= 1) continue;
          auto less = draws;
          int* f2 = field == &draws[i].picks ? &less[i].picks : &less[i].rounds;
          *f2 = std::max(1, *field / 2);
          if (std::string f = faulty(less); !f.empty()) {
            draws = less, faults = f, shrunk = true;
            break;
          }
        }
      }
    }
    std::string text;
    for (const auto& d : draws) text += "  " + d.Text() + "\n";
    FAIL() << "seed " << gen.seed << " case " << n << ", shrunk to holders at once:\n" << text << faults;
  }
}

// Held ids are free of every process, account and other holder: a seeded
// draw of blocks taken here, in a child holding its own at the same time,
// and beside processes running as the ids a block gave before (a sandbox's
// account whose uid some service holds could not be deleted).
TEST(Ids, HeldIdsMeetNoProcessAccountOrOtherHolder) {
  auto gen = GenFromEnv(278, 12);
  std::mt19937_64 rng(gen.seed);
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  pid_t child = ForkRun([&] {
    ::close(to_child[1]);
    ::close(from_child[0]);
    std::vector<std::unique_ptr<HeldIds>> held;
    std::string said;
    for (int n = 1; n <= 8; ++n) {
      held.push_back(std::make_unique<HeldIds>(n));
      said += held.back()->Range() + "\n";
    }
    if (::write(from_child[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) return 1;
    ::close(from_child[1]);
    char c;
    return ::read(to_child[0], &c, 1) >= 0 ? 0 : 1;  // held until the parent has picked
  });
  ASSERT_GT(child, 0);
  ::close(from_child[1]);
  ::close(to_child[0]);
  std::string theirs;
  for (char buf[256]; ssize_t r = ::read(from_child[0], buf, sizeof buf);) {
    if (r < 0) break;
    theirs.append(buf, r);
  }
  ::close(from_child[0]);
  std::set<int> taken;
  std::istringstream in(theirs);
  for (int a, b; in >> a >> b;) {
    ASSERT_GE(a, 100) << theirs;
    for (int id = a; id <= b; ++id) EXPECT_TRUE(taken.insert(id).second) << id;
  }
  ASSERT_EQ(taken.size(), 36u) << theirs;

  const bool can_run_as = ::geteuid() == 0 && proc::LookPath("setpriv");
  std::vector<pid_t> runners;
  std::vector<std::unique_ptr<HeldIds>> mine;
  for (uint64_t n = 0; gen.More(n); ++n) {
    int count = 1 + static_cast<int>(rng() % 6);
    auto ids = std::make_unique<HeldIds>(count);
    ASSERT_GE(ids->first(), 100) << "seed " << gen.seed << " case " << n;
    ASSERT_LE(ids->last(), 999);
    ASSERT_EQ(ids->last() - ids->first() + 1, count);
    std::set<long> used = IdsInUse();
    for (int id = ids->first(); id <= ids->last(); ++id) {
      EXPECT_TRUE(taken.insert(id).second) << "seed " << gen.seed << " case " << n << ": " << id << " held twice";
      EXPECT_FALSE(used.contains(id)) << "seed " << gen.seed << " case " << n << ": " << id << " in use";
    }
    if (can_run_as && rng() % 2 == 0) {
      // A process as the block's first id, the block let go: no later block
      // may give that id out again while the process runs.
      std::string id = std::to_string(ids->first());
      pid_t p = Spawn({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sleep", "600"});
      ASSERT_GT(p, 0);
      runners.push_back(p);
      EXPECT_TRUE(WaitUntil([&] { return IdsInUse().contains(ids->first()); })) << id;
      // The rest of the block is free again once let go: only the first id
      // stays taken, by the process.
      for (int rest = ids->first() + 1; rest <= ids->last(); ++rest) taken.erase(rest);
      ids.reset();
    } else {
      mine.push_back(std::move(ids));
    }
  }
  for (pid_t p : runners) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  ::close(to_child[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// A bind over a folder the host lacks makes it in the namespace alone: the
// host's /etc never gets it (an install's test beside lists /etc), and the
// machine's own namespace is refused.
TEST(Mounts, BindOverMakesAMissingTargetInTheNamespaceAlone) {
  TempDir src("bind-src");
  std::ofstream(src / "mark") << "x";
  const std::string target = "/etc/" + UniqueName("orvanel-bind-");
  EXPECT_NE(BindOver(src.path(), target), "");  // this process shares its starter's namespace
  EXPECT_FALSE(fs::exists(target));
  std::string said = InChild([&]() -> std::string {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return "skip";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    if (std::string why = BindOver(src.path(), target); !why.empty()) return why;
    return fs::exists(target + "/mark") ? "bound" : "no mark";
  });
  if (said == "skip") GTEST_SKIP() << "needs root and a mount namespace";
  EXPECT_EQ(said, "bound");
  EXPECT_FALSE(fs::exists(target)) << target << " reached the host";
}

// What the namespace binds below the parent stays in sight once the parent
// is an overlay: RunInOwnNetwork's /etc/group with the services' groups
// added was hidden by the overlay a later bind over /etc/orvanel made, and
// every lookup of orvanel-clickhouse failed on a machine without one.
TEST(Mounts, BindOverAMissingTargetKeepsWhatIsBoundBesideIt) {
  TempDir src("bind-src");
  const std::string target = "/etc/" + UniqueName("orvanel-bind-");
  std::string said = InChild([&]() -> std::string {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) return "skip";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip";
    const std::string group = src / "group";
    std::ofstream(group) << *fsutil::ReadFile("/etc/group") << "orvanel-bind-test:x:64999:\n";
    if (::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) return "skip";
    if (std::string why = BindOver(src.path(), target); !why.empty()) return why;
    const std::string now = fsutil::ReadFile("/etc/group").value_or("");
    return now.find("orvanel-bind-test:x:64999:") != std::string::npos ? "kept" : "the bound /etc/group is hidden";
  });
  if (said == "skip") GTEST_SKIP() << "needs root and a mount namespace";
  EXPECT_EQ(said, "kept");
  EXPECT_FALSE(fs::exists(target)) << target << " reached the host";
}

// The program under test takes a held port over by binding it with
// SO_REUSEADDR and listening; a plain bind waits for Release().
TEST(Ports, AHeldPortIsTakenOverByAListenerThatReusesAddresses) {
  HeldPort held;
  ASSERT_GT(held.port(), 0);
  EXPECT_EQ(BindLoopback(held.port(), false), -1);
  int listener = BindLoopback(held.port(), true);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  EXPECT_TRUE(WaitPort(held.port()));
  ::close(listener);
  HeldPort moved = std::move(held);
  EXPECT_EQ(BindLoopback(moved.port(), false), -1);
  moved.Release();
  int plain = BindLoopback(moved.port(), false);
  EXPECT_GE(plain, 0);
  ::close(plain);
}

int ConnectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A listener takes connections before any accept (a silent peer's), binds
// again over the connections a closed one leaves waiting, refuses a second
// listener on its port with the reason, and lets a blocked accept go.
TEST(Ports, AListenerTakesConnectionsBindsAgainAndSaysWhyNot) {
  Listening first;
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.error(), "");
  const int port = first.port();
  ASSERT_GT(port, 0);
  int client = ConnectLoopback(port);
  ASSERT_GE(client, 0) << "a listener that never accepts still takes the connection";
  int served = ::accept4(first.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ::close(served);  // the server's side closes first: its port waits in TIME_WAIT
  ::close(client);

  struct Case {
    std::string name, addr;
    int port;
    std::string error;  // "" when it listens
  };
  const std::vector<Case> cases = {
      {"a port another listener has", "127.0.0.1", port, "bind 127.0.0.1:" + std::to_string(port) + ": "},
      {"no IPv4 address", "localhost", 0, "listen localhost:0: not an IPv4 address and port"},
      {"no port", "127.0.0.1", 70000, "listen 127.0.0.1:70000: not an IPv4 address and port"},
      {"another loopback address, any port", "127.0.0.2", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listening l(c.addr, c.port);
    EXPECT_EQ(l.ok(), c.error.empty()) << l.error();
    EXPECT_TRUE(l.error().starts_with(c.error)) << l.error();
    if (!l.ok()) {
      EXPECT_EQ(l.fd(), -1);
      EXPECT_EQ(l.port(), -1);
    }
  }

  Listening moved = std::move(first);
  EXPECT_FALSE(first.ok());
  moved = Listening();  // closed: the port is let go with its connection waiting
  Listening again("127.0.0.1", port);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.port(), port);

  std::promise<int> accepted;
  auto got = accepted.get_future();
  std::thread blocked([&] { accepted.set_value(::accept(again.fd(), nullptr, nullptr)); });
  again.Shutdown();
  ASSERT_EQ(got.wait_for(kWait), std::future_status::ready);
  blocked.join();
  EXPECT_EQ(got.get(), -1);
}

TEST(InChild, GivesBackTheTextAndKeepsTheChildsLimits) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  std::string big(100000, 'x');
  std::string said = InChild([&] {
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return "pid " + std::to_string(::getpid()) + " " + big;
  });
  EXPECT_NE(said, "pid " + std::to_string(::getpid()) + " " + big);
  EXPECT_TRUE(said.ends_with(big)) << said.size();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

int ExitOf(pid_t pid) {
  int st = 0;
  if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A child that fails ends there: were the exception to reach the test
// framework in the child, the child would go on running the suite.

// The pids a test's peers write to ORVANEL_TEST_PEER_FILE, one line, once
// they are up.
void TellPeers(const std::vector<pid_t>& pids) {
  const std::string file = Env("ORVANEL_TEST_PEER_FILE");
  std::ofstream(file + ".new") << [&] {
    std::string line;
    for (pid_t p : pids) line += std::to_string(p) + " ";
    return line + "\n";
  }();
  fs::rename(file + ".new", file);
}

// The inner run of the own-network case below: a test in a namespace of its
// own holding a server. Skips in the ordinary run.
TEST(ForkPeers, HeldInItsOwnNetwork) {
  if (!InOwnNetwork() || Env("ORVANEL_TEST_PEER_FILE").empty()) GTEST_SKIP() << "the launched case's inner run";
  TellPeers({::getpid(), Spawn({"sleep", "120"})});
  for (;;) ::pause();
}

// A test killed at its timeout runs no destructor: whatever it started goes
// with it, a server it spawned (from its own thread or a worker's), a child
// it forked, a fixture's haproxy and the test binary it runs in a network
// of its own (with that one's servers); a child spawned without
// die_with_parent stays, as every server did before.
TEST(Fork, APeerEndsWithTheTestThatStartedIt) {
  TempDir dir("peers");
  std::string pem, cert;
  if (HAProxyFronts::Available()) {
    auto made = proc::Run(base::Context::Background(),
                          {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                           "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-subj", "/CN=127.0.0.1", "-days", "1"});
    ASSERT_TRUE(made && made->status == 0) << (made ? made->err : made.error().message());
    cert = *fsutil::ReadFile(dir / "cert.pem");
    pem = cert + *fsutil::ReadFile(dir / "key.pem");
  }
  auto own_net = proc::Run(base::Context::Background(), {"unshare", "-n", "-m", "sh", "-c", "ip link set lo up"});
  const bool can_own_net = own_net && own_net->status == 0;
  struct Case {
    std::string name;
    bool runs_here;
    std::function<void()> start;  // in the test, which is then killed
    bool gone;
  };
  const std::vector<Case> cases = {
      {"spawned", true, [] { TellPeers({Spawn({"sleep", "120"}, {.new_group = true})}); }, true},
      {"spawned by a worker that ended", true,
       [] {
         pid_t p = -1;
         std::thread([&] { p = Spawn({"sleep", "120"}); }).join();
         TellPeers({p});
       },
       true},
      {"forked", true, [] { TellPeers({ForkRun([]() -> int { for (;;) ::pause(); })}); }, true},
      {"haproxy", !pem.empty(),
       [&] {
         HAProxyFronts fronts(dir / "haproxy", cert, pem, {{"127.0.0.1:" + std::to_string(FreePort()), 1, false}});
         if (!fronts.Start()) {
           std::cerr << fronts.Error();
           return;
         }
         TellPeers({fronts.pid()});
         for (;;) ::pause();
       },
       true},
      {"in its own network", can_own_net, [] { RunInOwnNetwork("ForkPeers.HeldInItsOwnNetwork"); }, true},
      {"spawned not to die with it", true,
       [] { TellPeers({Spawn({"sleep", "120"}, {.new_group = true, .die_with_parent = false})}); }, false},
  };
  const std::string file = dir / "peers";
  ::setenv("ORVANEL_TEST_PEER_FILE", file.c_str(), 1);
  for (const auto& c : cases) {
    if (!c.runs_here) {
      std::cout << "[ CHECK ] not here: " << c.name << "\n";
      continue;
    }
    fs::remove(file);
    pid_t test = ForkRun([&] {
      // What the killed test leaves lands in ours.
      ::setenv("ORVANEL_TEST_TMP", dir.path().c_str(), 1);
      c.start();
      for (;;) ::pause();
      return 0;
    });
    ASSERT_TRUE(WaitFile(file, std::chrono::minutes(2))) << c.name;
    std::vector<pid_t> peers;
    {
      std::ifstream in(file);
      for (pid_t p; in >> p;) peers.push_back(p);
    }
    ASSERT_FALSE(peers.empty()) << c.name;
    for (pid_t p : peers) EXPECT_FALSE(Gone(p)) << c.name << ": " << p << " before the test ended";
    ::kill(test, SIGKILL);
    EXPECT_EQ(ExitOf(test), 128 + SIGKILL);
    // The peers were the killed test's: once orphaned they are no children of
    // ours, so their end is seen by their pids going away (or turning
    // zombie). Their signal is sent as the test ends, before it is reaped:
    // the one that is to stay is looked at once. The inner test binary's
    // own servers go with it, a step later.
    for (pid_t p : peers) {
      bool gone = Gone(p);
      for (Deadline d; c.gone && !gone && d.Before();) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gone = Gone(p);
      }
      EXPECT_EQ(gone, c.gone) << c.name << ": " << p;
      if (!gone) ::kill(p, SIGKILL);
    }
  }
  ::unsetenv("ORVANEL_TEST_PEER_FILE");
}

TEST(Fork, AFailingChildEndsWithoutRunningTheSuite) {
  TempDir dir("fork");
  std::string ran = dir / "ran";
  EXPECT_EQ(ExitOf(ForkRun([] () -> int { throw std::runtime_error("no"); })), 125);
  EXPECT_EQ(ExitOf(ForkRun([] { return 7; })), 7);
  EXPECT_EQ(InChild([] () -> std::string { throw std::runtime_error("no"); }), "");
  EXPECT_EQ(ExitOf(Spawn({dir / "missing"}, {.out = dir / "out"})), 127);
  EXPECT_THROW(Spawn({}), std::runtime_error);
  EXPECT_THROW(Spawn({"/bin/true"}, {.out = dir / "no/such/out"}), std::runtime_error);
  EXPECT_EQ(ExitOf(Spawn({"/bin/sh", "-c", "echo \"$A$B\" >" + ran},
                         {.env = {{"A", "one"}, {"PATH", "/bin"}}, .clear_env = true})),
            0);
  std::ifstream in(ran);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "one");
}

}  // namespace
}  // namespace orvanel::testutil
