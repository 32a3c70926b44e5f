// Whether the host can export expiring days at all: a marked index whose
// days cannot be exported is kept for ever, so marking one is refused while
// this says why.
//
//   if (std::string why = storage::NoExportReason("/"); !why.empty()) ...
#pragma once

#include <cstdint>
#include <string>

namespace orvanel::storage {

// Why no export of expiring days can be made from the host at root, or
// empty: exports are written by the backup runs of an installed host to its
// backup target. Read by root and by the engine's own user, which reads the
// target's type from the backup index.
std::string NoExportReason(const std::string& root);

// The shard this node's exports and ledger entries are filed under: its own
// in a cluster of several shards, else 0. Whoever reads the ledger for this
// node asks with it, or finds no day of a sharded node exported.
int64_t ExportShard(const std::string& root);

}  // namespace orvanel::storage
