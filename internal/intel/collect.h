// Reading a feed and folding what was read into the feed's previous batch.
//
//   auto got = ORV_TRY(m.collect(ctx, feed, /*full=*/false));
//   auto merged = mergeIndicators(old, got.indicators, now, feed, keep, withdrawn);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/base/text.h"
#include "internal/intel/indicator.h"
#include "internal/intel/manager.h"

namespace orvanel::intel {

// A feed's body is read up to this; a TAXII read up to these pages.
inline constexpr size_t kBodyLimit = size_t{200} << 20;
inline constexpr int kTAXIIPageSize = 1000;
inline constexpr int kTAXIIPages = 200;

struct merged {
  std::vector<Indicator> indicators;
  int64_t added = 0;
  int64_t removed = 0;
};

// The next batch: the new read in order of first appearance (repeats folded,
// first seen carried over from the old batch), then, with keepOld, the old
// values the read lacks that have not expired. Old values named in withdrawn
// (revoked or expired at the source) and not read again are removed even
// with keepOld.
class oldValues;
merged mergeIndicators(const std::vector<Indicator>& old, std::vector<Indicator> fresh, base::Time now,
                       const Feed& f, bool keepOld, const std::vector<Indicator>& withdrawn = {},
                       oldValues* prepared = nullptr);

// The old batch's half of a merge, made beforehand (while the feed is read):
// its values in the merge's table, with room for room more. A merge of the
// same vector (not changed since) uses it once when the read fits the room;
// otherwise the merge makes its own. Either way the answer is the same.
class oldValues {
 public:
  oldValues(const std::vector<Indicator>& old, size_t room);
  oldValues(oldValues&&) noexcept;
  oldValues& operator=(oldValues&&) noexcept;
  ~oldValues();

 private:
  friend merged mergeIndicators(const std::vector<Indicator>&, std::vector<Indicator>, base::Time, const Feed&,
                                bool, const std::vector<Indicator>&, oldValues*);
  struct table;
  std::unique_ptr<table> t_;
  bool used_ = false;
};

// Whether the indicator has run out at now: its valid-until, else its last
// seen plus the feed's expire_days.
bool expired(base::Time now, const Indicator& ind, const Feed& f);

}  // namespace orvanel::intel
