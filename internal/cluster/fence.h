// Fencing of leader-only documents. A leader that stalls (a paused engine, a
// write that hangs) may act once more after another engine took the lease
// over; each writer of a document only the leader writes stamps the lease's
// term into it and refuses to replace a document stamped with a higher one.
//
//   auto st = cluster::FencedUpdate(*store, "cluster/backup-nodes.json", lease.Term(),
//                                   [&](const auto& cur) { ... "term": term ... });
//   if (!st && st.error().Is(cluster::kErrFenced)) ...   // a newer leader wrote it
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/state/store.h"

namespace orvanel::cluster {

inline constexpr base::Kind kErrFenced{"fenced", "a newer leader wrote the document", base::Category::kConflict};

// The "term" of a JSON object document; 0 when absent, not an object or not
// a non-negative integer (a document of an older engine).
int64_t StampedTerm(std::string_view data);

// state::Update under the fence: term 0 (not held) refuses at once, and a
// current document stamped with a higher term refuses with kErrFenced
// before change sees it. change stamps term itself.
base::Status FencedUpdate(state::Store& store, std::string_view name, int64_t term, const state::ChangeFunc& change);

}  // namespace orvanel::cluster
