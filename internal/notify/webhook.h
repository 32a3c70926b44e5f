// Plain webhooks: an alert posted as one JSON document to a URL of its
// owner's choosing, through the egress client for "webhook" (allow-list,
// address policy and proxy on every hop, at most ten redirects).
//
//   ORV_CHECK(notify::Webhook(ctx, action.URL, payload));
//
// Only Redact of the URL ever shows in an error: webhook URLs carry secrets
// in their path or query.
#pragma once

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

}  // namespace orvanel::notify
