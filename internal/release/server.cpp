/*
 * Picks the release service's address and puts version strings in order. Less parses both sides
 * into three numbers and a suffix, so odd input still gets a place instead of an error.
 */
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

std::string_view MakerHost() {
  std::string_view s = kMakerSite;
  s.remove_prefix(s.find("://") + 3);
  return s;
}

namespace {

struct parsed {
  long long n[3] = {0, 0, 0};
  std::string_view suffix;
  bool has_suffix = false;
};

long long leadingNumber(std::string_view part) {
  long long x = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    // Digits are dropped from 2^58 on: below that, x * 10 + 9 stays under 2.9e18 and cannot
    // overflow.
    if (x < (1LL << 58)) x = x * 10 + (c - '0');
  }
  return x;
}

parsed parse(std::string_view v) {
  parsed out;
  if (v.starts_with('v')) v.remove_prefix(1);
  // The suffix is cut off before the dots are split, so dots in "+build.5" are not taken for
  // number parts.
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
    out.suffix = v.substr(cut + 1);
    out.has_suffix = true;
    v = v.substr(0, cut);
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out.n[i] = leadingNumber(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

bool Less(std::string_view a, std::string_view b) {
  parsed x = parse(a), y = parse(b);
  for (int i = 0; i < 3; ++i) {
    if (x.n[i] != y.n[i]) return x.n[i] < y.n[i];
  }
  // With equal numbers, 1.2.3 is not less than 1.2.3-rc1.
  if (x.suffix == y.suffix || x.suffix.empty()) return false;
  if (y.suffix.empty()) return true;
  return x.suffix < y.suffix;
}

}  // namespace orvanel::release
