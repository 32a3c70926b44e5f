// Folders of agent builds for tests: small made-up programs, gzipped, with
// a manifest that matches them (or is made not to). Only tests include this.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/agentbuilds/builds.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"

namespace orvanel::agentbuilds::testing {

inline void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// What a shell command prints (standard output); its exit status in rc.
inline std::string Run(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (rc) *rc = WEXITSTATUS(st);
  return out;
}

// The same with standard error joined to it.
inline std::string RunAll(const std::string& cmd, int* rc = nullptr) { return Run(cmd + " 2>&1", rc); }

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
// programs: the program of "os/arch" where it is not the made-up one.
inline Manifest MakeDir(const std::string& dir, const std::vector<Platform>& platforms, size_t size = 100000,
                        bool write = true, const std::map<std::string, std::string>& programs = {}) {
  Manifest m{.Version = "1.9.0"};
  for (const auto& p : platforms) {
    auto given = programs.find(std::string(p.os) + "/" + std::string(p.arch));
    std::string prog = given != programs.end() ? given->second : Program(p.os, p.arch, size);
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

// An own CA and an engine certificate it issued, made with openssl in dir:
// ca.crt, leaf.key, chain.pem (the leaf, then the CA), leaf.crt, keyfirst.pem
// (the key before the leaf) and self.crt (issued by no one known). True
// when openssl made them.
inline bool MakeOwnCA(const std::string& dir) {
  std::string cmd = "cd '" + dir + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
      "-days 2 -subj '/CN=Own CA' 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
      "-subj '/CN=engine' 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile ext.cnf "
      "-out leaf.crt 2>/dev/null && "
      "cat leaf.crt ca.crt > chain.pem && cat leaf.key leaf.crt > keyfirst.pem && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout self.key -out self.crt "
      "-days 2 -subj '/CN=self' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline void WriteManifest(const std::string& dir, const Manifest& m) {
  WriteFile(dir + "/manifest.json", json::Marshal(m).value());
}

}  // namespace orvanel::agentbuilds::testing
