/*
 * Builds the mail server's row for the outbound destinations list, reading the settings afresh on
 * every run of the returned callback, so a server set or changed later is reflected.
 */
#include "internal/notify/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::notify::api {

using egress::api::Destinations;

egress::api::DestinationSource mailDestinations(std::shared_ptr<notify::MailStore> mail) {
  return {egress::api::kRankMail, [mail]() -> base::Result<Destinations> {
            notify::MailView v = mail->View();
            if (!v.Configured) return Destinations{};
            return Destinations{
                {.Feature = "Email", .Name = "SMTP", .Purpose = "mail", .Host = fmt::format("{}:{}", v.Host, v.Port)}};
          }};
}

}  // namespace orvanel::notify::api
