// The bodies destinations receive: one builder per service over the alert
// message, and Payload, the one place that picks the builder for a
// destination. Builders never fail; the bodies are JSON values whose objects
// are written with their keys sorted (Body).
//
//   auto body = destinations::Payload(key, dest, msg);
//   std::string text = destinations::Body(body);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/destinations/destinations.h"
#include "internal/destinations/message.h"
#include "internal/json/json.h"

namespace orvanel::destinations {

// Slack's attachment with Block Kit blocks; the full form for firings,
// repeats and tests, a short one for acknowledgements, notices and resolutions.
json::Value SlackPayload(const Message& m);
// A Teams workflow message holding one Adaptive Card 1.5.
json::Value TeamsPayload(const Message& m);
// One Events API v2 event: "trigger", "acknowledge" or "resolve".
json::Value PagerDutyEvent(std::string_view action, std::string_view dedup_key, const Destination& d,
                           const Message& m);
std::string pdSeverity(std::string_view severity);
// A chat webhook's body: a Slack-compatible attachment, or a bare text.
json::Value ChatPayload(const Destination& d, const Message& m);
std::string chatText(const Message& m);
// The body a destination receives for the message; key is PagerDuty's
// deduplication key (empty for the other types).
json::Value Payload(std::string_view key, const Destination& d, const Message& m);

std::string slackLink(std::string_view url, std::string_view text);
std::string slackItems(const std::vector<saved::ItemRef>& items);

// The body's text as it is posted: compact, object keys sorted.
std::string Body(const json::Value& body);

}  // namespace orvanel::destinations
