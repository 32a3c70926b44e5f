// The seam to the correlation conversion of the Sigma compiler: the one
// call this package makes for a correlation rule, and the resolved rules it
// hands over. Until the compiler converts correlations, the call refuses
// them with one plain problem, so such a detection imports, shows and stays
// off.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/sigma/compiled.h"
#include "internal/sigma/convert.h"
#include "internal/sigma/rule.h"

namespace orvanel::detections {

// One rule a correlation names, as resolved from the stored detections.
struct Ref {
  std::string Name;   // as written in the correlation's rules
  std::string Title;  // of the detection found; empty when none
  std::optional<sigma::Rule> Rule;
  sigma::Options Options;  // the table, and the found rule's own renames and index scope
};

inline constexpr const char* kNoCorrelations = "correlation rules are not supported yet";

// The correlation rule's search over the named rules, run every `every`
// minutes.
sigma::Result convertCorrelation(const sigma::Rule& rule, const std::vector<Ref>& refs, int every);

}  // namespace orvanel::detections
