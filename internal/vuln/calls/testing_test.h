// Shared by the package's tests: running a program and reading files.
#pragma once

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace orvanel::vuln::calls::calltest {

struct Ran {
  int status = -1;
  std::string output;  // standard output and error together
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Write(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs argv and waits for it; its output is kept in dir.
inline Ran Exec(const std::vector<std::string>& argv, const std::string& dir) {
  static int n = 0;
  const std::string out = dir + "/run." + std::to_string(++n) + ".out";
  testutil::SpawnOptions opts;
  opts.out = out;
  Ran r;
  pid_t pid = testutil::Spawn(argv, opts);
  if (pid < 0) return r;
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.output = Slurp(out);
  return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvanel::vuln::calls::calltest
