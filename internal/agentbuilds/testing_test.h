// Folders of agent builds for tests: small made-up programs, gzipped, with
// a manifest that matches them (or is made not to). Only tests include this.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "internal/agentbuilds/builds.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"

namespace orvanel::agentbuilds::testing {

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The program carried for os/arch in the fixtures.
inline std::string Program(std::string_view os, std::string_view arch, size_t size = 100000) {
  std::string out;
  out.reserve(size);
  uint32_t x = static_cast<uint32_t>(os.size() * 131 + arch.size() * 7 + os[0]);
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<char>((x >> 16) & (out.size() % 3 == 0 ? 0xff : 0x1f)));
  }
  return out;
}

inline std::string FileName(std::string_view os, std::string_view arch) {
  return "orvanel-agent-" + std::string(os) + "-" + std::string(arch) + (os == "windows" ? ".exe" : "") + ".gz";
}

// A folder holding the builds of the platforms given, version "1.9.0", each
// with a signature; the manifest comes back for the test to change.
inline Manifest MakeDir(const std::string& dir, const std::vector<Platform>& platforms, size_t size = 100000,
                        bool write = true) {
  Manifest m{.Version = "1.9.0"};
  for (const auto& p : platforms) {
    std::string prog = Program(p.os, p.arch, size);
    std::string gz = fsutil::stream::GzipText(prog, 6).value();
    Build b{.OS = std::string(p.os), .Arch = std::string(p.arch), .Version = "1.9.0",
            .File = FileName(p.os, p.arch), .Size = static_cast<int64_t>(gz.size()),
            .RawSize = static_cast<int64_t>(prog.size()), .SHA256 = SHA256Hex(prog)};
    WriteFile(dir + "/" + b.File, gz);
    WriteFile(dir + "/" + b.File + ".sig", std::string(86, 'A') + "==\n");
    m.Builds.push_back(b);
  }
  if (write) WriteFile(dir + "/manifest.json", json::Marshal(m).value());
  return m;
}

inline void WriteManifest(const std::string& dir, const Manifest& m) {
  WriteFile(dir + "/manifest.json", json::Marshal(m).value());
}

}  // namespace orvanel::agentbuilds::testing
