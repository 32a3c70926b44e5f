/*
 * Gathers the outbound destinations that the built-in and supplied sources list, and serves them
 * as JSON. Sources are read in rank order, URLs are cut down to their origin, repeats are dropped,
 * and the rows are then grouped by feature. The HTTP handler adds allow-list state and runs the
 * policy judgement on threads, because the row collection itself judges nothing.
 */
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "internal/egress/api/api.h"
#include "internal/egress/allow.h"
#include "internal/release/server.h"
#include "internal/server/reply.h"

namespace orvanel::egress::api {

std::optional<std::pair<std::string, egress::URL>> originOf(std::string_view text) {
  auto u = egress::ParseURL(base::TrimSpace(text));
  if (!u || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  egress::URL origin;
  origin.scheme = u->scheme;
  origin.host = u->host;
  origin.port = u->port;
  return std::make_pair(origin.scheme + "://" + origin.HostPort(), origin);
}

std::string sshHost(std::string_view remote) {
  if (auto u = egress::ParseURL(remote); u && !u->host.empty()) return u->HostPort();
  auto at = remote.find('@');
  if (at == std::string_view::npos) return "";
  std::string_view rest = remote.substr(at + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

namespace {

// The sources this area knows itself: the release server and ACME.
std::vector<DestinationSource> builtIn(const Deps& d) {
  std::vector<DestinationSource> out;
  if (d.UpdateCheck != "off") {
    std::string server = d.ReleaseServer.empty() ? release::Server() : d.ReleaseServer;
    // The lambda holds its own copy of the address because it runs after this function has
    // returned.
    out.push_back({kRankUpgrade, [server]() -> base::Result<std::vector<Destination>> {
                     return std::vector<Destination>{
                         {"Upgrade", "update check and release fetch", "release", server, "", false, ""}};
                   }});
  }
  if (!d.ACMEDirectory.empty()) {
    std::string dir = d.ACMEDirectory;
    out.push_back({kRankACME, [dir]() -> base::Result<std::vector<Destination>> {
                     return std::vector<Destination>{{"ACME", "certificate authority", "acme", dir, "", false, ""}};
                   }});
  }
  return out;
}

}  // namespace

std::vector<egressDest> egressDestinations(const Deps& d) {
  egress::Manager& m = d.manager();
  std::vector<DestinationSource> sources = builtIn(d);
  sources.insert(sources.end(), d.Sources.begin(), d.Sources.end());
  // Rank decides which source wins a duplicate below, and the stable sort keeps sources of equal
  // rank in the order they were added.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const DestinationSource& a, const DestinationSource& b) { return a.Rank < b.Rank; });
  std::vector<egressDest> rows;
  std::set<std::string> seen;
  for (const auto& src : sources) {
    if (!src.List) continue;
    auto listed = src.List();
    if (!listed) continue;  // a store that cannot be read adds nothing
    for (const auto& dest : *listed) {
      egressDest row;
      row.Feature = dest.Feature;
      row.Name = dest.Name;
      row.Purpose = dest.Purpose;
      row.Internal = dest.Internal;
      row.Through = dest.Through;
      // A destination with only a host skips the duplicate check and gets no URL, route or last
      // result.
      if (dest.URL.empty()) {
        if (dest.Host.empty()) continue;
        row.Host = dest.Host;
        rows.push_back(std::move(row));
        continue;
      }
      auto origin = originOf(dest.URL);
      if (!origin) continue;
      // The NUL separators keep "ab" + "c" apart from "a" + "bc". Two URLs of one feature and name
      // that differ only in path share a key, and the first is kept.
      std::string key = dest.Feature + '\0' + dest.Name + '\0' + origin->first;
      if (!seen.insert(key).second) continue;
      row.URL = origin->first;
      row.Host = egress::HostKey(origin->second);
      row.Route = m.RouteOf(row.URL);
      row.Last = m.Last(row.Purpose, row.Host);
      // With no result recorded for the row's own purpose, one recorded under "test" for the same
      // host is shown.
      if (!row.Last) row.Last = m.Last("test", row.Host);
      rows.push_back(std::move(row));
    }
  }
  // Being stable, this keeps rank order within each feature.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const egressDest& a, const egressDest& b) { return a.Feature < b.Feature; });
  return rows;
}

namespace {

// Judges the rows ClickHouse does not reach itself, one thread each, all
// joined before it returns.
void judgeAll(egress::Manager& m, const base::Context& ctx, std::vector<egressDest*> rows) {
  std::vector<std::thread> tasks;
  tasks.reserve(rows.size());
  for (egressDest* row : rows) {
    // Each thread writes only its own row, so no lock is needed. The references to m and ctx hold
    // because the joins below come before the return.
    tasks.emplace_back([&m, &ctx, row] { row->Policy = m.Judge(ctx, row->Purpose, row->Host, row->Internal); });
  }
  for (auto& t : tasks) t.join();
}

}  // namespace

void handleEgressDestinations(const Deps& d, server::ResponseWriter& w, server::Request& r) {
  egress::Manager& m = d.manager();
  std::vector<egressDest> rows = egressDestinations(d);
  std::vector<egressDest*> judged;
  for (auto& row : rows) {
    row.Allowed = m.AllowedNow(row.Host);
    egress::HostBlocks b = m.BlocksFor(row.Host);
    row.Blocked = b.Blocked;
    row.WouldBlock = b.WouldBlock;
    // These pointers reach into rows, which must not grow or be reordered until judging ends. Rows
    // with Through set get no verdict.
    if (row.Through.empty()) judged.push_back(&row);
  }
  server::LongWait([&] { judgeAll(m, r.ctx, judged); });
  auto cfg = m.current();
  json::Value out = json::Value::NewObject();
  out.Set("destinations", json::ToValue(rows));
  out.Set("outcomes", json::ToValue(m.Outcomes()));
  out.Set("blocked", json::ToValue(m.Blocks()));
  std::string mode = cfg->settings.Allow.Mode;
  out.Set("allow_mode", mode.empty() ? "off" : mode);
  out.Set("policy_blocked", json::ToValue(m.PolicyBlocks()));
  out.Set("private_mode", cfg->settings.Policy.PrivateMode());
  server::writeJSON(w, 200, std::move(out));
}

}  // namespace orvanel::egress::api
