// The two outside programs the installer puts on a host, each pinned to one
// release archive: the list, the download into the cache folder with its
// checksum, and the extraction of the one executable out of the archive.
//
//   auto [ch, vec, ok] = Artifacts("amd64");
//   auto path = Fetch(ctx, log, cache, ch);            // checked copy
//   ORV_CHECK(ExtractMember(*path, p.ClickHouseBinary(), ch));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hostpaths/paths.h"
#include "internal/install/log.h"
#include "internal/proc/self.h"

namespace orvanel::install {

struct Artifact {
  std::string Name;    // the archive's file name, also in the cache
  std::string URL;
  std::string SHA256;  // hexadecimal, or empty
  std::string SHA512;  // hexadecimal, or empty; checked in place of SHA256
  std::string Member;  // the entry taken is the first whose name ends in it
  std::string Dest;    // the installed name, and its key in versions.json

  bool pinned() const { return !SHA256.empty() || !SHA512.empty(); }
};

// The build's pinned list (one table; a test build may name another).
std::string_view builtArtifactsTable();
// The ClickHouse and the Vector artifact of an architecture ("amd64",
// "arm64") in a table; false for any other.
std::tuple<Artifact, Artifact, bool> ArtifactsFrom(std::string_view table, std::string_view arch);
std::tuple<Artifact, Artifact, bool> Artifacts(std::string_view arch);
// The pinned version installed from an artifact, by its Dest.
std::string_view versionOf(std::string_view dest);

// versions.json of the installed executables; none when missing or unreadable.
std::optional<std::map<std::string, std::string>> installedVersions(const hostpaths::Paths& p);
// Whether the artifact's executable is in place at its pinned version, so
// the step "Binaries" takes nothing of its archive.
bool installedAt(const hostpaths::Paths& p, const Artifact& a, const std::optional<std::map<std::string, std::string>>& versions);

// A checked copy of the archive in dir, downloaded when the cached one is
// missing or fails its check. An artifact with no checksum is refused before
// anything is read.
base::Result<std::string> Fetch(const base::Context& ctx, Log& log, const std::string& dir, const Artifact& a);
base::Status verify(const std::string& path, const Artifact& a);
// Copies the member to dest (mode 0755) through "<dest>.part", checking the
// archive's checksum over the very bytes read; the old dest stays on any
// failure.
base::Status ExtractMember(const std::string& archive, const std::string& dest, const Artifact& a);
// The durable copy and the running program's copy of itself are the agent's
// too, so they live below both.
using proc::CopyFile;
using proc::CopySelf;

// The progress lines of a download: one each time the share reaches a higher
// multiple of 20 per cent; none when the length is unknown.
struct progress {
  int64_t n = 0;
  int64_t total = 0;
  int last = 0;
  Log* log = nullptr;
  std::string name;
  absl::Time started;

  void Read(size_t count);
};

}  // namespace orvanel::install
