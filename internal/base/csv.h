// The one rule for when a CSV field goes in double quotes, shared by every
// CSV the engine writes (result downloads, alert attachments).
#pragma once

#include <string_view>

namespace orvanel::base {

// A comma, a double quote, CR or LF inside, white space at the start, or
// exactly "\." (the end-of-data marker of COPY-style readers). Empty fields
// never are.
bool CSVNeedsQuotes(std::string_view f);

}  // namespace orvanel::base
