// Reading the platform's own executables: the functions an ELF file defines
// and imports (`ReadFuncs`), and the build manifest the engine carries in the
// section ".orvanel.buildinfo" (`ReadBuildInfo`). Only ELF64 little-endian
// for x86-64 and arm64; every offset is checked against the bytes given, so a
// damaged file gives "the ELF binary is damaged: ..." and nothing is read
// outside the buffer.
//
//   auto bytes = fsutil::ReadFile("/proc/self/exe");
//   auto funcs = calls::ReadFuncs(*bytes);        // "libssl.so.3.SSL_read", "self.main", ...
//   auto found = calls::Present(*funcs, "libssl.so.3", {"SSL_read"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/vuln/calls/funcs.h"

namespace orvanel::vuln::calls {

// Where a file's unversioned imports are looked for: the directories searched
// for each DT_NEEDED library, in order. Empty: the host's usual directories
// for the file's machine.
struct ReadOptions {
  std::vector<std::string> library_dirs;
};

// The functions the file defines ("self." + name) and the functions it
// imports ("<soname>." + name), every name through `normFunc`. Versioned
// imports take the soname of their version-need entry; unversioned ones the
// first needed library on the host that defines them; imports that cannot be
// placed are left out.
base::Result<Funcs> ReadFuncs(std::string_view file, const ReadOptions& options = {});

// What the call-graph builder needs of a file: its functions with their
// addresses, its imports by raw name, and (when asked) every value in its
// data that could be a function's address.
struct FuncSymbol {
  std::string name;  // raw, as the symbol table has it
  uint64_t addr = 0;
  uint64_t size = 0;
};
struct Image {
  uint16_t machine = 0;
  uint64_t entry = 0;
  std::vector<FuncSymbol> defined;
  std::unordered_map<std::string, std::string> imports;  // raw name to "<soname>.<name>"
  std::vector<uint64_t> pointers;
};
base::Result<Image> ReadImage(std::string_view file, const ReadOptions& options = {}, bool pointers = false);

// One section's bytes, or nothing when the file has no section of that name.
// Errors: "not an ELF binary" and the damaged forms.
base::Result<std::optional<std::string_view>> SectionBytes(std::string_view file, std::string_view name);

struct BuildPackage {
  std::string source;
  std::string version;
  std::string package;
};
struct RuntimeLibrary {
  std::string soname;
  std::string package;
};
struct Toolchain {
  std::string source;
  std::string version;
};
struct OS {
  std::string id;
  std::string version_id;
};
// The record of ".orvanel.buildinfo".
struct BuildInfo {
  std::string format;
  std::string version;
  Toolchain toolchain;
  OS os;
  std::vector<BuildPackage> compiled;
  std::vector<RuntimeLibrary> runtime;
  std::string revision;  // the commit built, "" when unknown
  bool modified = false;  // the checkout had changes besides it
};
inline constexpr std::string_view kBuildInfoFormat = "orvanel-buildinfo/1";
inline constexpr std::string_view kBuildInfoSection = ".orvanel.buildinfo";

// "the ELF binary has no .orvanel.buildinfo section", or "the build
// information does not read: <why>".
base::Result<BuildInfo> ReadBuildInfo(std::string_view file);

}  // namespace orvanel::vuln::calls
