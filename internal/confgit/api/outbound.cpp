/*
 * Adds the mirror's SSH host to the outbound destinations, asking the repo for its remote on each
 * call of the source, not once when it is registered.
 */
#include "internal/confgit/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::confgit::api {

using egress::api::Destinations;

egress::api::DestinationSource historyDestinations(std::shared_ptr<confgit::Repo> repo) {
  return {egress::api::kRankConfigHistory, [repo]() -> base::Result<Destinations> {
            std::string host = egress::api::sshHost(repo->Remote().URL);
            // A remote without an SSH host gives no rows, not an error.
            if (host.empty()) return Destinations{};
            return Destinations{
                {.Feature = "Configuration history", .Name = "Mirror", .Purpose = "confgit", .Host = host}};
          }};
}

}  // namespace orvanel::confgit::api
