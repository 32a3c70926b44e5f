#include "internal/upgrade/cluster_seams.h"

namespace orvanel::upgrade {

ClusterSources& clusterSources() {
  // Until the cluster room's readers are wired in, a cluster reads as one
  // without records, round, lease or rebalance.
  static ClusterSources sources;
  return sources;
}

}  // namespace orvanel::upgrade
