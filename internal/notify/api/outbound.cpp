#include "internal/notify/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::notify::api {

// The mail server, once one is set.
egress::api::DestinationSource mailDestinations(std::shared_ptr<notify::MailStore> mail) {
  return {egress::api::kRankMail, [mail]() -> base::Result<egress::api::Destinations> {
            notify::MailView v = mail->View();
            if (!v.Configured) return egress::api::Destinations{};
            return egress::api::Destinations{
                {.Feature = "Email", .Name = "SMTP", .Purpose = "mail", .Host = fmt::format("{}:{}", v.Host, v.Port)}};
          }};
}

}  // namespace orvanel::notify::api
