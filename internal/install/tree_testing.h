// The layout a rehearsal leaves, as the installer's tests (here and the
// command's) compare it with the golden of an uninterrupted run.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// Every regular file below dir (links left out), relative, with its bytes;
// skip: relative prefixes left out.
inline std::map<std::string, std::string> FileBytes(const std::string& dir, const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    bool left = false;
    for (const auto& s : skip) left = left || rel.starts_with(s);
    if (left) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[rel] = bytes.str();
  }
  return out;
}

// internal/install/testdata/rehearsal_tree.txt, below the source tree.
inline constexpr std::string_view kRehearsalTree = "internal/install/testdata/rehearsal_tree.txt";

}  // namespace orvanel::install::testing
