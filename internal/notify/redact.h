// The short forms in which a webhook URL or a peer's answer may appear in a
// message, an error or a log line. Webhook URLs often carry a secret in their
// path or query, so only the scheme and host ever show.
//
//   notify::Redact("https://u:p@hooks.example.com:8443/T0/abc?k=1")
//       // "https://hooks.example.com:8443"
#pragma once

#include <string>
#include <string_view>

namespace orvanel::notify {

// scheme://host[:port] of the URL, or "webhook" when it does not parse or
// has no host. User information, path, query and fragment never show.
std::string Redact(std::string_view url);

// A single-line hint from a failed answer's body: its first 64 bytes, invalid
// UTF-8 dropped, control characters turned into spaces, trimmed.
std::string AnswerHint(std::string_view answer);

}  // namespace orvanel::notify
