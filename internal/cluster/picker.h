// The replica picker: one ClickHouse client pair per data replica of the
// cluster, probed every few seconds, and the choice of where a search runs
// (this node while it is in step, else the remote replica least behind, in
// turns), of one replica per shard for work that touches each shard once,
// and the list of every replica for work that reaches them all.
//
//   cluster::Picker p;
//   p.Local = {.Node = "n1", .Local = true, .Client = main, .Search = search};  // shared clients
//   p.Open = [&](const cluster::Node& n) { return clientsOf(n); };
//   p.SetMembership(membership);
//   std::jthread probe([&](std::stop_token) { p.Run(ctx); });
//   cluster::Replica r = p.Pick();   // a copy: its clients outlive later changes
//
// A replica is in step when its last probe answered with a row, its events
// table is not read-only and it is at most 30 seconds behind. That is only
// good enough to choose by: an answer's pick also has its place in the log
// read at the moment of the search, and says how far behind it is when it
// has not carried out the log's every entry. Searches never
// wait for a probe: the mutex is held only to copy and to store. A probe is
// up to 5 s old, and a replica cut off from Keeper stays writable and "in
// step" until its session times out, so an answer's pick is confirmed at
// the moment of the search (PickConfirmed: the replica's Keeper asked within
// 2 s, and its record read again through the quorum after a sync, as a
// Keeper cut from its quorum answers reads from what it last knew).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/ch/value.h"
#include "internal/cluster/keeper_session.h"
#include "internal/cluster/membership.h"
#include "internal/cluster/no_client.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/logx/logx.h"

namespace orvanel::cluster {

// One data replica and its clients. The clients are shared, not owned by
// the picker's map: a pick stays usable after the picker forgot the
// replica, and copying one costs two reference counts.
struct Replica {
  std::string Node;
  bool Local = false;
  int64_t Shard = 0;  // 0 for this node when it holds none
  std::string Addr;
  bool Drained = false;
  std::shared_ptr<const ch::Client> Client;  // the engine's main user
  std::shared_ptr<const ch::Client> Search;  // the search user
  // Set by Pick only: the replica's health when it was picked though not in
  // step (nothing else answered), for the answer to say so.
  std::string OutOfStep;
  // Why this engine made no clients of it (DataReplicas lists such a
  // member too, without clients); empty when it has them.
  std::string Unopened;
};

// One probe's result; also a row of the cluster status page.
struct ReplicaHealth {
  std::string Node;
  bool Local = false;
  int64_t Shard = 0;
  bool OK = false;
  bool ReadOnly = false;
  int64_t Delay = 0;  // seconds
  int64_t Queue = 0;
  std::string Error;
  json::Stamp Checked;  // zero: not probed yet
  bool Drained = false;  // filled in by Health only
  // When the probes first found it out of step, this time; zero while in
  // step. Not in JSON.
  json::Stamp OutSince;

