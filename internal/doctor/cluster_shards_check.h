// The doctor's rows of a cluster's shards, over the installer's shard readers.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/cluster/membership.h"
#include "internal/doctor/doctor.h"
#include "internal/cluster/host/cluster_shards.h"

namespace orvanel::doctor {

using cluster::host::NodeOpener;

// The doctor's opener over DataNodeClient: a permission error anywhere in
// the chain says the doctor must run as root.
NodeOpener doctorOpener(const std::string& root);

// The doctor's cluster rows of the shards: "cluster shard N" (two or more
// shards, or an ingest node), "cluster events_all", "cluster insert queue"
// and, with a cold tier (cold_volume not empty) on two or more data nodes,
// "cluster cold tier". Needs the checker's client.
void shardRows(checker& c, const base::Context& ctx, const cluster::Local& local, const NodeOpener& open,
               std::string_view cold_volume);

}  // namespace orvanel::doctor
