#include "internal/install/record.h"

#include <sys/stat.h>

namespace orvanel::install {

base::Result<bool> sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0) return base::Fail(fsutil::PathError("stat", a, errno));
  if (::stat(b.c_str(), &sb) != 0) return base::Fail(fsutil::PathError("stat", b, errno));
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace orvanel::install
