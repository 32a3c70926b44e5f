#include "internal/confgit/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::confgit::api {

// The configuration mirror's SSH host, once one is set.
egress::api::DestinationSource historyDestinations(std::shared_ptr<confgit::Repo> repo) {
  return {egress::api::kRankConfigHistory, [repo]() -> base::Result<egress::api::Destinations> {
            std::string host = egress::api::sshHost(repo->Remote().URL);
            if (host.empty()) return egress::api::Destinations{};
            return egress::api::Destinations{
                {.Feature = "Configuration history", .Name = "Mirror", .Purpose = "confgit", .Host = host}};
          }};
}

}  // namespace orvanel::confgit::api
