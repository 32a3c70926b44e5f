#include "internal/auth/records/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/fsutil/fsutil.h"

namespace orvanel::auth {

namespace {

std::string Parent(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

std::string AuditPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "audit" / "audit.jsonl").string();
}

std::unique_ptr<Audit> NewAudit(const std::string& dataDir) {
  auto audit = std::make_unique<Audit>(AuditPath(dataDir));
  const std::string legacy = (std::filesystem::path(dataDir) / "audit.jsonl").string();
  struct stat st;
  if (::stat(legacy.c_str(), &st) == 0 && ::stat(audit->Path().c_str(), &st) != 0 &&
      errno == ENOENT && fsutil::MkdirAllOwned(Parent(audit->Path()), 0750)) {
    ::rename(legacy.c_str(), audit->Path().c_str());  // a failure leaves it where it is
  }
  return audit;
}

void Audit::fail(const base::Error& err) {
  if (OnError) OnError(err);
}

Audit::~Audit() { closeLocked(); }

void Audit::closeLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The path still names the file held open, or it is opened again (made with
// its folder when gone). A write needs no close to be kept: each record is
// one write(2) to the file, as when it was opened per record.
bool Audit::openLocked() {
  struct stat st;
  if (fd_ >= 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
  closeLocked();
  if (auto made = fsutil::MkdirAllOwned(Parent(path_), 0750); !made) {
    fail(made.error());
    return false;
  }
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    fail(fsutil::PathError("open", path_, errno));
    return false;
  }
  if (::fstat(fd, &st) != 0) {
    fail(fsutil::PathError("stat", path_, errno));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

void Audit::Log(AuditEvent event) {
  if (path_.empty()) return;
  if (base::IsZeroTime(event.Time)) event.Time = Now();
  // absl::Time is an instant; the encoder writes it in UTC.
  json::EncodeOptions opts;
  opts.escape_html = true;
  auto line = json::Marshal(event, opts);
  if (!line) {
    fail(line.error());
    return;
  }
  line->push_back('\n');

  std::lock_guard lock(mu_);
  if (!openLocked()) return;
  ssize_t n = ::write(fd_, line->data(), line->size());
  if (n < 0) {
    fail(fsutil::PathError("write", path_, errno));
    closeLocked();  // the next record opens it again
  } else if (static_cast<size_t>(n) != line->size()) {
    fail(fsutil::PathError("write", path_, EIO));
    closeLocked();
  }
}

}  // namespace orvanel::auth
