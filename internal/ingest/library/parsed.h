// Whether events of a sourcetype are parsed here, for a review of rules that
// read them: the sourcetype is defined (stored, imported or built in) and an
// enabled input, or a live token of one, gives it. Events that carry their
// own sourcetype (a collector's senders) show only once stored, which the
// caller asks ClickHouse.
//
//   std::string why = library::WhyNotParsed(*store->Sourcetypes(), *store->Inputs(), "windows:event:json");
//   // "no events of sourcetype windows:event:json are parsed yet: import it from the library"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/ingest/input.h"
#include "internal/ingest/sourcetype.h"

namespace orvanel::ingest::library {

// "" when the sourcetype's events are parsed; else why not, and what to do.
std::string WhyNotParsed(const std::vector<ingest::Sourcetype>& defined, const std::vector<ingest::Input>& inputs,
                         std::string_view sourcetype, base::Time now);

}  // namespace orvanel::ingest::library
