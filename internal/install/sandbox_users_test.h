// Host steps that set owners for real need the system users; a test runs
// them in a child with its own mount namespace in which orvanel (64601),
// orvanel-vector (64602) and orvanel-clickhouse (64603) exist: copies of
// passwd and group bound over the real ones, which stay untouched. A test
// that needs more (useradd itself, a whole host tree) runs this test binary
// again under a wrapper that makes overlays first.
//
//   std::string said = WithSystemUsers(scratch.path(), [&] { ...; return std::string("ok"); });
//   auto run = RunChild("Suite.Child", {"unshare", "-m", "sh", "-c", script}, arg);
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/proc/proc.h"
#include "internal/testutil/process.h"
#include "internal/testutil/testutil.h"

namespace orvanel::install {

inline std::string WithSystemUsers(const std::string& scratch, const std::function<std::string()>& step) {
  return testutil::InChild([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "unshare failed";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
    std::string passwd = *fsutil::ReadFile("/etc/passwd"), group = *fsutil::ReadFile("/etc/group");
    int id = 64601;
    for (const char* u : {"orvanel", "orvanel-vector", "orvanel-clickhouse"}) {
      passwd += fmt::format("{}:x:{}:{}::/nonexistent:/usr/sbin/nologin\n", u, id, id);
      group += fmt::format("{}:x:{}:\n", u, id);
      ++id;
    }
    if (!fsutil::WriteAtomic(scratch + "/passwd", passwd, 0644) || !fsutil::WriteAtomic(scratch + "/group", group, 0644))
      return "cannot write the user files";
    if (::mount((scratch + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount((scratch + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return "bind failed";
    return step();
  });
}

// Runs this test binary again with one test selected and the child mode on,
// optionally under a wrapper program (strace, unshare).
inline proc::Output RunChild(const std::string& test, std::vector<std::string> wrapper, const std::string& arg) {
  std::vector<std::string> argv = std::move(wrapper);
  argv.push_back(testutil::SelfExe());
  argv.push_back("--gtest_filter=" + test);
  auto run = proc::Run(base::Context::Background(), argv, {.extra_env = {{"ORVANEL_INSTALL_CHILD", arg}}});
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  return run ? *run : proc::Output{};
}

inline std::string ChildArg() { return testutil::Env("ORVANEL_INSTALL_CHILD"); }

}  // namespace orvanel::install
