#include "internal/detections/correlate.h"

namespace orvanel::detections {

sigma::Result convertCorrelation(const sigma::Rule& rule, const std::vector<Ref>& refs, int every) {
  (void)refs;
  (void)every;
  sigma::Result r;
  r.Problems.push_back(rule.Correlation ? kNoCorrelations : "not a correlation rule");
  return r;
}

}  // namespace orvanel::detections
