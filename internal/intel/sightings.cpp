#include "internal/intel/sightings.h"

#include "internal/intel/manager.h"

namespace orvanel::intel {

std::vector<Sighting> SightingsOf(const std::vector<ResultRow>&, base::Time, std::string_view, const EntityFn&) {
  return {};
}

base::Time eventTime(const json::Value&) { return base::kZeroTime; }

std::string sightingsCondition(const std::optional<std::vector<std::string>>& indexes) {
  return indexes ? "1" : "0";
}

base::Status Manager::Record(const base::Context&, const std::vector<Sighting>&) { return base::Fail("not built yet"); }

base::Result<intel::Overview> Manager::MatchOverview(const base::Context&, int64_t,
                                                     const std::optional<std::vector<std::string>>&) {
  return base::Fail("not built yet");
}

base::Result<std::map<std::string, std::vector<int64_t>>> Manager::FeedMatches(
    const base::Context&, int64_t, const std::optional<std::vector<std::string>>&) {
  return base::Fail("not built yet");
}

base::Result<intel::Seen> Manager::SeenOf(const base::Context&, std::string_view,
                                          const std::optional<std::vector<std::string>>&) {
  return base::Fail("not built yet");
}

}  // namespace orvanel::intel
