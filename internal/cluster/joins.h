// Join reservations and the join bundle. A data node reserves a place in the
// membership for one address (Membership::NewJoin, NewIngestJoin) and writes
// a bundle file for it; the new host reads the bundle once (ParseBundle) and
// its join consumes the reservation (Membership::Consume). The join token is
// a secret that only the bundle carries: the membership keeps its SHA-256.
//
//   auto made = m.NewJoin("n1", "10.0.0.7", 0, absl::Now());  // {token, join} or an address error
//   ...
//   auto b = cluster::ParseBundle(file_bytes);
//   auto [join, st] = live.Consume(b->Token, absl::Now());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::cluster {

// The token's hash as reservations keep it: SHA-256 of its text, lower-case hex.
std::string hashToken(std::string_view token);

// The join bundle file, written with two-space indentation and a final line
// end, mode 0600, owned by root.
struct Bundle {
  std::string Note;  // kBundleNote when written; not read back
  cluster::Membership Membership;
  std::string From;
  json::Stamp Made;
  std::string Token;
  std::string Addr;
  int64_t KeeperID = 0;
  int64_t Shard = 0;
  bool Ingest = false;
  std::string MasterKey;
  std::string CACert;
  std::string CAKey;
  std::string ClickHousePassword;
  std::string ClickHouseSearchPassword;
  std::string EngineVersion;

  // The file's bytes, with the fixed note whatever Note holds; fails as
  // Membership::Encode does.
  base::Result<std::string> Encode() const;
};

inline constexpr std::string_view kBundleNote =
    "This file holds the cluster's master key and CA key. Move it over scp, use it once with `orvanel cluster join "
    "--bundle`, then delete it.";
// What ParseBundle reads at most.
inline constexpr size_t kMaxBundleBytes = 1 << 20;

// Decodes and checks a bundle file and normalises its shards. On failure the
// record is of no use; the error says what is missing.
base::Result<Bundle> ParseBundle(std::string_view data);

// A pending reservation as the cluster report and the cancellation show it.
struct BundleView {
  std::string Addr;
  std::string Kind;  // "ingest", "replica" or "new-shard"
  int64_t Shard = 0;
  int64_t KeeperID = 0;
  std::string Node;
  std::string File;
  json::Stamp Made;
  json::Stamp Expires;
  bool Expired = false;
};
BundleView ViewJoin(const Membership& m, absl::Time now, const Join& j);

ORV_JSON_NAMED(Bundle, "cluster.Bundle", F("_note", &Bundle::Note), F("membership", &Bundle::Membership),
               F("from", &Bundle::From), F("made", &Bundle::Made), F("token", &Bundle::Token),
               F("addr", &Bundle::Addr), F("keeper_id", &Bundle::KeeperID), F("shard", &Bundle::Shard),
               F("ingest", &Bundle::Ingest, kOmitEmpty), F("master_key", &Bundle::MasterKey),
               F("ca_cert", &Bundle::CACert), F("ca_key", &Bundle::CAKey),
               F("clickhouse_password", &Bundle::ClickHousePassword),
               F("clickhouse_search_password", &Bundle::ClickHouseSearchPassword),
               F("engine_version", &Bundle::EngineVersion))
ORV_JSON_NAMED(BundleView, "cluster.BundleView", F("addr", &BundleView::Addr), F("kind", &BundleView::Kind),
               F("shard", &BundleView::Shard, kOmitEmpty), F("keeper_id", &BundleView::KeeperID, kOmitEmpty),
               F("node", &BundleView::Node), F("file", &BundleView::File, kOmitEmpty), F("made", &BundleView::Made),
               F("expires", &BundleView::Expires), F("expired", &BundleView::Expired, kOmitEmpty))

}  // namespace orvanel::cluster
