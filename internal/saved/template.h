// The token syntax of alert texts: $name$, $name|fallback$, $alert.title$,
// $result.src_ip$; "$$" is one "$". Anything that is not a token is text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::saved {

struct token {
  std::string ns;    // "alert" or "result"
  std::string name;  // inside the namespace; may be empty
  std::string def;   // the fallback
  bool hasDef = false;
  std::string raw;   // as written, "$" to "$"
};

struct segment {
  bool isToken = false;
  std::string lit;
  token tok;
};

using Template = std::vector<segment>;

// The 21 alert token names, in the order messages list them.
extern const std::vector<std::string> kAlertTokens;

// Never fails; linear in the text.
Template parseTemplate(std::string_view text);
// The parsed text, or the first bad token's message opened by label.
base::Result<Template> checkTemplate(std::string_view text, std::string_view label);
// Tokens only after the "?", each passing checkTemplate with "url".
base::Status checkURLTemplate(std::string_view url);

}  // namespace orvanel::saved
