// The cluster's membership: one JSON document naming the cluster, its nodes
// with their roles, shards and Keeper ids, the join reservations waiting to be
// used, the shards being retired and the form of the cluster's own TLS state.
// The state-store document "cluster/membership.json" is the authority; this
// host's copy is /etc/orvanel/cluster.json (`Local`, the same keys plus
// "this"). Everything here is a plain value: no lock, no I/O but ReadLocal.
//
//   auto m = cluster::Parse(doc.data);          // decoded, validated, normalised
//   if (!m) return base::Wrap(m.error(), "...");
//   for (int64_t s : m->InsertShards()) ...
//   auto text = m->Encode();                    // two-space indented, as stored
//
// A node's shard is always taken through ShardOf: a data node's 0 reads as 1,
// any other node has none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::cluster {

// A node's role, as written in "roles".
using Role = std::string;
inline constexpr std::string_view kRoleData = "data";
inline constexpr std::string_view kRoleEngine = "engine";
inline constexpr std::string_view kRoleIngest = "ingest";
inline constexpr std::string_view kRoleWitness = "witness";

// A node's TLS level: 0 plain, 1 certificates, 2 Keeper over TLS, 3
// certificates required; any other value is kept as written.
enum class TLSLevel : int64_t {};
// "plain", "certificates", "Keeper over TLS", "certificates required", else
// "level N".
std::string TLSLevelName(TLSLevel level);

struct Node {
  std::string Name;
  std::string Addr;
  std::vector<Role> Roles;
  int64_t KeeperID = 0;
  int64_t Shard = 0;
  json::Stamp Added;
  json::Stamp Drained;  // zero while in service
  std::string Moving;   // the address an address change moves it to
  TLSLevel TLS{};

  bool HasRole(std::string_view role) const;
  bool IsDrained() const { return !Drained.IsZero(); }
};

struct RetiringShard {
  int64_t Shard = 0;
  json::Stamp Started;
  std::string By;
  bool Emptied = false;
};

// A join reservation; the operations on them are in joins.h.
struct Join {
  std::string Hash;  // SHA-256 of the join token, lower-case hex
  std::string Addr;
  int64_t KeeperID = 0;
  int64_t Shard = 0;
  bool Ingest = false;
  std::string Node;  // the data node that made it
  json::Stamp Made;
  json::Stamp Expires;
  std::string File;
};

struct CancelledJoin {
  std::string Hash;
  json::Stamp Expires;
  // What the reservation held, so that a cancel run again finds the voter a
  // join with it left in the quorum; empty in older records.
  std::string Addr;
  int64_t KeeperID = 0;
};

// The cluster's TLS state and the step under way; what they mean, and the
// stage and levels read from them, are in tls.h.
struct TLSStep {
  std::string Name;
  std::string By;
  json::Stamp Started;
  json::Stamp Renewed;  // the runner's last sign of life; zero in older records
  // Each node's level when the step began; a called-off phase whose nodes
  // left no running level goes back to it.
  std::map<std::string, int64_t> From;
  std::vector<std::string> Batch;
  json::Stamp At;
  bool Flip = false;
  std::vector<std::string> Avoid;
};

struct TLSState {
  bool Clients = false;
  json::Stamp Rotated;
  std::optional<TLSStep> Step;
};

// The change run under way (drain, undrain, remove, set-address,
// remove-shard): written before its first action and cleared at its end, so
// that a second change refuses while it runs instead of passing checks that
// the first one's steps are about to make untrue. A run killed leaves it:
// the same change run again takes it over and goes on from there.
struct ChangeRecord {
  std::string Action;
  std::string Target;  // the node; for remove-shard the shard's number
  std::string Addr;    // set-address only
  std::string By;      // the node it runs on
  std::string Actor;
  json::Stamp Started;
  json::Stamp Renewed;  // the runner's last sign of life
};

struct TLSSummary;

struct Membership {
  std::string ID;
  std::string Name;
  json::Stamp Created;
  std::string Interserver;  // sealed ("enc:v1:...")
  std::vector<Node> Nodes;
  std::vector<Join> Joins;
  std::vector<CancelledJoin> Cancelled;
  std::vector<RetiringShard> Retiring;
  std::optional<TLSState> TLS;
  std::optional<ChangeRecord> Change;

