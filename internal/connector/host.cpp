/*
 * Decides whether a host falls under a connector's patterns by splitting both at the dots and
 * comparing label by label. isHostPattern checks the form of a pattern; hostAllowed normalizes a
 * host and tries the patterns through matchHost until one fits.
 */
#include "internal/connector/host.h"

#include <cctype>

#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

std::vector<std::string_view> labels(std::string_view s) { return egress::SplitBy(s, '.'); }

bool isLabel(std::string_view l) {
  // The star stands only as a whole label: "a*" fails the character test below.
  if (l == "*") return true;
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l) {
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool isHostPattern(std::string_view s) {
  auto ls = labels(s);
  if (ls.size() < 2) return false;
  for (auto l : ls) {
    if (!isLabel(l)) return false;
  }
  return true;
}

bool matchHost(std::string_view host, std::string_view pattern) {
  auto h = labels(host), p = labels(pattern);
  // A star covers exactly one label, so "*.example.com" takes neither "example.com" nor
  // "a.b.example.com".
  if (h.size() != p.size()) return false;
  for (size_t i = 0; i < h.size(); i++) {
    if (p[i] != "*" && p[i] != h[i]) return false;
  }
  return true;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& patterns) {
  // Only the host is normalized here, so patterns must already be lower-case, as isHostPattern
  // requires. An empty list allows nothing.
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string h = egress::AsciiLower(host);
  for (const auto& p : patterns) {
    if (matchHost(h, p)) return true;
  }
  return false;
}

base::Result<std::string> urlHost(std::string_view url) {
  auto u = ORV_TRY(egress::ParseURL(url));
  return egress::AsciiLower(u.host);
}

bool IsAddressHost(std::string_view pattern) {
  std::vector<std::string_view> ls;
  if (pattern.starts_with("*.")) {
    ls.push_back("*");
    pattern.remove_prefix(2);
  }
  for (auto l : labels(pattern)) ls.push_back(l);
  // "10.*.0.1" passes; "10.0.1" fails on the count.
  if (ls.size() != 4) return false;
  for (auto l : ls) {
    if (l == "*") continue;
    if (l.empty()) return false;
    for (char c : l) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  return true;
}

}  // namespace orvanel::connector
