// libFuzzer target: any bytes as the parameters of a fleet query
// ("q=...&status=...&sort=..."), parsed, then matched against and sorting a
// fixed fleet of 200 rows. Nothing may crash, trip a sanitizer or take more
// than a moment; a parse fails only with one of the language's sentences;
// -w selects exactly the rows w does not; and the sort is a strict weak
// order (the selected rows sort as the whole fleet, reversed, sorts by the
// same key, less the rows not selected).
// (Built from the query's sources alone: the rest of the package reaches
// the state store and the agents CA.)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/deploy/fleet_query.h"

namespace {

using namespace orvanel::deploy;
namespace base = orvanel::base;

const absl::Time kNow = absl::FromUnixSeconds(1'800'000'000);

std::vector<fleetRow> Fleet() {
  static const char* kStatus[] = {"error", "silent", "degraded", "stopped", "new", "ok", "revoked", "decommissioned"};
  static const char* kOS[] = {"linux", "windows", "darwin", ""};
  static const char* kVersion[] = {"1.4.9", "1.5.0-rc.1", "1.5.0", "", "1.4", "1.40.0", "x.y", "1.02.3", "1.2.3"};
  std::vector<fleetRow> rows;
  for (int i = 0; i < 200; ++i) {
    fleetRow r;
    r.ID = fmt::format("{:016x}", i * 7919);
    r.Name = fmt::format("{}-{:03}", i % 3 == 0 ? "web" : i % 3 == 1 ? "DB" : "h\xc3\xa9te/x", i % 17);
    r.Host = r.Name + ".example.com";
    r.Status = kStatus[i % 8];
    r.statusRank = statusRank(r.Status);
    r.OS = kOS[i % 4];
    r.OSVersion = i % 5 == 0 ? "22.04" : "";
    r.Version = kVersion[i % 9];
    r.Addresses = {fmt::format("10.{}.{}.1", i % 4, i % 13)};
    if (i % 6) r.Groups = {i % 2 ? "web" : "db"};
    if (i % 7 == 0) r.Groups.push_back("all");
    if (i % 3) r.Tags = {"prod", i % 2 ? "a" : "B"};
    if (i % 4) r.LastSeen = kNow - absl::Minutes(i * 37);
    r.EventsSent = (i * 31) % 50;
    r.EPS = i % 11 == 0 ? -1 : (i % 5) * 1.5;
    r.CPU = (i % 9) * 0.5;
    r.Enrolled = kNow - absl::Hours(i % 20);
    if (i % 10 == 0) {
      r.Proxy = i % 20 ? "manual (group), through http://p" : "auto, direct";
      r.proxyVia = i % 20 ? "http://p" : "";
      r.ProxyFallback = i % 30 == 0;
    }
    r.caps = {"actions"};
    rows.push_back(std::move(r));
  }
  return rows;
}

bool Known(const std::string& m) {
  static const std::string kTerm =
      ": is not a term; the terms are name:, host:, os:, version:, group:, tag:, status:, addr:, id:, cap:, proxy: and "
      "seen:";
  if (m == "the search is at most 1000 characters" || m == "seen: takes a duration as 30m, 2h or 7d" ||
      m == "seen: takes <DURATION (seen within) or >DURATION (not seen for), as seen:<1h or seen:>7d" ||
      m == "sort is name, host, os, version, status, last_seen, events, eps, cpu, memory, enrolled or group") {
    return true;
  }
  if (m.starts_with("proxy is fallback, proxied, direct, not ")) return true;
  if (m.size() >= kTerm.size() && m.ends_with(kTerm)) return true;
  return (m.starts_with("name:") || m.starts_with("host:")) && m.ends_with(" is not a glob");
}

// The ids of the whole fleet sorted by a key and direction, from the fleet
// reversed: made once per key, so an input pays for one sort, its own.
const std::vector<std::string>& SortedFleet(const fleetQuery& q, const std::vector<fleetRow>& rows) {
  static std::map<std::pair<std::string, bool>, std::vector<std::string>> done;
  auto [it, fresh] = done.try_emplace({q.sort, q.desc});
  if (fresh) {
    std::vector<fleetRow> all(rows.rbegin(), rows.rend());
    q.sortRows(all);
    for (const auto& r : all) it->second.push_back(r.ID);
  }
  return it->second;
}

bool Lists(const fleetQuery& q) {
  return !q.statuses.empty() || !q.systems.empty() || !q.versions.empty() || !q.groups.empty() || !q.tags.empty() ||
         !q.proxies.empty();
}

std::vector<bool> Picks(const fleetQuery& q, const std::vector<fleetRow>& rows) {
  std::vector<bool> out;
  for (const auto& r : rows) out.push_back(q.match(r, kNow));
  return out;
}

base::Result<fleetQuery> ParseWith(const std::map<std::string, std::string>& params) {
  return parseFleetQuery([&](std::string_view k) {
    auto it = params.find(std::string(k));
    return it == params.end() ? std::string() : it->second;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<fleetRow> rows = Fleet();
  auto start = std::chrono::steady_clock::now();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> params;
  for (size_t at = 0; at <= text.size();) {
    size_t amp = text.find('&', at);
    std::string_view pair = text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos) params.emplace(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    at = amp + 1;
  }
  auto q = ParseWith(params);
  if (!q) {
    if (!Known(q.error().message())) std::abort();
    return 0;
  }
  std::vector<bool> picked = Picks(*q, rows);
  std::vector<fleetRow> selected;
  selected.reserve(std::count(picked.begin(), picked.end(), true));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (picked[i]) selected.push_back(rows[i]);
  }
  const size_t count = selected.size();
  q->sortRows(selected);
  if (selected.size() != count) std::abort();
  // A strict weak order sorts any subset, in any order, as the whole less
  // what was left out (ties fall to name and id, which no two rows share).
  size_t at = 0;
  for (const auto& id : SortedFleet(*q, rows)) {
    if (at < selected.size() && selected[at].ID == id) ++at;
  }
  if (at != selected.size()) std::abort();
  // One word w: -w picks exactly the rows w does not.
  const std::string& w = q->q;
  if (q->terms.size() == 1 && !w.empty() && w[0] != '-') {
    auto plain = ParseWith({{"q", w}});
    auto negated = ParseWith({{"q", "-" + w}});
    if (plain && negated && negated->terms.size() == 1) {
      // Without list parameters the input's own query is w's, picked above.
      auto yes = Lists(*q) ? Picks(*plain, rows) : picked;
      auto no = Picks(*negated, rows);
      for (size_t i = 0; i < rows.size(); ++i) {
        if (yes[i] == no[i]) std::abort();
      }
    }
  }
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) std::abort();
  return 0;
}
