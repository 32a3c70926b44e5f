// What makes ClickHouse a cluster member: the drop-in config.d/cluster.xml,
// rendered whole from this host's Local (its TLS listeners and settings, the
// interserver credentials, the embedded Keeper, the Keepers it is a client
// of, the macros, the shards and replicas of the Distributed table).
//
//   std::string text = ClusterXML(root, secret, local);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/install/xmlwriter.h"

namespace orvanel::cluster::host {

// The ports of a cluster member, the same on every node.
inline constexpr int kClusterHTTPSPort = 8443;
inline constexpr int kClusterNativeTLSPort = 9440;
inline constexpr int kInterserverHTTPSPort = 9010;
inline constexpr int kKeeperPort = 9181;
inline constexpr int kKeeperTLSPort = 9281;
inline constexpr int kKeeperRaftPort = 9234;

// The text of cluster.xml for the node the Local names ("this"); a name no
// member has still renders, without this node's own elements. Pure.
std::string ClusterXML(std::string_view root, std::string_view secret, const cluster::Local& local);

// A value for a comment line: a comment ends at "--", so hyphens in a row
// are spaced out ("- -"), and control characters are dropped.
std::string xmlCommentValue(std::string_view s);

// The openSSL element, as a child of the root element w is inside.
void openSSLXML(install::XMLWriter& w, std::string_view cert, std::string_view key, std::string_view ca, int64_t level,
                bool cache_sessions);
// The keeper_server element of that node, as a child of the root element.
void keeperServerXML(install::XMLWriter& w, std::string_view root, const cluster::Node& node,
                     const cluster::Local& local);

}  // namespace orvanel::cluster::host
