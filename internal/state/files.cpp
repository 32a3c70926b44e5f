#include "internal/state/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <span>

#include "internal/fsutil/fsutil.h"

namespace orvanel::state {

namespace {

constexpr int kReadAttempts = 4;
constexpr int64_t kReadOnlyCap = 64 << 20;
constexpr mode_t kFolderMode = 0750;
// Held around every change so that a conditional write's compare and rename
// are one step for every writer of the directory, in this process or another.
constexpr const char* kLockFile = ".state.lock";
constexpr off_t kLockSlots = 1 << 16;

constexpr std::string_view kSkippedFolders[] = {"audit", "config.git", "vector", "acme", "jobs"};
constexpr std::string_view kSkippedFiles[] = {"config-git-status.json", "install-summary.json"};

int64_t MtimeNanos(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// A modification time now, but later than the replaced version's, so that
// each version differs even within one clock tick.
timespec NextMtime(const struct stat* replaced) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t mtime = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  if (replaced) mtime = std::max(mtime, MtimeNanos(*replaced) + 1);
  return timespec{static_cast<time_t>(mtime / 1000000000), static_cast<long>(mtime % 1000000000)};
}

// Modification time, size and inode. Every write sets a modification time
// above the one it replaces, and each rename brings a new inode, so no two
// writes of one name give the same version, even within one clock tick.
std::string VersionOf(const struct stat& st) {
  return fmt::format("{}:{}:{}", MtimeNanos(st), st.st_size, st.st_ino);
}

bool SameVersion(const struct stat& a, const struct stat& b) {
  return MtimeNanos(a) == MtimeNanos(b) && a.st_size == b.st_size && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

base::Error Wrapped(const base::Kind& kind, std::string_view name) {
  return base::Error(kind).Wrapped(name);
}

// An open-file-description lock on one slot of the lock file, chosen by the
// document's name. Such locks conflict between threads as well as processes.
class NameLock {
 public:
  ~NameLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

  static base::Result<NameLock> Take(const std::string& dir, std::string_view name) {
    std::string path = dir + "/" + kLockFile;
    NameLock lock;
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (lock.fd_ < 0 && errno == ENOENT) {
      // The data directory went away since the store was opened: writes make
      // their folders as they need them.
      ORV_CHECK(fsutil::MkdirAllOwned(dir, kFolderMode));
      lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (lock.fd_ >= 0) {
      // Made just now: a root command must leave it usable by the directory's owner.
      ORV_CHECK(fsutil::MatchDirOwner(path, dir));
    } else if (errno == EEXIST) {
      lock.fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (lock.fd_ < 0) return base::Fail(fsutil::PathError("open", path, errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(Fnv1a(name) % kLockSlots);
    fl.l_len = 1;
    while (::fcntl(lock.fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return base::Fail(fsutil::PathError("lock", path, errno));
    }
    return lock;
  }

  NameLock(NameLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  NameLock& operator=(NameLock&&) = delete;

 private:
  NameLock() = default;
  int fd_ = -1;
};

struct Walk {
  std::string_view prefix;
  std::vector<std::string> names;
};

bool Contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Walks the folder open at fd (taken over: closed on return), whose path
// relative to the data directory is rel ("" for the data directory). Links
// to folders are not followed.
base::Status WalkFolder(int fd, const std::string& rel, Walk& walk) {
  const fsutil::Dir owned(fd, rel);  // closes fd
  std::vector<std::string> folders;
  // Entries are read a small batch at a time: the kernel holds the folder's
  // lock for each batch, and a write in the folder (a new file, a rename)
  // waits for it, so a batch of 4 KiB (about a hundred names) keeps a writer
  // from waiting on a large listing for long; the few more calls cost little.
  alignas(struct dirent64) char buf[4096];
  int read_err = 0;
  for (;;) {
    ssize_t got = ::getdents64(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      read_err = errno;
      break;
    }
    if (got == 0) break;
    for (ssize_t off = 0; off < got;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      std::string_view name = e->d_name;
      if (name.empty() || name.front() == '.') continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string path = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (type == DT_DIR) {
        if (rel.empty() && Contains(kSkippedFolders, name)) continue;
        // Only folders that can hold a name with the prefix.
        std::string as_prefix = path + "/";
        if (!walk.prefix.starts_with(as_prefix) && !as_prefix.starts_with(walk.prefix)) continue;
        folders.push_back(std::move(path));
      } else if (type == DT_REG) {
        if (rel.empty() && Contains(kSkippedFiles, name)) continue;
        if (!path.starts_with(walk.prefix) || !ValidName(path)) continue;
        walk.names.push_back(std::move(path));
      }
    }
  }
  for (const std::string& sub_rel : folders) {
    std::string_view leaf = std::string_view(sub_rel).substr(rel.empty() ? 0 : rel.size() + 1);
    int sub = ::openat(fd, std::string(leaf).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) continue;  // gone or replaced
      return base::Fail(fsutil::PathError("open", sub_rel, errno));
    }
    ORV_CHECK(WalkFolder(sub, sub_rel, walk));
  }
  if (read_err != 0) return base::Fail(fsutil::PathError("readdir", rel.empty() ? "." : rel, read_err));
  return base::kOk;
}

// Makes rel's folders beneath dir one level at a time (mkdirat, never
// through a link); each new one takes its parent's owner, as MkdirAllOwned does.
base::Status MkdirsIn(const fsutil::Dir& dir, std::string_view rel) {
  int cur = ::dup(dir.fd());
  if (cur < 0) return base::Fail(fsutil::PathError("open", dir.path(), errno));
  std::string done;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string seg(rel.substr(start, slash - start));
    start = slash + 1;
    done += (done.empty() ? "" : "/") + seg;
    if (::mkdirat(cur, seg.c_str(), kFolderMode) == 0) {
      struct stat parent;
      if (::geteuid() == 0 && ::fstat(cur, &parent) == 0 && (parent.st_uid != 0 || parent.st_gid != 0)) {
        (void)::fchownat(cur, seg.c_str(), parent.st_uid, parent.st_gid, AT_SYMLINK_NOFOLLOW);
      }
    } else if (errno != EEXIST) {
      int err = errno;
      ::close(cur);
      return base::Fail(fsutil::PathError("mkdir", dir.path() + "/" + done, err));
    }
    int next = ::openat(cur, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(cur);
    if (next < 0) return base::Fail(fsutil::PathError("open", dir.path() + "/" + done, err));
    cur = next;
  }
  ::close(cur);
  return base::kOk;
}

// Root in a data directory that another account owns: that account can turn
// any folder of it into a link, so nothing is resolved by path.
bool RootInOthersTree(const std::string& dir) {
  if (::geteuid() != 0) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return true;
  return st.st_uid != 0 || st.st_gid != 0;
}

}  // namespace

Files::Files(std::string dir, bool read_only)
    : dir_(std::move(dir)), read_only_(read_only), confined_(read_only || RootInOthersTree(dir_)) {}

std::string Files::PathOf(std::string_view name) const {
  return dir_ + "/" + std::string(name);
}

base::Status Files::Close() { return base::kOk; }

base::Result<std::string> Files::Stat(std::string_view name) {
  ORV_CHECK(ValidName(name));
  auto st = StatFile(name);
  if (!st) return base::Fail(std::move(st).error());
  if (!*st) return std::string();
  return VersionOf(**st);
}

base::Result<std::optional<struct stat>> Files::StatFile(std::string_view name) const {
  struct stat st;
  if (!confined_) {
    std::string path = PathOf(name);
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return base::Fail(fsutil::PathError("stat", path, errno));
    }
    return st;
  }
  auto dir = fsutil::OpenDir(dir_);
  if (!dir) {
    if (Is(dir.error(), fsutil::kErrNotExist)) return std::nullopt;
    return base::Fail(std::move(dir).error());
  }
  auto got = fsutil::LstatIn(*dir, name);
  if (!got) {
    if (Is(got.error(), fsutil::kErrNotExist)) return std::nullopt;
    return base::Fail(std::move(got).error());
  }
  return *got;
}

base::Result<Document> Files::Read(std::string_view name) {
  ORV_CHECK(ValidName(name));
  if (confined_) {
    auto dir = fsutil::OpenDir(dir_);
    if (!dir) {
      if (Is(dir.error(), fsutil::kErrNotExist)) return base::Fail(kErrNoSuchDocument);
      return base::Fail(std::move(dir).error());
    }
    struct stat st;
    auto data = fsutil::ReadIn(*dir, name, kReadOnlyCap, &st);
    if (!data) {
      if (Is(data.error(), fsutil::kErrNotExist)) return base::Fail(kErrNoSuchDocument);
      return base::Fail(std::move(data).error());
    }
    return Document{std::move(*data), VersionOf(st)};
  }
  std::string path = PathOf(name);
  for (int attempt = 1;; ++attempt) {
    struct stat before;
    if (::stat(path.c_str(), &before) != 0) {
      if (errno == ENOENT) return base::Fail(kErrNoSuchDocument);
      return base::Fail(fsutil::PathError("stat", path, errno));
    }
    struct stat after;
    auto data = fsutil::ReadFile(path, &after);
    if (!data) {
      if (Is(data.error(), fsutil::kErrNotExist)) return base::Fail(kErrNoSuchDocument);
      return base::Fail(std::move(data).error());
    }
    // A writer replaced the file between the status and the open, or changed
    // it in place while it was read: read again, up to four times.
    if (SameVersion(before, after) || attempt == kReadAttempts) {
      return Document{std::move(*data), VersionOf(before)};
    }
  }
}

base::Result<std::string> Files::Write(std::string_view name, std::string_view data,
                                       std::string_view expected) {
  ORV_CHECK(ValidName(name));
  if (read_only_) return base::Fail(Wrapped(kErrReadOnly, name));
  auto lock = NameLock::Take(dir_, name);
  if (!lock) return base::Fail(std::move(lock).error());
  auto current = StatFile(name);
  if (!current) return base::Fail(std::move(current).error());
  if (expected != kAnyVersion) {
    std::string version = *current ? VersionOf(**current) : std::string();
    if (version != expected) return base::Fail(Wrapped(kErrDocumentChanged, name));
  }
  std::string path = PathOf(name);
  std::optional<fsutil::Dir> confined;
  if (confined_) {
    auto dir = fsutil::OpenDir(dir_);
    if (!dir && Is(dir.error(), fsutil::kErrNotExist)) {
      ORV_CHECK(fsutil::MkdirAllOwned(dir_, kFolderMode));
      dir = fsutil::OpenDir(dir_);
    }
    if (!dir) return base::Fail(std::move(dir).error());
    confined.emplace(std::move(*dir));
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      ORV_CHECK(MkdirsIn(*confined, name.substr(0, slash)));
    }
  } else {
    size_t slash = path.rfind('/');
    ORV_CHECK(fsutil::MkdirAllOwned(path.substr(0, slash), kFolderMode));
  }

  fsutil::WriteOptions options;
  options.mtime = NextMtime(*current ? &**current : nullptr);
  if (confined) {
    ORV_CHECK(fsutil::WriteAtomicIn(*confined, name, data, FileMode(name), options));
  } else {
    ORV_CHECK(fsutil::WriteAtomic(path, data, FileMode(name), options));
  }

  auto written = StatFile(name);
  if (!written) return base::Fail(std::move(written).error());
  if (!*written) return base::Fail(fsutil::PathError("stat", path, ENOENT));
  return VersionOf(**written);
}

base::Result<std::string> Files::Append(std::string_view name, std::string_view data, std::string* previous) {
  ORV_CHECK(ValidName(name));
  if (read_only_) return base::Fail(Wrapped(kErrReadOnly, name));
  if (confined_) return Store::Append(name, data, previous);
  auto lock = NameLock::Take(dir_, name);
  if (!lock) return base::Fail(std::move(lock).error());
  std::string path = PathOf(name);
  std::string folder = path.substr(0, path.rfind('/'));
  ORV_CHECK(fsutil::MkdirAllOwned(folder, kFolderMode));
  bool made = true;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return base::Fail(fsutil::PathError("open", path, errno));
  const fsutil::Dir file(fd, path);  // closes fd
  auto fail = [&](std::string_view op, int err) { return base::Fail(fsutil::PathError(op, path, err)); };
  if (made) {
    if (::fchmod(fd, FileMode(name)) != 0) return fail("chmod", errno);
    ORV_CHECK(fsutil::MatchDirOwner(path, dir_));
  }
  struct stat before;
  if (::fstat(fd, &before) != 0) return fail("stat", errno);
  if (int err = fsutil::WriteFully(fd, data)) {
    // A torn end would join the next append's first line.
    (void)::ftruncate(fd, before.st_size);
    return fail("write", err);
  }
  struct timespec times[2] = {{0, UTIME_OMIT}, NextMtime(&before)};
  if (::futimens(fd, times) != 0) return fail("chtimes", errno);
  struct stat after;
  if (::fstat(fd, &after) != 0) return fail("stat", errno);
  // The flush after the lock, so that appends beside it add their bytes
  // meanwhile and flush alongside; but the append that made the file holds
  // the lock until its name is durable too, so that no later append is
  // acknowledged in a file a crash could lose. A failed flush leaves the
  // bytes in place, not known durable; the caller is told.
  if (made) {
    if (::fdatasync(fd) != 0) return fail("sync", errno);
    auto dir = fsutil::OpenDir(folder);
    if (!dir) return base::Fail(std::move(dir).error());
    if (::fsync(dir->fd()) != 0) return fail("sync", errno);
  } else {
    { auto release = std::move(*lock); }
    if (::fdatasync(fd) != 0) return fail("sync", errno);
  }
  if (previous) *previous = made ? std::string() : VersionOf(before);
  return VersionOf(after);
}

base::Status Files::Remove(std::string_view name) { return Remove(name, kAnyVersion); }

base::Status Files::Remove(std::string_view name, std::string_view expected) {
  ORV_CHECK(ValidName(name));
  if (read_only_) return base::Fail(Wrapped(kErrReadOnly, name));
  // The same per-name lock as Write: the compare and the unlink are one step.
  auto lock = NameLock::Take(dir_, name);
  if (!lock) return base::Fail(std::move(lock).error());
  if (expected != kAnyVersion) {
    auto current = StatFile(name);
    if (!current) return base::Fail(std::move(current).error());
    std::string version = *current ? VersionOf(**current) : std::string();
    if (version != expected) return base::Fail(Wrapped(kErrDocumentChanged, name));
    if (version.empty()) return base::kOk;
  }
  std::string path = PathOf(name);
  if (confined_) {
    auto dir = fsutil::OpenDir(dir_);
    if (!dir) return Is(dir.error(), fsutil::kErrNotExist) ? base::kOk : base::Fail(std::move(dir).error());
    auto parent = fsutil::ParentOf(*dir, name, "remove");
    if (!parent) return Is(parent.error(), fsutil::kErrNotExist) ? base::kOk : base::Fail(std::move(parent).error());
    if (::unlinkat(parent->dir.fd(), parent->base.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(fsutil::PathError("remove", path, errno));
    }
    return base::kOk;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(fsutil::PathError("remove", path, errno));
  }
  return base::kOk;
}

base::Result<std::vector<std::string>> Files::List(std::string_view prefix) {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return base::Fail(fsutil::PathError("open", dir_, errno));
  }
  Walk walk{prefix, {}};
  ORV_CHECK(WalkFolder(fd, "", walk));
  std::sort(walk.names.begin(), walk.names.end());
  return std::move(walk.names);
}

base::Result<std::unique_ptr<Files>> OpenFiles(const std::string& dir) {
  if (auto st = fsutil::MkdirAllOwned(dir, kFolderMode); !st) {
    return base::Wrap(std::move(st).error(), "creating the data directory");
  }
  RemoveStaleTemporaries(dir, std::chrono::minutes(10));
  return std::make_unique<Files>(dir, false);
}

namespace {

// ".tokens.json.123456789" (decimal) or ".tokens.json.0123456789abcdef" (hex).
// By hand: a regular expression costs seconds of compile time for this.
bool IsTemporaryName(std::string_view name) {
  // The suffix has no dot, so ".json." ends at the last one.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view head = name.substr(0, dot + 1), suffix = name.substr(dot + 1);
  // A dot, at least one character (never a line end), then ".json.".
  if (head.size() < 8 || head[0] != '.' || !head.ends_with(".json.") ||
      head.find_first_of("\n\r") != std::string_view::npos) {
    return false;
  }
  auto only = [&](std::string_view digits) {
    return !suffix.empty() && suffix.find_first_not_of(digits) == std::string_view::npos;
  };
  return only("0123456789") || (suffix.size() == 16 && only("0123456789abcdef"));
}

}  // namespace

size_t RemoveStaleTemporaries(const std::string& dir, std::chrono::seconds min_age) {
  namespace fs = std::filesystem;
  std::error_code ec;
  size_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
    if (!IsTemporaryName(it->path().filename().string())) continue;
    auto at = it->last_write_time(fe);
    if (fe || now - at < min_age) continue;
    if (fs::remove(it->path(), fe)) ++removed;
  }
  return removed;
}

std::unique_ptr<Files> OpenFilesReadOnly(const std::string& dir) {
  return std::make_unique<Files>(dir, true);
}

unsigned FileMode(std::string_view name) {
  static constexpr std::string_view kPrivate[] = {
      "users.json",  "tokens.json",     "sso.json",      "inputs.json",
      "agents.json", "agent-keys.json", "agent-ca.json", "logins.json"};
  if (Contains(kPrivate, name) || name.starts_with("sessions/")) return 0600;
  return 0640;
}

}  // namespace orvanel::state
