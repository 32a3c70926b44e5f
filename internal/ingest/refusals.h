// What the host's health reports read from the events: the senders that
// named a platform index they may not write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"

namespace orvanel::ingest {

// One group of events whose sender asked for a reserved index.
struct ReservedRefusal {
  std::string Input, Token, Agent;
  std::string Asked;  // the index asked for
  std::string Index;  // the index the events went to
  int64_t Count = 0;
  base::Time Last;  // the latest index time
};

// The groups of the last two days indexed within the window (at least 60 s),
// the 50 largest first, within 10 s; no client gives none.
base::Result<std::vector<ReservedRefusal>> ReservedRefusals(const base::Context& ctx, const ch::Client* client,
                                                            const std::string& database,
                                                            std::chrono::seconds window);

// The platform indexes as a ClickHouse array literal:
// ['_alerts', '_audit', '_internal', '_metrics'].
std::string platformIndexList();
std::string reservedRefusalsSQL(const std::string& database, std::chrono::seconds window);

}  // namespace orvanel::ingest
