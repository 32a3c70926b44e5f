// The inbox notice of sends that action limits held back in one run: one
// firing of the search's own rule whose rows all share the entity "actions",
// so the notices of one search gather on one open item.
//
//   sink::ActionLimit(*inboxStore, log, sched->Page(s), ctx, s, run, hits);
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/saved/model.h"
#include "internal/saved/scheduler_types.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::inbox {
class Store;
}

namespace orvanel::inbox::sink {

// Never below "medium"; nothing without an alert or hits. page is the saved
// search's page link, empty without a public address. max_open is the
// inbox's ceiling of open items (0: none).
void ActionLimit(inbox::Store& store, const logx::Logger& log, std::string_view page, const base::Context& ctx,
                 const saved::Search& s, const saved::Run& run, const std::vector<saved::LimitHit>& hits,
                 int64_t max_open = 0);

}  // namespace orvanel::inbox::sink
