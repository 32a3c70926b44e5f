/*
 * Reads the running program through its /proc link and puts files in place durably. CopySelf hands
 * that link to CopyFile, which fills a ".part" file and passes it to CommitPart. There the order
 * carries the guarantee: the data is flushed, then renamed onto dest, then the folder is flushed,
 * so dest never names bytes that are not yet on disk. Errors are worded by PathError as "op path:
 * reason".
 */
#include "internal/proc/self.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace orvanel::proc {
namespace {

constexpr const char* kSelf = "/proc/self/exe";

using Fd = base::UniqueFd;

base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

base::Status SyncDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name such as "orvanel" has an empty parent, and the folder to flush is then the
  // current one.
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0 || ::fsync(d.fd) != 0) return base::Fail(PathError("fsync", dir, errno));
  return base::kOk;
}

}  // namespace

std::string SelfName() {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink(kSelf, ec).string();
  return name.empty() ? kSelf : name;
}

base::Result<std::string> Executable() {
  std::error_code ec;
  std::string name = std::filesystem::read_symlink(kSelf, ec).string();
  if (ec) return base::Fail(PathError("readlink", kSelf, ec.value()));
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

base::Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  // write may take fewer bytes than asked, so p and n move past what was taken and the next call
  // resumes there. With n at 0 nothing is written and the result is success.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::Fail(PathError("write", path, errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::kOk;
}

base::Status CommitPart(int fd, const std::string& part, const std::string& dest) {
  if (::fsync(fd) != 0) return base::Fail(PathError("fsync", part, errno));
  if (::rename(part.c_str(), dest.c_str()) != 0) return base::Fail(PathError("rename", part, errno));
  return SyncDir(dest);
}

// The kernel copies (no pass through this process's memory).
base::Status CopyFile(const std::string& src, const std::string& dest, mode_t mode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return base::Fail(PathError("open", src, errno));
  std::string part = dest + ".part";
  ::unlink(part.c_str());
  Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.fd < 0) return base::Fail(PathError("open", part, errno));
  // The error passed in is built before the lambda runs, so the unlink cannot overwrite the errno
  // it reports.
  auto fail = [&](base::Error e) {
    ::unlink(part.c_str());
    return base::Fail(std::move(e));
  };
  // The umask cuts the mode given to open: with 077, 0755 becomes 0700. fchmod sets the exact
  // mode.
  if (::fchmod(out.fd, mode) != 0) return fail(PathError("chmod", part, errno));
  for (;;) {
    // Null offsets make both descriptors' own positions advance, so each round, and the read and
    // write fallback too, goes on where the last copy stopped. A result of 0 is the end of src.
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, size_t{1} << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No kernel copy between these two: read and write.
      char buf[1 << 16];
      ssize_t r;
      while ((r = ::read(in.fd, buf, sizeof buf)) != 0) {
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(PathError("read", src, errno));
        if (auto w = WriteAll(out.fd, buf, static_cast<size_t>(r), part); !w) return fail(w.error());
      }
      break;
    }
    if (n < 0) return fail(PathError("copy", part, errno));
    if (n == 0) break;
  }
  if (auto c = CommitPart(out.fd, part, dest); !c) return fail(c.error());
  return base::kOk;
}

base::Result<bool> CopySelf(const std::string& dest, std::string* name) {
  *name = SelfName();
  // stat follows /proc/self/exe to the running program's inode, also once
  // its name is gone.
  struct stat self, at;
  // Device and inode are compared, not paths, so a hard link or symlink to the running file also
  // counts as the same. When either stat fails, as for a dest that does not exist yet, the copy
  // goes ahead.
  if (::stat(kSelf, &self) == 0 && ::stat(dest.c_str(), &at) == 0 && self.st_dev == at.st_dev &&
      self.st_ino == at.st_ino) {
    return false;
  }
  ORV_CHECK(CopyFile(kSelf, dest, 0755));
  return true;
}

}  // namespace orvanel::proc
