// The live tail of an agent's events and log lines.
#include "internal/deploy/api/agents.h"

namespace orvanel::deploy::api {

void tailEvents(const Deps& d, std::string_view id, const std::vector<HECEvent>& events) {
  (void)d;
  (void)id;
  (void)events;
}

}  // namespace orvanel::deploy::api
