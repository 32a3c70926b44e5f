// Event batches of agents: JSON lines, plain or gzip, read within bounds
// (ReadBatch), and each agent event turned into an event of Vector's
// collector source with the agent's name as host, an index the agent may
// write, and bounded fields and text (Rewrite).
//
//   auto events = deploy::ReadBatch(std::move(body), gzipped);  // ValidationError
//   for (auto& e : *events) out.push_back(deploy::Rewrite(agent, now, settings, std::move(e)));
// or, a line at a time into one HECEvent, for the forwarder's Lines:
//   ReadBatchEach(std::move(body), gzipped, [&](agent::Event& e) { RewriteInto(agent, now, settings, e, &h); ... });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <absl/time/time.h>

#include "internal/agent/config.h"
#include "internal/agent/messages.h"
#include "internal/base/error.h"
#include "internal/deploy/forwarder.h"
#include "internal/deploy/records.h"
#include "internal/fsutil/stream.h"

namespace orvanel::deploy {

inline constexpr int64_t kBatchInflated = 32 << 20;  // bytes, decompressed
inline constexpr size_t kBatchLine = 528384;        // bytes of one line
inline constexpr size_t kBatchEvents = 10000;
inline constexpr size_t kRawLimit = 256 << 10;

// Every refusal is a ValidationError with one sentence; a failed read of the
// body keeps the read's own kinds, so the caller tells its body limit apart.
base::Result<std::vector<agent::Event>> ReadBatch(std::unique_ptr<fsutil::stream::Stream> body, bool gzipped);
// The same, each event handed to each as it is read, in one Event the reader
// fills again for every line (its text keeps its room from line to line),
// so a batch is never held whole; each's error stops the read.
base::Status ReadBatchEach(std::unique_ptr<fsutil::stream::Stream> body, bool gzipped,
                           const std::function<base::Status(agent::Event&)>& each);

HECEvent Rewrite(const Agent& a, absl::Time now, const agent::Settings& settings, agent::Event e);
// Rewrite into out, whose text and field entries are reused; e's texts may
// be taken.
void RewriteInto(const Agent& a, absl::Time now, const agent::Settings& settings, agent::Event& e, HECEvent* out);

// Invalid UTF-8 with each run of bad bytes made one U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace orvanel::deploy
