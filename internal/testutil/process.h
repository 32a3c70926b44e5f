// A test's view of processes by pid: its own binary to run again, and
// whether a process it started (or a fake service manager started for it)
// is gone.
//
//   Spawn({"unshare", "-m", testutil::SelfExe(), "--gtest_filter=Child.*"});
//   ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::Gone(pid); }));
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvanel::testutil {

// This test binary, for running it again under a wrapper (unshare, a shell,
// a pty): /proc/PID/exe of this process names the program it runs however a
// build meanwhile replaces the file at its path. read_symlink of
// /proc/self/exe gave a path that a relink of the shared build had deleted,
// and the launcher's run failed ("... (deleted): not found"). Not for a run
// in a user namespace of its own (unshare -r): it may not follow the link
// (HoldingSelfExe is for that).
inline std::string SelfExe() { return "/proc/" + std::to_string(::getpid()) + "/exe"; }

// For a run of this binary in a user namespace of its own (unshare -r),
// which may not follow another process's /proc/PID/exe (the kernel asks
// for a capability in the namespace that process runs in): the argv of a
// shell that opens this binary (as SelfExe, from this namespace) on
// descriptor 9 and runs launcher, in which kHeldSelfExe names it: the
// child's own /proc/self/fd/9, which it may always follow. A shell rather
// than a descriptor of this process: proc::Run closes every other one.
//
//   proc::Run(ctx, testutil::HoldingSelfExe({"unshare", "-rn", "sh", "-c", "exec \"$0\" \"$@\"",
//                                            testutil::kHeldSelfExe, "--gtest_filter=Child.*"}));
inline constexpr const char* kHeldSelfExe = "/proc/self/fd/9";
inline std::vector<std::string> HoldingSelfExe(std::vector<std::string> launcher) {
  std::vector<std::string> argv = {"sh", "-c", "exec 9<\"$0\" || exit 127; exec \"$@\"", SelfExe()};
  argv.insert(argv.end(), launcher.begin(), launcher.end());
  return argv;
}

// Whether pid is gone: no such process, or a zombie nobody reaped yet (it
// holds no port or file any more).
inline bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || (paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

}  // namespace orvanel::testutil
