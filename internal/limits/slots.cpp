#include "internal/limits/slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace orvanel::limits {

namespace {

base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Under root the folder and its files take their parent's owner, so the
// engine's service account can still lock slots that root made.
void chownLike(const std::string& path, const std::string& like) {
  struct stat st {};
  if (::stat(like.c_str(), &st) != 0) return;
  while (::chown(path.c_str(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
  }
}

}  // namespace

base::Result<std::function<void()>> FileSlots::Acquire(const base::Context& ctx,
                                                       const std::function<void()>& notice) const {
  if (N <= 0) return std::function<void()>([] {});
  std::error_code ec;
  std::filesystem::create_directories(Dir, ec);
  if (ec) return base::Failf("mkdir {}: {}", Dir, ec.message());
  ::chmod(Dir.c_str(), 0770);
  bool root = ::geteuid() == 0;
  if (root) chownLike(Dir, std::filesystem::path(Dir).parent_path().string());
  auto deadline = std::chrono::steady_clock::now() + Wait;
  auto poll = Poll.count() > 0 ? Poll : std::chrono::milliseconds(250);
  bool noticed = false;
  for (;;) {
    for (int i = 0; i < N; ++i) {
      std::string path = (std::filesystem::path(Dir) / fmt::format("slot-{}.lock", i)).string();
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
      if (fd < 0) return base::Fail(errnoError("open", path, errno));
      if (root) {
        struct stat st {};
        if (::stat(Dir.c_str(), &st) == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return std::function<void()>([fd] {
          ::flock(fd, LOCK_UN);
          ::close(fd);
        });
      }
      int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK) return base::Fail(errnoError("lock", path, err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      auto d = std::make_shared<SlotsBusyError>();
      d->N = N;
      d->Wait = Wait;
      base::Error e(kErrSlotsBusy,
                    fmt::format("all {} command-line search slots stayed busy for {}; try again when a search ends", N,
                                base::FormatDuration(Wait)));
      e.Attach(std::move(d));
      return base::Fail(std::move(e));
    }
    if (!noticed) {
      noticed = true;
      if (notice) notice();
    }
    if (!ctx.SleepFor(std::chrono::duration_cast<base::Clock::duration>(poll))) return base::Fail(ctx.Err());
  }
}

}  // namespace orvanel::limits
