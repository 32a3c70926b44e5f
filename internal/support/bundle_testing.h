// A rehearsal install tree for the bundle tests, and the readers that check
// an archive from the outside (GNU tar, Python's tarfile).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/json/json.h"
#include "internal/proc/proc.h"

namespace orvanel::support::testing {

inline void Put(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// "name mode mtime" a line, as Python's tarfile reads the archive.
inline std::string TarfileListing(const std::string& archive) {
  auto run = proc::Run(base::Context::Background(),
                       {"python3", "-c",
                        "import sys, tarfile\n"
                        "for m in tarfile.open(sys.argv[1], 'r:gz'):\n"
                        "    print(m.name, oct(m.mode), m.mtime, m.type == tarfile.REGTYPE)\n",
                        archive});
  return run && run->ok() ? run->out : "python3 failed: " + (run ? run->err : run.error().message());
}

}  // namespace orvanel::support::testing
