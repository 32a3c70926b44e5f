// The public addresses of the outside services destinations post to.
#pragma once

#include <string_view>

namespace orvanel::destinations {

// Slack's Web API; a bot posts to this base + "/chat.postMessage".
inline constexpr std::string_view kSlackAPIBase = "https://slack.com/api";
// The form of Slack's incoming-webhook addresses, for the message that asks for one.
inline constexpr std::string_view kSlackWebhookExample = "https://hooks.slack.com/services/...";
// The prefix of Slack's bot tokens, for the message that asks for one.
inline constexpr std::string_view kSlackBotTokenHint = "xoxb-...";
// PagerDuty's Events API v2 enqueue endpoints of its US and EU service regions.
inline constexpr std::string_view kPagerDutyUS = "https://events.pagerduty.com/v2/enqueue";
inline constexpr std::string_view kPagerDutyEU = "https://events.eu.pagerduty.com/v2/enqueue";
// Where the Adaptive Card JSON schema is published.
inline constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";

}  // namespace orvanel::destinations
