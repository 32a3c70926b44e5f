#include "internal/intel/browse.h"

namespace orvanel::intel {

Row rowOf(std::span<const ch::Value>) { return {}; }

std::optional<intel::Allow> allowedBy(const std::vector<intel::Allow>&, std::string_view, std::string_view,
                                      base::Time) {
  return std::nullopt;
}

std::string confidenceBand() { return ""; }
std::string expiryBand() { return ""; }

base::Result<intel::Page> Manager::Indicators(const base::Context&, const IndicatorQuery&) {
  return base::Fail("not built yet");
}

base::Result<std::vector<Verdict>> Manager::Check(const base::Context&, const std::vector<std::string>&) {
  return base::Fail("not built yet");
}

std::pair<std::vector<int64_t>, base::Status> Manager::AllowEffect(const base::Context&,
                                                                  const std::vector<intel::Allow>& entries) {
  return {std::vector<int64_t>(entries.size(), 0), base::Fail("not built yet")};
}

base::Result<std::vector<Listing>> Manager::listings(const base::Context&, const ch::Client&, std::string_view,
                                                     const std::map<std::string, std::string>&,
                                                     const intel::Active&) {
  return base::Fail("not built yet");
}

base::Result<std::vector<std::string>> Manager::inactive(const base::Context&, const ch::Client&, std::string_view,
                                                         const std::vector<intel::Feed>&) {
  return base::Fail("not built yet");
}

}  // namespace orvanel::intel
