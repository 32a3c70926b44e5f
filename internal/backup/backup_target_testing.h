// What the tests of target stores, copies and fetches share.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/backup/seal.h"
#include "internal/fsutil/stream.h"

namespace orvanel::backup::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes data at path, making its directories.
inline void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Argon2id at its cheapest while it lives: the tests seal many objects.
struct CheapSeal {
  backup::SealParams saved = backup::DefaultSealParams;
  CheapSeal() { backup::DefaultSealParams = {1, 64, 1}; }
  ~CheapSeal() { backup::DefaultSealParams = saved; }
};

// Bytes held by the stream itself.
struct MemStream : fsutil::stream::Stream {
  explicit MemStream(std::string s) : data(std::move(s)), left(data) {}
  std::string data;
  std::string_view left;
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, left.size());
    std::memcpy(buf, left.data(), k);
    left.remove_prefix(k);
    return k;
  }
};

}  // namespace orvanel::backup::testing
