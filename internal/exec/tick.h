// The context check of long loops: cheap enough to call once per row.
//
//   Ticker tick(ctx);
//   for (Row& r : t.Rows) {
//     if (tick()) return base::Fail(tick.Err());
//     ...
//   }
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::exec {

// True once in 1,024 calls when the context has ended: loops call it once
// per unit of work (rows visited, not rows returned).
class Ticker {
 public:
  explicit Ticker(const base::Context& ctx) : ctx_(ctx) {}
  bool operator()() { return ++n_ % 1024 == 0 && ctx_.Done(); }
  base::Error Err() const { return ctx_.Err(); }

 private:
  const base::Context& ctx_;
  uint64_t n_ = 0;
};

}  // namespace orvanel::exec
