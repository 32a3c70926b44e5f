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

namespace {

struct parsed {
  long long n[3] = {0, 0, 0};
  std::string suffix;
};

parsed parse(std::string_view v) {
  parsed out;
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  size_t at = 0;
  for (int i = 0; i < 3 && at < v.size(); ++i) {
    long long x = 0;
    while (at < v.size() && v[at] >= '0' && v[at] <= '9') x = x * 10 + (v[at++] - '0');
    out.n[i] = x;
    if (i < 2 && at < v.size() && v[at] == '.') {
      ++at;
    } else {
      break;
    }
  }
  out.suffix = std::string(v.substr(at));
  return out;
}

}  // namespace

bool Less(std::string_view a, std::string_view b) {
  parsed x = parse(a), y = parse(b);
  for (int i = 0; i < 3; ++i) {
    if (x.n[i] != y.n[i]) return x.n[i] < y.n[i];
  }
  if (x.suffix.empty() != y.suffix.empty()) return y.suffix.empty();
  return x.suffix < y.suffix;
}

}  // namespace orvanel::release
