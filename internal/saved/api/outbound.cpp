/*
 * Lists the webhook URLs of stored alerts as outbound destinations.
 */
#include "internal/saved/api/outbound.h"

#include <fmt/format.h>

namespace orvanel::saved::api {

using egress::api::Destinations;
using egress::api::destinationsOf;

egress::api::DestinationSource webhookDestinations(std::shared_ptr<saved::Store> store) {
  // The capture shares ownership, so the store lives as long as this source; it is used without a
  // null test.
  return destinationsOf(egress::api::kRankWebhooks, [store] { return store->List(); },
                        [](const saved::Search& s, Destinations& out) {
                          if (!s.Alert) return;
                          for (const auto& a : s.Alert->Actions) {
                            // An alert with two webhooks and an email gives two entries, both
                            // under the search's title.
                            if (a.Type != "webhook" || a.URL.empty()) continue;
                            out.push_back(
                                {.Feature = "Alert webhooks", .Name = s.Title, .Purpose = "webhook", .URL = a.URL});
                          }
                        });
}

}  // namespace orvanel::saved::api
