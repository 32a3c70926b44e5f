#include "internal/agent/version.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvanel::agent {
namespace {

const RE2& VersionRE() {
  static const RE2 re{std::string(versionPattern)};
  return re;
}

// Decimal digits only; beyond 64 bits counts as larger than any that fits.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = n * 10 + uint64_t(c - '0');
    if (next / 10 != n) return UINT64_MAX;
    n = next;
  }
  return n;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

bool VersionReads(std::string_view v) { return RE2::FullMatch(v, VersionRE()); }

bool Older(std::string_view a, std::string_view b) {
  if (!VersionReads(b)) return false;
  if (!VersionReads(a)) return true;
  size_t da = a.find('-'), db = b.find('-');
  std::string_view pre_a = da == std::string_view::npos ? "" : a.substr(da + 1);
  std::string_view pre_b = db == std::string_view::npos ? "" : b.substr(db + 1);
  auto na = Split(a.substr(0, da)), nb = Split(b.substr(0, db));
  for (size_t i = 0; i < 3; ++i) {
    uint64_t x = *Number(na[i]), y = *Number(nb[i]);
    if (x != y) return x < y;
  }
  if (pre_a.empty() || pre_a == pre_b) return false;
  if (pre_b.empty()) return true;
  auto ia = Split(pre_a), ib = Split(pre_b);
  for (size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    if (ia[i] == ib[i]) continue;
    auto x = Number(ia[i]), y = Number(ib[i]);
    if (x && y) return *x < *y;
    if (x) return true;
    if (y) return false;
    return ia[i] < ib[i];
  }
  return ia.size() < ib.size();
}

}  // namespace orvanel::agent
