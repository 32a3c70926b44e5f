#include "internal/proc/self.h"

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
    testutil::TempDir dir("self");
    auto run = testutil::RunInACopy(dir.path(), "Self.TheRunningProgramWhateverItsPathNamesNow", {{"ORVANEL_PROC_SELF_CHILD", mode}});
    EXPECT_TRUE(run.ok) << mode << ":\n" << run.out;
  }
}

}  // namespace
}  // namespace orvanel::proc