  // The validation rules, in order; the first failure.
  base::Status Validate() const;
  // Appends a node after its checks, its address in the canonical text (so
  // that two spellings of one address never pass as two); the membership is
  // unchanged on failure.
  base::Status Add(Node node);
  // Removes the first node of that name, and the retiring entries of its
  // shard when it was the shard's last node.
  base::Status Remove(std::string_view name);

  // Every node's shard (0 left out), each once, ascending.
  std::vector<int64_t> Shards() const;
  // Shards without the retiring ones already emptied: what the ClickHouse
  // cluster configuration lists.
  std::vector<int64_t> ListedShards() const;
  // Listed shards without any retiring one: where new events go.
  std::vector<int64_t> InsertShards() const;
  // The undrained nodes of the shard in membership order, or all of them when
  // every one is drained (a shard never loses its last listed replica).
  std::vector<Node> ServingNodes(int64_t shard) const;
  // The nodes with a Keeper id, by ascending id.
  std::vector<Node> Keepers() const;
  // The TLS model (tls.cpp). Where a Keeper client session reaches that
  // Keeper now: the TLS port once the clients flag is set.
  std::string KeeperClientAddr(const Node& keeper) const;
  // The Keepers client sessions may use now: those the step avoids left out,
  // unless that leaves none.
  std::vector<Node> ClientKeepers() const;
  cluster::TLSSummary TLSSummary() const;
  // The next step forward or back, or "".
  std::string nextTLSStep(bool forward) const;
  // The level a node joining now starts at; ok is false while mixed.
  std::pair<TLSLevel, bool> JoinLevel() const;

  // The node table of the cluster command, one line per node.
  std::string Summary() const;
  // The stored form: JSON indented by two spaces, "<", ">" and "&" escaped,
  // no final line end. Fails only on a time outside the years 0 to 9999 in
  // UTC, which has no RFC 3339 text (a document may hold one at another
  // offset).
  base::Result<std::string> Encode() const;

  // The join reservations (joins.cpp).
  // A data-node reservation for addr: a Keeper id above every one in use and
  // the shard (1 when below 1). Gives the token, which only the bundle keeps.
  base::Result<std::pair<std::string, Join>> NewJoin(std::string_view node, std::string_view addr, int64_t shard,
                                                     absl::Time now);
  base::Result<std::pair<std::string, Join>> NewIngestJoin(std::string_view node, std::string_view addr,
                                                           absl::Time now);
  // The reservation the token is for, inside this membership, or nullptr.
  Join* FindJoin(std::string_view token);
  const Join* FindJoin(std::string_view token) const;
  // Removes the token's reservation; an expired one is removed too and given
  // back with the error.
  std::pair<Join, base::Status> Consume(std::string_view token, absl::Time now);
  // Drops reservations and cancelled entries that expired before now.
  void Prune(absl::Time now);
  // Moves the reservation for exactly that address to "cancelled".
  base::Result<Join> CancelJoin(std::string_view addr);
};

// This host's cluster file: the membership and the name of this node.
struct Local : Membership {
  std::string This;
  // The file's form: the membership's keys, then "this".
  base::Result<std::string> Encode() const;
};

// The shard of a node: a data node's "shard", 0 read as 1; 0 for any other.
int64_t ShardOf(const Node& node);

// Decodes, validates and normalises the state-store document.
base::Result<Membership> Parse(std::string_view data);
// The same for cluster.json, which also names this node.
base::Result<Local> ParseLocal(std::string_view data);
// Reads and parses cluster.json. A missing file is no error: found is false.
struct LocalFile {
  Local local;
  bool found = false;
};
base::Result<LocalFile> ReadLocal(const std::string& path);

// A cluster or node name: 1 to 32 lower-case letters, digits and hyphens,
// neither first nor last a hyphen.
base::Status ValidName(std::string_view name);
// 12 lower-case hex digits from 6 random bytes.
std::string NewID();

