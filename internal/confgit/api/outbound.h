// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/confgit/repo.h"
#include "internal/egress/api/api.h"

namespace orvanel::confgit::api {

// The configuration mirror's SSH host, once one is set.
egress::api::DestinationSource historyDestinations(std::shared_ptr<confgit::Repo> repo);

}  // namespace orvanel::confgit::api
