#include <memory>
#include <utility>

#include <absl/time/clock.h>

#include "internal/ingest/api/api.h"
#include "internal/ingest/store.h"
#include "internal/selfmetrics/ingestrates.h"

namespace orvanel::ingest::api {

std::function<void(const base::Context&, json::Value* by_sourcetype, json::Value* by_input)> ingestRates(
    std::shared_ptr<ingest::Store> store, ch::Client client, std::string db) {
  return [store = std::move(store), client = std::move(client), db = std::move(db),
          kept = std::make_shared<selfmetrics::keptSplit>()](const base::Context& ctx, json::Value*,
                                                            json::Value* by_input) {
    // No sourcetype volumes: their names come from the events of every
    // index, and the report's readers need not read them all.
    auto samples = selfmetrics::inputSamples(ctx, client, db, kept.get());
    auto inputs = store->Inputs();
    if (samples && inputs && by_input) *by_input = json::ToValue(selfmetrics::inputRates(*inputs, *samples, absl::Now()));
  };
}

}  // namespace orvanel::ingest::api
