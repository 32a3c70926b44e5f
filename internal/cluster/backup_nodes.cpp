#include "internal/cluster/backup_nodes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/cluster/fence.h"

namespace orvanel::cluster {

namespace {

constexpr absl::Duration kRewriteAfter = absl::Minutes(5);
constexpr absl::Duration kStaleAfter = absl::Minutes(15);

}  // namespace

std::string ShardBackupDoc(int64_t shard) { return fmt::format("cluster/backups/shard-{}.json", shard); }

base::Status WriteBackupNodes(state::Store& store, std::string_view leader, int64_t term,
                              const std::map<int64_t, std::string>& shards, base::Time now) {
  // A pass whose lease lapsed between its Held and its Term reads term 0: a
  // record of term 0 would stand until any leader replaced it.
  if (term <= 0) return base::Failf(kErrFenced, "{}: this engine does not hold the leader lease", kBackupNodesDoc);
  BackupNodes rec{.Leader = std::string(leader), .Term = term, .Updated = now};
  for (const auto& [shard, node] : shards) rec.Shards[std::to_string(shard)] = node;
  auto data = json::Marshal(rec);
  if (!data) return base::Fail(std::move(data).error());
  // The term check runs on every try of the update, so a leader that lost
  // the lease while it wrote never replaces its successor's record.
  auto st = state::Update(store, kBackupNodesDoc,
                          [&](const std::optional<std::string>& cur) -> base::Result<std::optional<std::string>> {
                            if (!cur) return std::optional<std::string>(*data);
                            BackupNodes stored;
                            if (!json::Unmarshal(*cur, &stored)) return std::optional<std::string>(*data);
                            if (stored.Term > term) {
                              return base::Failf(kErrLaterTerm,
                                                 "{}: written by {} in lease term {}, after this term {}",
                                                 kBackupNodesDoc, stored.Leader, stored.Term, term);
                            }
                            if (stored.Leader == rec.Leader && stored.Term == term && stored.Shards == rec.Shards &&
                                now - absl::Time(stored.Updated) < kRewriteAfter) {
                              return cur;  // the same bytes: nothing written
                            }
                            return std::optional<std::string>(*data);
                          });
  if (!st && Is(st.error(), state::kErrDocumentChanged)) return base::kOk;
  return st;
}

base::Result<BackupNodeAnswer> BackupNode(state::Store& store, std::string_view leader, int64_t shard,
                                          base::Time now, const Membership& membership) {
  std::vector<std::string> names;
  for (const auto& node : membership.Nodes) {
    if (ShardOf(node) != shard) continue;
    if (node.Name == leader) return BackupNodeAnswer{node.Name};
    names.push_back(node.Name);
  }
  if (names.empty()) return base::Failf("the cluster has no shard {}", shard);
  std::sort(names.begin(), names.end());
  BackupNodeAnswer first{names.front()};

  auto doc = store.Read(kBackupNodesDoc);
  if (!doc) {
    if (!Is(doc.error(), state::kErrNoSuchDocument)) first.err = base::Fail(std::move(doc).error());
    return first;
  }
  BackupNodes rec;
  if (auto st = json::Unmarshal(doc->data, &rec); !st) {
    first.err = base::Wrapf(std::move(st).error(), "{}", kBackupNodesDoc);
    return first;
  }
  // Only one record is kept, so the leader's own and any other fresh one
  // are read alike; a stale one falls back to the fixed first name that
  // every node computes the same.
  if (now - absl::Time(rec.Updated) > kStaleAfter) return first;
  auto it = rec.Shards.find(std::to_string(shard));
  if (it == rec.Shards.end() || std::find(names.begin(), names.end(), it->second) == names.end()) return first;
  return BackupNodeAnswer{it->second};
}

base::Status WriteShardBackup(state::Store& store, const ShardBackup& record) {
  auto data = json::Marshal(record);
  if (!data) return base::Fail(std::move(data).error());
  auto v = store.Write(ShardBackupDoc(record.Shard), *data, state::kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  return base::kOk;
}

base::Result<std::map<int, ShardBackup>> ReadShardBackups(state::Store& store, const std::vector<int>& shards) {
  std::map<int, ShardBackup> out;
  for (int shard : shards) {
    std::string name = ShardBackupDoc(shard);
    auto doc = store.Read(name);
    if (!doc) {
      if (Is(doc.error(), state::kErrNoSuchDocument)) continue;
      return base::Fail(std::move(doc).error());
    }
    ShardBackup rec;
    if (auto st = json::Unmarshal(doc->data, &rec); !st) return base::Wrapf(std::move(st).error(), "{}", name);
    out[shard] = std::move(rec);
  }
  return out;
}

}  // namespace orvanel::cluster