// The subsystem's one address rule: an IPv4 address (four decimal numbers,
// no leading zeros) or an IPv6 address, without brackets, port or zone, and
// neither link-local nor multicast (no dial could reach such a node). Gives
// the canonical text: IPv4-mapped IPv6 as IPv4, IPv6 as RFC 5952 writes it.
std::optional<std::string> CanonicalAddr(std::string_view text);
// Why CanonicalAddr refuses text, as a clause: "\"fe80::1\" is a link-local
// address, which ...".
std::string AddrRefusal(std::string_view text);

// Records and the JSON form.
ORV_JSON_NAMED(Node, "cluster.Node", F("name", &Node::Name), F("addr", &Node::Addr), F("roles", &Node::Roles),
               F("keeper_id", &Node::KeeperID, kOmitEmpty), F("shard", &Node::Shard, kOmitEmpty),
               F("added", &Node::Added), F("drained", &Node::Drained, kOmitEmpty),
               F("moving", &Node::Moving, kOmitEmpty), F("tls", &Node::TLS, kOmitEmpty))
ORV_JSON_NAMED(RetiringShard, "cluster.RetiringShard", F("shard", &RetiringShard::Shard),
               F("started", &RetiringShard::Started), F("by", &RetiringShard::By),
               F("emptied", &RetiringShard::Emptied, kOmitEmpty))
ORV_JSON_NAMED(Join, "cluster.Join", F("hash", &Join::Hash), F("addr", &Join::Addr), F("keeper_id", &Join::KeeperID),
               F("shard", &Join::Shard, kOmitEmpty), F("ingest", &Join::Ingest, kOmitEmpty), F("node", &Join::Node),
               F("made", &Join::Made), F("expires", &Join::Expires), F("file", &Join::File, kOmitEmpty))
ORV_JSON_NAMED(CancelledJoin, "cluster.CancelledJoin", F("hash", &CancelledJoin::Hash),
               F("expires", &CancelledJoin::Expires), F("addr", &CancelledJoin::Addr, kOmitEmpty),
               F("keeper_id", &CancelledJoin::KeeperID, kOmitEmpty))
ORV_JSON_NAMED(TLSStep, "cluster.TLSStep", F("name", &TLSStep::Name), F("by", &TLSStep::By),
               F("started", &TLSStep::Started), F("renewed", &TLSStep::Renewed, kOmitEmpty),
               F("from", &TLSStep::From, kOmitEmpty),
               F("batch", &TLSStep::Batch, kOmitEmpty),
               F("at", &TLSStep::At, kOmitEmpty), F("flip", &TLSStep::Flip, kOmitEmpty),
               F("avoid", &TLSStep::Avoid, kOmitEmpty))
ORV_JSON_NAMED(TLSState, "cluster.TLSState", F("clients", &TLSState::Clients, kOmitEmpty),
               F("rotated", &TLSState::Rotated, kOmitEmpty), F("step", &TLSState::Step, kOmitEmpty))
ORV_JSON_NAMED(ChangeRecord, "cluster.ChangeRecord", F("action", &ChangeRecord::Action),
               F("target", &ChangeRecord::Target), F("addr", &ChangeRecord::Addr, kOmitEmpty),
               F("by", &ChangeRecord::By), F("actor", &ChangeRecord::Actor, kOmitEmpty),
               F("started", &ChangeRecord::Started), F("renewed", &ChangeRecord::Renewed, kOmitEmpty))
ORV_JSON_NAMED(Membership, "cluster.Membership", F("id", &Membership::ID), F("name", &Membership::Name),
               F("created", &Membership::Created), F("interserver", &Membership::Interserver),
               F("nodes", &Membership::Nodes), F("joins", &Membership::Joins, kOmitEmpty),
               F("cancelled", &Membership::Cancelled, kOmitEmpty), F("retiring", &Membership::Retiring, kOmitEmpty),
               F("tls", &Membership::TLS, kOmitEmpty), F("change", &Membership::Change, kOmitEmpty))

base::Result<json::Value> ToJSON(const Local& l);
base::Status FromJSON(const json::Value& v, Local* l);
std::string JSONTypeName(const Local*);

}  // namespace orvanel::cluster
