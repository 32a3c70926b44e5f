// The one trial slot of an engine process: trials run Vector as a child
// process and are heavy, so only one runs at a time, across the sourcetype
// workbench and the input form. A trial takes the slot without waiting and
// gives it back when its holder goes, on every path.
//
//   auto held = slot->TryTake();
//   if (!held) return busy();      // 429, "Retry-After: 2"
//   ... run ...                    // released when held leaves scope
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace orvanel::ingest {

class TrialSlot {
 public:
  class Held {
   public:
    explicit Held(TrialSlot* s) : s_(s) {}
    Held(Held&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    ~Held() {
      if (s_) s_->busy_.store(false);
    }

   private:
    TrialSlot* s_;
  };

  // The slot, or nothing when another trial holds it.
  std::optional<Held> TryTake() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
    return std::optional<Held>(std::in_place, this);
  }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace orvanel::ingest
