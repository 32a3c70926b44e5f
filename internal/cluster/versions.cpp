/*
 * Keeps the cluster's upgrade state as JSON documents in the state store: a version record per
 * node and a single upgrade round. Writes carry the version last read, so a racing writer is
 * noticed instead of overwritten, and rewrites merge the new fields over the stored JSON. Node
 * records are read back from the store, overlaid with newer ones from Keeper, then grouped by
 * engine version or checked for age. Release versions are compared by their numeric parts.
 */
#include "internal/cluster/versions.h"

#include <algorithm>
#include <utility>

#include <limits>

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/cluster/picker.h"

namespace orvanel::cluster {

namespace {

// The form every record and round is stored in: compact, keys in declared
// order.
template <typename T>
base::Result<std::string> compact(const T& v) {
  return json::Marshal(v);
}

// The same form over a stored document: members this engine does not know
// (a newer one wrote them) stay, so a mixed-version cluster loses no keys.
// Stored text that does not parse adds nothing.
template <typename T>
base::Result<std::string> compactKeeping(const T& v, std::string_view stored) {
  auto raw = json::Parse(stored);
  if (!raw) return compact(v);
  // The fields of v win over the stored ones, and a known key that v omits as empty is dropped.
  // Clearing From, for instance, removes "from" while an unknown "x" stays.
  auto kept = json::ToValueKeeping(v, *raw);
  if (!kept) return base::Fail(std::move(kept).error());
  return json::Encode(*kept);
}

// Compares every field but Seen, which moves with each report and would make every record look
// changed. A field added to NodeVersions belongs here too, or a change to it alone waits until the
// stored record is due for a refresh. Roles in a different order count as a change.
bool sameButSeen(const NodeVersions& a, const NodeVersions& b) {
  return a.Node == b.Node && a.Engine == b.Engine && a.ClickHouse == b.ClickHouse && a.Vector == b.Vector &&
         a.TLSClient == b.TLSClient && a.TLSRunning == b.TLSRunning && a.Roles == b.Roles && a.Via == b.Via;
}

std::string shardKey(int64_t shard) { return std::to_string(shard); }

// An age as Go's Duration.Round(unit) writes it: halves away from zero.
std::string rounded(absl::Duration d, std::chrono::nanoseconds unit) {
  auto ns = absl::ToChronoNanoseconds(d);
  // Division truncates towards zero and the remainder takes the sign of ns, so its size is taken
  // before it is held against half a unit. With a unit of one minute, 16m20s stays 16m, 16m30s
  // becomes 17m and -1m30s becomes -2m.
  auto q = ns / unit;
  auto r = ns % unit;
  if (r < r.zero()) r = -r;
  if (r + r >= unit) q += ns < ns.zero() ? -1 : 1;
  return base::FormatDuration(q * unit);
}

}  // namespace

std::string NodeVersionsDoc(std::string_view node) { return fmt::format("{}{}.json", kNodesPrefix, node); }

std::optional<RoundBackup> UpgradeRound::Backup(int64_t shard) const {
  auto it = Backups.find(shardKey(shard));
  if (it == Backups.end()) return std::nullopt;
  return it->second;
}

// A second backup for the same shard replaces the first. This changes the round in memory only;
// the caller has to write it, as an edit under UpdateUpgradeRound does.
void UpgradeRound::SetBackup(int64_t shard, std::string node, std::string name, base::Time at) {
  Backups[shardKey(shard)] = RoundBackup{std::move(node), std::move(name), at};
}

base::Result<bool> WriteNodeVersions(state::Store& store, const NodeVersions& record) {
  if (record.Node.empty()) return base::Fail("a node record needs a name");
  std::string name = NodeVersionsDoc(record.Node);
  std::string expected;
  std::string stored_text;
  auto doc = store.Read(name);
  if (doc) {
    expected = doc->version;
    stored_text = doc->data;
    NodeVersions stored;
    // A running level is read by the leader only while under 2 minutes old.
    absl::Duration keep = record.TLSRunning ? absl::Minutes(1) : absl::Minutes(5);
    // Skips the write when only Seen differs and has moved by less than keep: at five minutes,
    // 4m59s is skipped and 5m00s is written. Stored text that does not decode fails the first test
    // and is rewritten.
    if (json::Unmarshal(doc->data, &stored) && sameButSeen(stored, record) &&
        absl::Time(record.Seen) - absl::Time(stored.Seen) < keep) {
      return false;
    }
  } else if (!Is(doc.error(), state::kErrNoSuchDocument)) {
    return base::Fail(std::move(doc).error());
  }
  auto data = expected.empty() ? compact(record) : compactKeeping(record, stored_text);
  if (!data) return base::Fail(std::move(data).error());
  auto written = store.Write(name, *data, expected);
  if (!written) {
    // Losing the race is no error: the other writer's record stands, and the next call compares
    // against it.
    if (Is(written.error(), state::kErrDocumentChanged)) return false;
    return base::Fail(std::move(written).error());
  }
  return true;
}

base::Result<std::map<std::string, NodeVersions>> ReadNodeVersions(state::Store& store) {
  auto names = store.List(kNodesPrefix);
  if (!names) return base::Fail(std::move(names).error());
  std::map<std::string, NodeVersions> out;
  for (const auto& name : *names) {
    auto doc = store.Read(name);
    if (!doc) {
      // A document removed between List and Read is passed over. Any other read error fails the
      // whole call, so a partial map is not taken for the full one.
      if (Is(doc.error(), state::kErrNoSuchDocument)) continue;
      return base::Fail(std::move(doc).error());
    }
    NodeVersions rec;
    if (!json::Unmarshal(doc->data, &rec) || rec.Node.empty()) continue;
    out[rec.Node] = std::move(rec);  // names come sorted: the later one wins
  }
  return out;
}

base::Result<std::vector<NodeVersions>> KeeperNodeRecords(const base::Context& ctx, const ch::Client& client) {
  // Asking for the parent's child first: system.zookeeper fails on a path
  // that does not exist, which here only means no witness has written yet.
  auto n = client.Query(ctx, "SELECT count() FROM system.zookeeper WHERE path = '/orvanel' AND name = 'nodes'");
  if (!n) return base::Fail(std::move(n).error());
  if (n->rows.empty() || n->rows[0].empty() || asInt(n->rows[0][0]) == 0) return std::vector<NodeVersions>{};
  auto r = client.Query(ctx, "SELECT name, value FROM system.zookeeper WHERE path = '/orvanel/nodes' ORDER BY name");
  if (!r) return base::Fail(std::move(r).error());
  std::vector<NodeVersions> out;
  for (const auto& row : r->rows) {
    if (row.size() < 2) continue;
    NodeVersions rec;
    std::string text = row[1].is_text() ? std::string(row[1].text()) : row[1].String();
    if (!json::Unmarshal(text, &rec) || rec.Node.empty()) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

std::map<std::string, NodeVersions> ClusterVersions(const base::Context& ctx, const ch::Client* client,
                                                    state::Store& store) {
  std::map<std::string, NodeVersions> out;
  // A failed read leaves out empty and the merge goes on, so Keeper's records can still answer
  // alone.
  if (auto read = ReadNodeVersions(store)) out = std::move(*read);
  if (!client) return out;
  auto keeper = KeeperNodeRecords(ctx.WithTimeout(std::chrono::seconds(10)), *client);
  if (!keeper) return out;
  for (auto& rec : *keeper) {
    auto it = out.find(rec.Node);
    // Keeper's record must be strictly later to replace the store's; on equal times the store's
    // stays.
    if (it == out.end() || absl::Time(rec.Seen) > absl::Time(it->second.Seen)) out[rec.Node] = std::move(rec);
  }
  return out;
}

// Walks the membership, not the records, so a record of a node that is no longer a member does not
// show, and names within a group keep membership order.
std::string EngineVersions(const std::map<std::string, NodeVersions>& records, const VersionOrder& order,
                           const Membership& membership) {
  std::map<std::string, std::vector<std::string>> groups;
  std::vector<std::string> versions;
  std::vector<std::string> without;
  for (const auto& node : membership.Nodes) {
    auto it = records.find(node.Name);
    if (it == records.end() || it->second.Engine.empty()) {
      without.push_back(node.Name);
      continue;
    }
    auto& g = groups[it->second.Engine];
    // The group is empty only when a version first turns up, so versions holds each one once. The
    // stable sort then keeps that first-seen order among versions that order ranks as equal.
    if (g.empty()) versions.push_back(it->second.Engine);
    g.push_back(node.Name);
  }
  if (order) {
    std::stable_sort(versions.begin(), versions.end(),
                     [&](const std::string& a, const std::string& b) { return order(a, b); });
  } else {
    std::sort(versions.begin(), versions.end());
  }
  std::vector<std::string> parts;
  for (const auto& v : versions) parts.push_back(v + ": " + absl::StrJoin(groups[v], ", "));
  if (!without.empty()) parts.push_back("no record: " + absl::StrJoin(without, ", "));
  return absl::StrJoin(parts, "; ");
}

std::vector<std::string> unconfirmedRecords(const std::map<std::string, NodeVersions>& records,
                                            std::string_view self, base::Time now, const Local& local) {
  std::vector<std::string> out;
  for (const auto& node : local.Nodes) {
    if (node.Name == self) continue;
    auto it = records.find(node.Name);
    if (it == records.end() || it->second.Engine.empty()) continue;
    const NodeVersions& rec = it->second;
    absl::Duration age = now - absl::Time(rec.Seen);
    // Age is tested first, so a record more than 15 minutes old is reported as old whoever wrote
    // it. The upgrade case needs the engine role and ends two minutes after the record, even if no
    // engine report followed.
    if (age > absl::Minutes(15)) {
      out.push_back(fmt::format("{}'s record ({}) is {} old", node.Name, rec.Engine,
                                rounded(age, std::chrono::minutes(1))));
    } else if (rec.Via == kViaUpgrade && node.HasRole(kRoleEngine) && age < absl::Minutes(2)) {
      out.push_back(fmt::format(
          "{}'s record ({}) was written by its upgrade or rollback {} ago, and its engine has not reported since",
          node.Name, rec.Engine,
          rounded(age, std::chrono::seconds(1))));
    }
  }
  return out;
}

namespace {

// The round and the stored text it was decoded from.
struct storedRound {
  std::optional<UpgradeRound> round;
  std::string data;
};

base::Result<storedRound> readRound(state::Store& store, std::string* version) {
  // Cleared first so that a missing document or failed read leaves no version from an earlier
  // call. It is set again before decoding, so the caller learns the version even of a document
  // that does not decode.
  if (version) version->clear();
  auto doc = store.Read(kUpgradeDoc);
  if (!doc) {
    if (Is(doc.error(), state::kErrNoSuchDocument)) return storedRound{};
    return base::Fail(std::move(doc).error());
  }
  if (version) *version = doc->version;
  UpgradeRound round;
  if (auto st = json::Unmarshal(doc->data, &round); !st) {
    return base::Wrapf(std::move(st).error(), "{}", kUpgradeDoc);
  }
  return storedRound{std::move(round), std::move(doc->data)};
}

}  // namespace

base::Result<std::optional<UpgradeRound>> ReadUpgradeRound(state::Store& store, std::string* version) {
  auto r = readRound(store, version);
  if (!r) return base::Fail(std::move(r).error());
  return std::move(r->round);
}

base::Result<std::string> WriteUpgradeRound(state::Store& store, std::string_view expected,
                                            const UpgradeRound& round) {
  if (expected.empty()) {
    auto data = compact(round);
    if (!data) return base::Fail(std::move(data).error());
    return store.Write(kUpgradeDoc, *data, expected);
  }
  // A rewrite keeps what the stored round holds beyond this engine's fields;
  // only the version expected is kept from, any other loses the write anyway.
  std::string stored;
  if (auto doc = store.Read(kUpgradeDoc); doc && doc->version == expected) stored = std::move(doc->data);
  auto data = stored.empty() ? compact(round) : compactKeeping(round, stored);
  if (!data) return base::Fail(std::move(data).error());
  return store.Write(kUpgradeDoc, *data, expected);
}

// Each attempt runs edit on a freshly decoded round, so edit may be called up to six times and its
// effects outside the round must bear repeating. Errors other than a changed document end the loop
// at once.
base::Status UpdateUpgradeRound(state::Store& store, const std::function<void(UpgradeRound&)>& edit) {
  base::Status last = base::kOk;
  for (int attempt = 0; attempt < 6; ++attempt) {
    std::string version;
    auto stored = readRound(store, &version);
    if (!stored) return base::Fail(std::move(stored).error());
    if (!stored->round) return base::Fail("no upgrade round is recorded");
    edit(*stored->round);
    auto data = compactKeeping(*stored->round, stored->data);
    if (!data) return base::Fail(std::move(data).error());
    auto written = store.Write(kUpgradeDoc, *data, version);
    if (written) return base::kOk;
    last = base::Fail(std::move(written).error());
    if (!Is(last.error(), state::kErrDocumentChanged)) return last;
  }
  return last;
}

std::pair<std::vector<int64_t>, bool> versionParts(std::string_view v) {
  v = base::TrimASCIISpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  v = v.substr(0, v.find_first_of("-+ "));
  if (v.empty()) return {{}, false};
  std::vector<int64_t> parts;
  for (absl::string_view part : absl::StrSplit(absl::string_view(v.data(), v.size()), '.')) {
    // An empty part, as in "1..2" or "1.7.", makes the whole text no version instead of counting
    // as zero.
    if (part.empty() || !std::all_of(part.begin(), part.end(), absl::ascii_isdigit)) return {{}, false};
    int64_t n = 0;
    for (char c : part) {
      int d = c - '0';
      // Tests before multiplying, so n * 10 + d cannot overflow. With n at 922337203685477580, a
      // next digit of 7 gives exactly the int64_t maximum and passes, while 8 lowers the limit to
      // 922337203685477579 and is refused.
      if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return {{}, false};
      n = n * 10 + d;
    }
    parts.push_back(n);
  }
  return {parts, true};
}

std::pair<int, bool> CompareVersions(std::string_view a, std::string_view b) {
  auto [pa, oka] = versionParts(a);
  auto [pb, okb] = versionParts(b);
  if (!oka || !okb) return {0, false};
  // Missing parts count as zero, so 1.7 equals 1.7.0, while 1.10 is above 1.9 because 10 is above
  // 9.
  size_t n = std::max(pa.size(), pb.size());
  pa.resize(n, 0);
  pb.resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return {pa[i] < pb[i] ? -1 : 1, true};
  }
  return {0, true};
}

}  // namespace orvanel::cluster