  bool InStep() const;
};

// The message of an answer that comes from a replica out of step: the node,
// why, since when and how far behind.
std::string OutOfStepNote(const ReplicaHealth& h, absl::Time now);
// The same message for a replica whose Keeper session could not be
// confirmed when the search began.
std::string UnconfirmedNote(std::string_view node, const base::Error& why);

// The most a search waits for its replica's Keeper to answer.
inline constexpr auto kConfirmLimit = std::chrono::seconds(2);

// The table every search reads; a search answered from a summary reads
// that summary's table too, which replicates through a log of its own.
inline constexpr std::string_view kEventsTable = "events";

// The most a replica may lag and still take searches.
inline constexpr int64_t kMaxInStepDelay = 30;

struct ShardPick {
  int64_t Shard = 0;
  cluster::Replica Replica;  // only Shard set when none was found
  bool OK = false;
  std::string Why;  // when none was found: why each replica was not taken
};

// A probe row's number: integers as they are, floats truncated, decimal text
// parsed (0 when it does not parse), anything else 0.
int64_t asInt(const ch::Value& v);

// The built-in probe: system.replicas of database's events table through
// the replica's main client.
ReplicaHealth probeReplica(const base::Context& ctx, const Replica& r, std::string_view database);

// The built-in confirmation: the replica's own record in Keeper
// (<zookeeper_path>/replicas/<name>/is_active) read through its main
// client, so that the read goes through the replica's Keeper. Fails when
// the read fails, or when the replica is not active there; ok for a table
// that is not replicated. record is the record as last known, "" for none:
// found through system.replicas when empty, and looked up again there once
// when it is not active, as the table may have been made again elsewhere;
// left as found.
base::Status confirmReplica(const base::Context& ctx, const Replica& r, std::string_view database,
                            std::string& record, std::string_view table = kEventsTable);

// The confirmation through the quorum: a sync on the replica's is_active
// record, then whether it is there. A follower cut from its leader cannot
// finish the sync; a leader answers it itself, which is why PickConfirmed
// opens a new session each time: opening one is a write the quorum must
// take, which a leader cut from it cannot complete either.
base::Status confirmInQuorum(KeeperSession& s, std::string_view record);

// Where a replica stands in its table's replicated log when a search
// begins: a row acknowledged anywhere before then has its entry in the log
// already, so a replica that has carried out every entry up to End holds it.
struct LogPlace {
  bool ReadOnly = false;  // as its own ClickHouse says
  int64_t Queue = 0;      // entries taken from the log and not yet carried out
  int64_t Pointer = 0;    // the next entry it takes from the log
  int64_t End = 0;        // the entry after the log's last, when first read
  int64_t Behind() const { return std::max<int64_t>(0, End - Pointer); }
  bool Whole() const { return !ReadOnly && Queue == 0 && Behind() == 0; }
};

// The note of an answer from a replica whose place is not whole.
std::string BehindNote(std::string_view node, const LogPlace& at);

// The replica's read-only flag and queue as its own ClickHouse has them
// (system.replicas, no Keeper read); with keeper_fields, also its pointer
// and the log's end as its ClickHouse reads them from its own Keeper, for
// a reader that has no session of its own. nullopt: not replicated.
base::Result<std::optional<LogPlace>> replicaPlace(const base::Context& ctx, const ch::Client& c,
                                                   std::string_view database, bool keeper_fields,
                                                   std::string_view table = kEventsTable);

// The record's log pointer and queue, and the end of its table's log, read
// through s (synced first by confirmInQuorum). end: the log's end as read
// before, 0 to read it now.
base::Result<LogPlace> logPlaceInQuorum(KeeperSession& s, std::string_view record, int64_t end = 0);

// The check for a search on this node's ClickHouse alone with no Keeper of
// its own to ask (the command line's on a host with no cluster file; with
// one it takes LocalConfirmed): its place as its ClickHouse reads it, let
// catch up within kConfirmLimit; the answer's note, "" when whole or not
// replicated. A Keeper cut from its quorum answers that read from what it
// last knew.
std::string OwnPlaceNote(const base::Context& ctx, const ch::Client& c, std::string_view database);

// A Keeper of the cluster as a session dials it.
struct KeeperPoint {
  std::string Addr;  // host:port
  bool TLS = false;
};

class Picker {
 public:
  // Set before use. The engine fills Node, Local, Client and Search of Local;
  // SetMembership keeps its Shard and Drained current.
  Replica Local;
  std::string Database;  // empty: "orvanel"
  // Makes the clients of another node's replica; called under the mutex, so
  // it only builds clients and never dials. None: no remote replicas.
  std::function<base::Result<Replica>(const Node&)> Open;
  std::shared_ptr<logx::Logger> Logger;  // none: text lines on standard error
  std::chrono::nanoseconds Every{0};     // 0 or less: 5 seconds
  std::function<ReplicaHealth(const base::Context&, const Replica&)> Probe;  // none: probeReplica
  std::function<base::Status(const base::Context&, const Replica&)> Confirm;  // none: confirmReplica
  // Opens a new session of the engine's own at a Keeper of the cluster,
  // tried this node's first; with it a confirmation also reads the record
  // through the quorum (confirmInQuorum). None: only the replica's
  // ClickHouse reads it, which a Keeper cut from its quorum answers stale
  // for its first seconds.
  std::function<base::Result<KeeperSession>(const base::Context&, const KeeperPoint&)> Keeper;

