// The way back from this host's last upgrade: the check that judges it (the
// record, the kept engine, the components and their sums, what happens to the
// data, and the refusals that protect a cluster or its listeners), and the
// rollback itself: the ClickHouse and Vector of before, the kept engine put
// back, then that engine's own install over the host. The events table is
// never touched.
//
//   auto [rows, rec] = RollbackCheck(ctx, opts);
//   ORV_CHECK(Rollback(ctx, opts));
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/cluster/membership.h"
#include "internal/firewall/doc.h"
#include "internal/health/report.h"
#include "internal/install/log.h"
#include "internal/state/store.h"
#include "internal/upgrade/cluster_seams.h"
#include "internal/upgrade/upgrade.h"

namespace orvanel::upgrade {

struct RollbackResult {
  health::Report Report;
  UpgradeRecord Record;
};

// Never fails: everything found is a row.
RollbackResult RollbackCheck(const base::Context& ctx, const UpgradeOptions& opts);

using addRow = std::function<void(std::string_view name, std::string_view message, std::string_view fix)>;
// At most one "firewall" fail row, through add.
void rollbackFirewallCheck(const base::Context& ctx, const std::string& root, std::string_view version,
                           const addRow& add);
// (message, fix); an empty message is no refusal.
std::pair<std::string, std::string> rollbackFirewallRefusal(const firewall::Document* doc, std::string_view version);
// (name, message, fix); an empty name is no refusal.
std::tuple<std::string, std::string, std::string> rollbackTLSRefusal(std::string_view version, base::Time now,
                                                                     const cluster::Local& local);

// The row of the engine versions the cluster would hold afterwards: fail at
// three or more, with the notes on records that may be stale.
health::Check rollbackVersionsRow(const VersionMap& records, const cluster::Local& local, std::string_view from,
                                  base::Time now, const ClusterSources& sources = clusterSources());

base::Status Rollback(const base::Context& ctx, UpgradeOptions opts);

// This node's version record back on the record's from-versions, unless its
// restarted engine reported since began.
void recordRolledBack(state::Store& store, base::Time began, install::Log& log, const cluster::Node& self,
                      const UpgradeRecord& rec);
// Takes this node out of the round to target (closing it when it was the
// only one).
void leaveRound(state::Store& store, std::string_view node, std::string_view target, install::Log& log);

}  // namespace orvanel::upgrade
