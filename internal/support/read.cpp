#include "internal/support/read.h"

#include <fmt/format.h>

#include "internal/fsutil/fsutil.h"

namespace orvanel::support {

namespace {

// The path relative to root, or "" when one cannot be had (different
// anchoring): lexical, as both are cleaned first.
std::string relative(std::string_view root, std::string_view path) {
  std::string r = fsutil::Clean(root), p = fsutil::Clean(path);
  if ((r.front() == '/') != (p.front() == '/')) return "";
  if (r == p) return ".";
  if (r == "/") return p.substr(1);
  if (r == ".") return p;
  if (p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  // Outside: the climb is what matters to the caller, so any ".." form does.
  return "../" + p;
}

}  // namespace

bool within(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  std::string rel = relative(root, path);
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../") && rel.front() != '/';
}

base::Result<std::string> readPart(const std::string& root, const std::string& path) {
  std::string base, name;
  if (within(root, path)) {
    base = fsutil::Clean(root);
    name = relative(root, path);
  } else {
    std::string clean = fsutil::Clean(path);
    size_t slash = clean.rfind('/');
    base = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
    name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  }
  auto dir = fsutil::OpenDir(base);
  if (!dir) return base::Fail(std::move(dir).error());
  auto data = fsutil::ReadIn(*dir, name, kPartMax);
  if (data) return data;
  if (base::Is(data.error(), fsutil::kErrNotRegular)) return base::Fail(fsutil::kErrNotRegular, "not a regular file");
  if (base::Is(data.error(), fsutil::kErrTooLarge)) {
    return base::Failf(fsutil::kErrTooLarge, "larger than {} MiB", kPartMaxMiB);
  }
  return data;
}

}  // namespace orvanel::support
