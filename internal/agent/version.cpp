#include "internal/agent/version.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/egress/urls/urls.h"

namespace orvanel::agent {
namespace {

const RE2& VersionRE() {
  static const RE2 re{std::string(versionPattern)};
  return re;
}

// Decimal digits only; the cores of readable versions are always so.
std::optional<uint64_t> Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = n * 10 + uint64_t(c - '0');
    if (next / 10 != n) return UINT64_MAX;  // beyond 64 bits: larger than any that fits
    n = next;
  }
  return n;
}

std::pair<std::string_view, std::string_view> CoreAndPre(std::string_view v) {
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return {v, {}};
  return {v.substr(0, dash), v.substr(dash + 1)};
}

}  // namespace

bool VersionReads(std::string_view v) { return RE2::FullMatch(v, VersionRE()); }

bool Older(std::string_view a, std::string_view b) {
  if (!VersionReads(b)) return false;
  if (!VersionReads(a)) return true;
  auto [core_a, pre_a] = CoreAndPre(a);
  auto [core_b, pre_b] = CoreAndPre(b);
  auto na = egress::SplitBy(core_a, '.'), nb = egress::SplitBy(core_b, '.');
  for (size_t i = 0; i < 3; ++i) {
    uint64_t x = *Number(na[i]), y = *Number(nb[i]);
    if (x != y) return x < y;
  }
  if (pre_a.empty() || pre_a == pre_b) return false;
  if (pre_b.empty()) return true;
  auto ia = egress::SplitBy(pre_a, '.'), ib = egress::SplitBy(pre_b, '.');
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