  void SetMembership(const Membership& m);
  // More than one shard.
  bool Sharded();
  // Searches must address every shard: two or more shards, or one that this
  // node does not hold.
  bool ReadsShards();
  // One replica in step per shard, ascending; never rotates.
  std::vector<ShardPick> ShardPicks();
  // Probes at once and then every Every until ctx ends.
  void Run(const base::Context& ctx);
  void ProbeAll(const base::Context& ctx);
  Replica Pick();
  // Pick, and for an answer that would not say it is partial, the picked
  // replica's Keeper session confirmed now within kConfirmLimit when other
  // replicas of its shard take writes; a replica that cannot confirm it
  // carries UnconfirmedNote.
  Replica PickConfirmed(const base::Context& ctx);
  // For a search that reads every shard, where ClickHouse picks each
  // shard's replica: every data replica of the membership in a shard of
  // two or more checked as PickConfirmed checks its pick, at once and
  // within kConfirmLimit (one whose clients were not made cannot be asked,
  // and says so); the note of each one that is not whole, joined, "" when
  // all are. table: the replicated table read, events unless named (a
  // summary's has a log of its own, behind or not apart from the events').
  std::string ShardsConfirmed(const base::Context& ctx, std::string_view table = kEventsTable);
  // For a search that reads this node's ClickHouse alone, whatever its
  // probes say (the command line's): this node's replica checked as
  // PickConfirmed checks a pick, its record and its place in the log read
  // through the quorum with Keeper set; the note, "" when whole or when no
  // other data node of the membership shares its shard. Needs no Open.
  std::string LocalConfirmed(const base::Context& ctx, std::string_view table = kEventsTable);
  // This node first when it holds a shard (or none is known), then the
  // other data nodes of the membership by name, those whose clients were
  // not made here too (no clients, Unopened saying why).
  std::vector<Replica> DataReplicas();
  // The fill check of a summary: ShardsConfirmed where searches read every
  // shard, else LocalConfirmed.
  std::string ReadsConfirmed(const base::Context& ctx);
  // For a search that reads a replicated table besides the events (a
  // summary's, once its plan reads it): every replica ClickHouse may read
  // it on over the shards (ShardsConfirmed of the table), else the replica
  // the search runs on (node; "" or this node's name: this node), checked
  // on that table's log as its pick was on the events'; "" when whole.
  std::string TableConfirmed(const base::Context& ctx, std::string_view node, std::string_view table);
  std::optional<Replica> Find(std::string_view node);
  std::vector<ReplicaHealth> Health();
  // Local's shard as the last membership gave it.
  int64_t LocalShard();

 private:
  const logx::Logger& log();
  bool localTakes() const;  // requires mu_
  // Whether another data node of r's shard takes writes; requires mu_.
  bool othersTakeWrites(const Replica& r) const;
  // Why no replica of the shard is taken, each named; requires mu_.
  std::string notTaken(int64_t shard) const;
  // Whether r is still the replica the picker holds under its name, at the
  // same address and shard; requires mu_.
  bool current(const Replica& r) const;
  // The data nodes of the membership other than this one by name: the
  // opened replicas, and those whose clients were not made (no clients,
  // Unopened saying why); requires mu_.
  std::map<std::string, Replica> others() const;
  void keepRecord(const Replica& r, std::string_view table, const std::string& record);  // requires mu_
  // The built-in check of each replica within cctx: its record active
  // through its own ClickHouse, its read-only flag and queue there, and
  // with Keeper its record and its place in the log read through the
  // quorum, waited for while it catches up. A note per replica, "" when
  // whole. Each table's records are kept between checks.
  std::vector<std::string> checkReplicas(const base::Context& cctx, const std::vector<Replica>& rs,
                                         std::string_view table = kEventsTable);

  std::mutex mu_;
  // guarded by mu_ (and Local's Shard and Drained)
  std::map<std::string, Replica> remotes_;
  std::map<std::string, ReplicaHealth> health_;
  uint64_t rr_ = 0;
  std::vector<int64_t> shards_;
  std::shared_ptr<logx::Logger> default_log_;
  // Each replica's record in Keeper by node and table, which stays while
  // its node keeps its address and shard: a search then reads only
  // is_active under it.
  std::map<std::string, std::map<std::string, std::string, std::less<>>> records_;
  // The membership's Keepers as clients reach them, this node's first.
  std::vector<KeeperPoint> keepers_;
  // The membership's data nodes other than this one, by name per shard,
  // opened or not: ClickHouse may read a replica whose clients were not
  // made here.
  std::map<int64_t, std::vector<std::string>> peers_;
  // Why a data node's clients were not made, by node.
  std::map<std::string, std::string> unopened_;
};

ORV_JSON_NAMED(ReplicaHealth, "cluster.ReplicaHealth", F("node", &ReplicaHealth::Node),
               F("local", &ReplicaHealth::Local, kOmitEmpty), F("shard", &ReplicaHealth::Shard, kOmitEmpty),
               F("ok", &ReplicaHealth::OK), F("read_only", &ReplicaHealth::ReadOnly, kOmitEmpty),
               F("delay_s", &ReplicaHealth::Delay), F("queue", &ReplicaHealth::Queue),
               F("error", &ReplicaHealth::Error, kOmitEmpty), F("checked", &ReplicaHealth::Checked),
               F("drained", &ReplicaHealth::Drained, kOmitEmpty))

}  // namespace orvanel::cluster
