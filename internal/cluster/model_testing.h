// What the cluster model's tests share: the golden files and the reference
// cases of testdata/ (Go's for quoting and decoding, Python's for addresses).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/testutil/testutil.h"

namespace orvanel::cluster::fixture {

inline std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string Golden(const std::string& name) {
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/golden") / name, std::ios::binary);
  if (!in) throw std::runtime_error("no golden file " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of every go_cases.txt line of that kind, unhexed.
inline std::vector<std::vector<std::string>> GoCases(const std::string& kind) {
  std::ifstream in(testutil::SourcePath("internal/cluster/testdata/go_cases.txt"));
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields[0] != kind) continue;
    std::vector<std::string> row;
    for (size_t i = 1; i < fields.size(); ++i) row.push_back(Unhex(fields[i]));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace orvanel::cluster::fixture
