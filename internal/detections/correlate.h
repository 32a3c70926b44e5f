// The one call this package makes for a correlation rule, and the resolved
// rules it hands over: the Sigma compiler's correlation conversion.
#pragma once

#include <vector>

#include "internal/sigma/correlate.h"

namespace orvanel::detections {

// One rule a correlation names, as resolved from the stored detections.
using Ref = sigma::Ref;

// The correlation rule's search over the named rules, run every `every`
// minutes.
inline sigma::Result convertCorrelation(const sigma::Rule& rule, const std::vector<Ref>& refs, int every) {
  return sigma::ConvertCorrelation(rule, refs, every);
}

}  // namespace orvanel::detections
