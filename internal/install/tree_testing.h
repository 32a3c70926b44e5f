// The layout a rehearsal leaves, as the installer's tests (here and the
// command's) compare it with the golden of an uninterrupted run.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvanel::install::testing {

// "mode ./relative" for every path beneath root, sorted by path.
inline std::string Tree(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string rel = "." + e.path().string().substr(root.size());
    rows.emplace_back(rel, fmt::format("{:o} {}", st.st_mode & 07777, rel));
  }
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& [path, line] : rows) out += line + "\n";
  return out;
}

// internal/install/testdata/rehearsal_tree.txt, below the source tree.
inline constexpr std::string_view kRehearsalTree = "internal/install/testdata/rehearsal_tree.txt";

}  // namespace orvanel::install::testing
