// SAML single logout over the HTTP-Redirect binding (and the POST binding
// for what the provider sends): the LogoutRequest and LogoutResponse the
// engine writes, and the checks of what arrives at its SLO URL.
//
//   std::string url = *saml->BeginLogout(p, endpoints, nameID, format, index);
//   ...the provider answers at the SLO URL...
//   sso::SLOMessage m = *saml->HandleSLO(p, r.raw_query, nullptr, endpoints);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/ca.h"

namespace orvanel::sso {

inline constexpr size_t kMaxInflated = 1048576;

// What a checked logout message gives the SLO route.
struct SLOMessage {
  bool IsResponse = false;
  bool IsRequest = false;
  std::string RequestID;
  std::string NameID;
  std::vector<std::string> SessionIndexes;
  std::string RelayState;
  std::string Status;  // responses only
};

// Decoded (name, value) pairs of a posted form, in the order they came.
using sloForm = std::vector<std::pair<std::string, std::string>>;

// The first raw (still escaped) value of name in a raw query, and whether
// it was there; names are compared as written.
std::pair<std::string_view, bool> rawParam(std::string_view rawQuery, std::string_view name);
// The signature of the redirect binding, over the parameters as received.
base::Status verifyRedirectSignature(std::string_view rawQuery, std::string_view param,
                                     const std::vector<egress::Certificate>& certs, bool allowSHA1);
// Raw DEFLATE of at most kMaxInflated bytes; more, or a broken stream, fails.
base::Result<std::string> inflateRaw(std::string_view in);
// The two messages as the engine writes them, each its own canonical form.
std::string logoutRequestXML(std::string_view id, base::Time now, std::string_view destination,
                             std::string_view issuer, std::string_view nameID, std::string_view format,
                             std::string_view sessionIndex);
std::string logoutResponseXML(std::string_view id, std::string_view inResponseTo, base::Time now,
                              std::string_view destination, std::string_view issuer);

}  // namespace orvanel::sso
