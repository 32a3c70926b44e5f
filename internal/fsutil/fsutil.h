// Atomic and confined file access.
//
// Writers replace a file through a temporary dot-file in the same directory
// and one rename, so readers see the whole old file or the whole new one.
// Run as root, new files and directories take the owner of the directory they
// are made in (unless that is root:root), so what a root command writes stays
// usable by the account that owns the data directory.
//
// Readers that take a name from a document, a request or a setting read
// through a Dir handle that cannot leave its directory, accept only regular
// files and stop at a byte cap.
//
//   ORV_CHECK(fsutil::WriteAtomic("/var/lib/orvanel/x.json", bytes, 0640));
//   auto data = fsutil::ReadInside(dir, name_from_request, 1 << 20);
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::fsutil {

// The platform's "does not exist" (ENOENT), carried by every error of a
// missing file or directory.
inline constexpr base::Kind kErrNotExist{"not_exist", "file does not exist", base::Category::kNotFound};
inline constexpr base::Kind kErrNotRegular{"not_regular", "not a regular file"};
inline constexpr base::Kind kErrTooLarge{"too_large", "larger than the size read", base::Category::kValidation};
// The filesystem is full (ENOSPC).
inline constexpr base::Kind kErrNoSpace{"no_space", "no space left on device"};

// The platform's error for a failed call: "<op> <path>: <reason>", with
// kErrNotExist added for ENOENT, kErrNoSpace for ENOSPC.
base::Error PathError(std::string_view op, std::string_view path, int err);
// Free bytes (for unprivileged users) and total bytes of path's filesystem.
base::Result<std::pair<int64_t, int64_t>> DiskFree(const std::string& path);
// Writes all of data to fd, again after EINTR; errno of the failure, 0 on
// success.
int WriteFully(int fd, std::string_view data);

// An open directory through which every name resolves beneath it: absolute
// names, ".." above it and symbolic links leading out are refused.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Dir(Dir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

base::Result<Dir> OpenDir(const std::string& path);

// The directory holding name's final component, opened beneath dir (an
// O_PATH handle: for *at calls only), and that component ("." for the
// directory itself).
struct ParentIn {
  Dir dir;
  std::string base;
};
base::Result<ParentIn> ParentOf(const Dir& dir, std::string_view name, std::string_view op);

// Status of name beneath dir, not following a final symbolic link.
base::Result<struct stat> LstatIn(const Dir& dir, std::string_view name);

// Extras beyond the plain atomic write, used by the state store.
struct WriteOptions {
  // Modification time to give the file before it is renamed into place.
  std::optional<struct timespec> mtime;
  // Flush the file before the rename and the directory after it.
  bool sync = true;
};

// Replaces path with content through ".<base>.<random>" in path's directory;
// the file gets exactly mode (the umask does not apply). A failed write
// leaves the target as it was and removes the temporary file.
base::Status WriteAtomic(const std::string& path, std::string_view content, mode_t mode,
                         const WriteOptions& options = {});
// The same through a directory handle, for names that come from outside.
base::Status WriteAtomicIn(const Dir& dir, std::string_view name, std::string_view content,
                           mode_t mode, const WriteOptions& options = {});

// Makes path and its missing parents with mode (less the umask); each new
// directory takes its parent's owner under the root rule. Succeeds when
// anything already stands at path.
base::Status MkdirAllOwned(const std::string& path, mode_t mode);
// Run as root, gives path the owner and group of dir unless both are 0.
base::Status MatchDirOwner(const std::string& path, const std::string& dir);

// The whole file, unconfined and uncapped. The status of the open file,
// taken after the read, goes to *after when given.
base::Result<std::string> ReadFile(const std::string& path, struct stat* after = nullptr);
// A small file that has no size of its own, such as those of /proc and /sys:
// none when it cannot be read or holds more than cap bytes.
std::optional<std::string> ReadSmall(const std::string& path, size_t cap);
// name must be local to dir ("%s is not inside %s" otherwise); read with ReadIn.
base::Result<std::string> ReadInside(const std::string& dir, std::string_view name,
                                     int64_t cap);
// A regular file beneath dir, the same file from examination to reading, at
// most cap bytes ("<name>: larger than the size read (<cap> bytes)"). The
// status of the file read goes to *opened when given.
base::Result<std::string> ReadIn(const Dir& dir, std::string_view name, int64_t cap,
                                 struct stat* opened = nullptr);

// A regular file beneath dirfd, opened read-only through components one at a
// time, no link followed at any level, and the same file (device and inode)
// from inspection to opening: "no file named" without components. Messages name the path as shown joined with
// the components: "<c> is not a name" (empty, ".", "..", or holding a slash
// or a backslash), "<path> is a link", "<path> is not a directory" (before the last),
// "<path> is not a regular file" (kErrNotRegular), "<path> changed while it
// was opened"; a missing one is PathError's (kErrNotExist). The status of the
// open file goes to *opened when given; the caller closes the descriptor.
base::Result<int> OpenRegularIn(int dirfd, std::string_view shown, const std::vector<std::string>& components,
                                struct stat* opened = nullptr);

// Lexical cleaning of a slash-separated path, as Go's path.Clean: doubled
// slashes, "." and resolvable ".." removed, no trailing slash; "" is ".".
std::string Clean(std::string_view p);

// True when name, cleaned of "." and "..", stays below its directory.
bool IsLocal(std::string_view name);

}  // namespace orvanel::fsutil
