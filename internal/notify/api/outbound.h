// The rows this area adds to the outbound destinations list (the Outbound page and its checks).
#pragma once

#include <memory>
#include <string>

#include "internal/egress/api/api.h"
#include "internal/notify/mail_settings.h"

namespace orvanel::notify::api {

// The mail server, once one is set.
egress::api::DestinationSource mailDestinations(std::shared_ptr<notify::MailStore> mail);

}  // namespace orvanel::notify::api
