// Release staging: a release's executable for this host, its signed manifest
// and where it came from, written into a directory of its own under the
// staging directory (/var/lib/orvanel/upgrades on a host) only after its
// SHA-256 matched the manifest; every reader takes it through Get, which
// checks it again. Also the readers of what an operator supplies: a file
// opened beneath a trusted directory without following links, an executable
// or a release tarball, and a manifest.
//
//   release::Staging s{paths.Upgrades};
//   auto rec = s.Put(in, "amd64", "orvanel.io", manifest, actor, absl::Now());
//   auto ok = s.Get("1.9.1");        // re-hashes the executable
//   s.Prune(2, {"1.9.1"});
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/fsutil/stream.h"
#include "internal/json/json.h"
#include "internal/release/manifest.h"

namespace orvanel::release {

// The record of one staged release, release.json beside its executable.
struct Staged {
  release::Manifest Manifest;
  std::string Arch;
  std::string File;    // the manifest's file that was staged
  std::string SHA256;  // of the staged executable, lower case
  int64_t Size = 0;
  absl::Time At = base::kZeroTime;
  std::string Source;  // "orvanel.io", "file <name>", "upload <name>", "node <name>"
  std::string Actor;
  std::string Binary;  // not stored: the executable's path
};
ORV_JSON(Staged, F("manifest", &Staged::Manifest), F("arch", &Staged::Arch), F("file", &Staged::File),
         F("sha256", &Staged::SHA256), F("size", &Staged::Size), F("staged", &Staged::At),
         F("source", &Staged::Source), F("actor", &Staged::Actor, kOmitEmpty))

// An open file, closed when this goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd, std::string path = "") : fd_(fd), path_(std::move(path)) {}
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes now; the close's error (a write the file system failed late).
  base::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

struct Staging {
  std::string Dir;

  std::string Path(std::string_view version) const;
  std::string Binary(std::string_view version) const;
  // A new, empty ".incoming-<random>" file, 0600, open for reading and
  // writing; the caller removes it (path()).
  base::Result<OpenFile> Temp() const;
  // Streams in into <version>/orvanel, hashing in the same pass; nothing
  // is left of a refused or failed stage.
  base::Result<Staged> Put(fsutil::stream::Stream& in, std::string_view arch, std::string_view source,
                           const release::Manifest& m, std::string_view actor, absl::Time now) const;
  // The record as stored, unchecked.
  base::Result<Staged> Read(std::string_view version) const;
  // The record after its manifest verified and the executable re-hashed.
  base::Result<Staged> Get(std::string_view version) const;
  // Get, with the executable's descriptor that was hashed, so that what
  // runs is what was checked (execveat on it).
  base::Result<std::pair<Staged, OpenFile>> Open(std::string_view version) const;
  // Every readable record, newest first.
  base::Result<std::vector<Staged>> List() const;
  // Keeps the newest n besides those in keep; failures are ignored.
  void Prune(int n, const std::vector<std::string>& keep) const;
};

// A regular file beneath base, one component at a time, no link followed,
// the same file from inspection to opening (fsutil::OpenRegularIn).
base::Result<std::pair<OpenFile, struct stat>> OpenRegular(const std::string& base,
                                                           const std::vector<std::string>& components);

// What Unpack found: where the executable reads from (the input, or the
// destination positioned at its start), the manifest beside it, and the kind.
struct Unpacked {
  int fd = -1;
  std::optional<std::string> manifest;
  std::string kind;  // "binary" or "tarball"
};
// Tells an executable from a release tarball (gzip'd tar) on the seekable
// input fd; a tarball's executable is copied into dest (-1: none). room, when
// given, is asked with the executable's size before it is copied.
base::Result<Unpacked> Unpack(int input, std::string_view arch, int dest,
                              const std::function<base::Status(int64_t size)>& room = nullptr);

// SHA-256 (lower-case hex) and length of a file, read once.
base::Result<std::pair<std::string, int64_t>> FileSum(const std::string& path);
// The same over an open file, from its start.
base::Result<std::pair<std::string, int64_t>> fdSum(int fd, const std::string& path);

// Decoded and verified.
base::Result<release::Manifest> ParseManifest(std::string_view bytes);

}  // namespace orvanel::release
