// Internals of the archive code, shared with its tests.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/backup/archive.h"

struct archive;
struct archive_entry;
struct evp_md_ctx_st;

namespace orvanel::backup {

// SHA-256 in lower-case hexadecimal.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Add(std::string_view bytes);
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
};

// User and group names of numeric ids, the decimal id when there is no
// account; cached for the life of the process.
std::pair<std::string, std::string> ownerNames(uid_t uid, gid_t gid);

// A record's mode from a status: permission bits, and kModeSetgid for a
// set-group-id directory.
uint32_t dirMode(mode_t m);
// A header's mode: permission bits, and 02000 for a set-group-id directory.
mode_t tarMode(mode_t m);
// A record's mode from a header's.
uint32_t fromTarMode(mode_t m);

base::Status validTreeName(std::string_view name);
base::Status validRelPath(std::string_view p);
base::Status validEntry(std::string_view name, const std::vector<std::string>& trees);
base::Result<std::string> stagingPath(const std::map<std::string, std::string>& staging, std::string_view name);
base::Status compare(const std::vector<File>& want, const std::vector<File>& found, std::string_view place);

// The open failed because the path is a symbolic link.
inline constexpr base::Kind kErrIsLink{"is_link", "a symbolic link"};
// Opens for reading without following a final link and without blocking on
// a named pipe.
base::Result<int> openRegular(const std::string& path);

// Called for each path below and including a root, depth-first in lexical
// order of names, with the path relative to the root ("" for the root) and
// its status (links not followed); false skips a directory's contents.
// With vanished, an entry gone (ENOENT) between the listing of its directory
// and its status is passed to it and left out instead of failing the walk.
using WalkFunc = std::function<base::Result<bool>(const std::string&, const std::string&, const struct stat&)>;
using VanishFunc = std::function<void(const std::string&)>;
base::Status walk(const std::string& root, const WalkFunc& fn, const VanishFunc& vanished = nullptr);

// libarchive's tar reader over the one gzip member of a stream.
class TarReader {
 public:
  struct Entry {
    std::string name;
    char type = '0';  // the tar type flag it stands for
    int64_t size = 0;
    mode_t mode = 0;  // permission bits with set-id and sticky bits
    std::string owner, group;
  };

  // "not a gzip archive: %w"
  static base::Result<std::unique_ptr<TarReader>> Open(Stream& in);
  ~TarReader();
  // The next header; false at the end of the tar stream.
  base::Result<bool> Next();
  const Entry& entry() const { return entry_; }
  base::Result<size_t> Data(char* buf, size_t n);
  // Reads the member to its end and checks that nothing follows it.
  base::Status Finish();

 private:
  TarReader() = default;
  static long read(struct archive* a, void* self, const void** out);
  base::Error Failed(std::string_view context);

  std::unique_ptr<fsutil::stream::Gzip> gz_;
  std::vector<char> buf_;
  struct archive* a_ = nullptr;
  struct archive_entry* e_ = nullptr;
  std::optional<base::Error> err_;
  Entry entry_;
};

}  // namespace orvanel::backup
