#include "internal/install/cluster_apply.h"

#include <chrono>
#include <thread>

#include "internal/install/paths.h"
#include "internal/install/sys.h"

namespace orvanel::install {

std::string ApplyLockFile(const std::string& root) {
  return Paths{root}.Etc() + "/.cluster-apply.lock";
}

base::Result<FileLock> lockApply(const std::string& root, Sys& sys) {
  if (sys.Rehearsal) return FileLock();
  const std::string path = ApplyLockFile(root);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (true) {
    auto lock = lockFile(path, "the lock is held");
    if (lock) return std::move(*lock);
    // Every failure is tried again, not only a busy lock: a directory made a
    // moment later lets the next try through.
    if (std::chrono::steady_clock::now() >= end) {
      return base::Wrapf(std::move(lock).error(), "another apply of the membership holds {}", path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace orvanel::install
