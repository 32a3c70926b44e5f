// Plain webhooks: an alert posted as one JSON document to a URL of its
// owner's choosing, through the egress client for "webhook" (allow-list,
// address policy and proxy on every hop, at most ten redirects).
//
//   ORV_CHECK(notify::Webhook(ctx, action.URL, payload));
//
// Only Redact of the URL ever shows in an error: webhook URLs carry secrets
// in their path or query.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/notify/redact.h"
#include "internal/notify/url.h"

namespace orvanel::notify {

// Posts body with a 15-second limit inside ctx; any status outside 200-299
// fails with "<origin> answered <status>[: hint]".
base::Status Webhook(const base::Context& ctx, std::string_view url, const json::Value& body);

// Why the address policy would refuse a webhook to url when it is sent, in
// the words of the refusal (with the setting that allows it); "" when it
// would not, or when only the proxy can tell (a name sent through it).
std::string WebhookRefused(const base::Context& ctx, std::string_view url);

}  // namespace orvanel::notify
