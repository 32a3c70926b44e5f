#include "internal/release/server.h"

#include <cstdlib>

#include "internal/base/text.h"

namespace orvanel::release {

std::string Server() {
  const char* v = std::getenv("ORVANEL_RELEASE_SERVER");
  std::string s(base::TrimASCIISpace(v ? v : ""));
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return std::string(kMakerReleases);
  return s;
}

}  // namespace orvanel::release
