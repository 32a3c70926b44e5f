// Tests that mount real file systems: an ext4 image, and this test binary run
// again under `unshare -m`, so that what the child mounts (and the loop
// devices beneath) ends with its mount namespace.
//
//   if (auto why = testing::CannotMount(); !why.empty()) GTEST_SKIP() << why;
//   auto run = testing::InOwnMounts("Child.Test", "ORVANEL_X", image, dir.path());
//   EXPECT_TRUE(run.passed) << run.output;
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/testutil/process.h"

namespace orvanel::install::testing {

// Why this host gives a test no mounts of its own; empty when it does.
inline std::string CannotMount() {
  if (::geteuid() != 0) return "loop devices and mounts need root";
  if (std::system("unshare -m true 2>/dev/null") != 0) return "needs unshare -m";
  if (std::system("command -v mkfs.ext4 >/dev/null") != 0) return "needs mkfs.ext4";
  return "";
}

// An empty ext4 file system in a sparse file of size ("64M").
inline bool Ext4Image(const std::string& path, const std::string& size) {
  return std::system(("truncate -s " + size + " '" + path + "' && mkfs.ext4 -q -F '" + path + "' 2>/dev/null").c_str()) ==
         0;
}

// Whether a loop device still holds image.
inline bool LoopHolds(const std::string& image) {
  return std::system(("losetup -j '" + image + "' | grep -q .").c_str()) == 0;
}

struct ChildRun {
  bool passed = false;
  std::string output;
};

// The test named filter run by this binary in a mount namespace of its own,
// with env set to value; its output kept in dir.
inline ChildRun InOwnMounts(const std::string& filter, const std::string& env, const std::string& value,
                            const std::string& dir) {
  std::string self = testutil::SelfExe();
  std::string out = dir + "/child.out";
  int rc = std::system((env + "='" + value + "' unshare -m --propagation private " + self + " --gtest_filter=" + filter +
                        " > '" + out + "' 2>&1")
                           .c_str());
  std::ifstream in(out);
  std::ostringstream text;
  text << in.rdbuf();
  ChildRun r{.passed = rc == 0, .output = text.str()};
  r.passed = r.passed && r.output.find("[  PASSED  ] 1 test") != std::string::npos;
  return r;
}

}  // namespace orvanel::install::testing
