#include "internal/notify/redact.h"

#include <memory>
#include <string>

#include <curl/curl.h>

namespace orvanel::notify {

namespace {

std::string part(CURLU* h, CURLUPart which) {
  char* p = nullptr;
  if (curl_url_get(h, which, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string out = p;
  curl_free(p);
  return out;
}

}  // namespace

std::string Redact(std::string_view url) {
  std::string u(url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return "webhook";
  if (curl_url_set(h.get(), CURLUPART_URL, u.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "webhook";
  std::string scheme = part(h.get(), CURLUPART_SCHEME);
  std::string host = part(h.get(), CURLUPART_HOST);
  if (scheme.empty() || host.empty()) return "webhook";
  std::string port = part(h.get(), CURLUPART_PORT);
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

}  // namespace orvanel::notify
