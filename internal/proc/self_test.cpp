#include "internal/proc/self.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"

namespace orvanel::proc {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of this binary keeps, replaces or removes its own file, then asks:
// what runs is what CopySelf copies, its name says so, and Executable names
// the path a later process runs (the new build after a replace).
TEST(Self, TheRunningProgramWhateverItsPathNamesNow) {
  const std::string mode = testutil::Env("ORVANEL_PROC_SELF_CHILD");
  if (!mode.empty()) {
    const std::string file = std::filesystem::read_symlink("/proc/self/exe");
    const std::string running = Slurp("/proc/self/exe");
    ASSERT_GT(running.size(), 1000u);
    if (mode == "replaced") {
      std::ofstream(file + ".new") << "#!/bin/sh\nexit 3\n";
      std::filesystem::rename(file + ".new", file);
    } else if (mode == "removed") {
      std::filesystem::remove(file);
    }
    EXPECT_EQ(SelfName(), mode == "kept" ? file : file + " (deleted)");
    auto exe = Executable();
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, file);
    testutil::TempDir dir("self");
    std::string name;
    auto copied = CopySelf(dir / "copy", &name);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_TRUE(*copied);
    EXPECT_EQ(name, SelfName());
    EXPECT_TRUE(Slurp(dir / "copy") == running);
    EXPECT_FALSE(std::filesystem::exists(dir / "copy.part"));
    // Onto the running program itself: nothing to do, and its file stays.
    if (mode == "kept") {
      auto same = CopySelf(file, &name);
      ASSERT_TRUE(same);
      EXPECT_FALSE(*same);
      EXPECT_TRUE(Slurp(file) == running);
    }
    return;
  }
  for (const char* mode : {"kept", "replaced", "removed"}) {
    SCOPED_TRACE(mode);
    testutil::TempDir dir("self");
    const std::string copy = dir / "proc_test";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    pid_t pid = testutil::Spawn({copy, "--gtest_filter=Self.TheRunningProgramWhateverItsPathNamesNow"},
                                {.env = {{"ORVANEL_PROC_SELF_CHILD", mode}}, .out = dir / "out"});
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << Slurp(dir / "out");
  }
}

}  // namespace
}  // namespace orvanel::proc
