// The pieces of the events table's TTL that the preview shares with
// Policy::Clause, so that both select the same events. The same policy always
// gives the same text: the reconciler compares it with what a table carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/retention/policy.h"

namespace orvanel::retention {

// A text as a ClickHouse string literal.
std::string quote(std::string_view text);
// quote of each, joined by ", ".
std::string quoteList(const std::vector<std::string>& texts);
// "(`index` = 'app' AND `sourcetype` = 'syslog' AND `host` = 'fw')"
std::string cond(const Rule& rule);

}  // namespace orvanel::retention
