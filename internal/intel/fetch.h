// The feed fetcher: every download of threat-intelligence data (a feed's
// body, a preview, the TAXII client's requests) goes through one fetcher,
// which opens the feed's secret, sends the feed's authentication, passes the
// egress manager under the purpose "intel" with internal addresses refused,
// and turns each failure into one sentence with the secret hidden.
//
//   auto f = fetcherFor(deps, feed_auth);
//   auto got = f->get(ctx, "https://feed.example/list.txt", "", 200 << 20);
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

namespace orvanel::intel {

// How a feed's source is authenticated.
struct Auth {
  std::string Kind;    // "", "header", "basic" or "key"
  std::string Header;  // "header": the header that carries the secret
  std::string User;    // "basic": the user
  std::string Secret;  // sealed under "intel-feed-secret" when stored
  bool SecretSet = false;
  bool operator==(const Auth&) const = default;
};
ORV_JSON(Auth, F("kind", &Auth::Kind, kOmitEmpty), F("header", &Auth::Header, kOmitEmpty),
         F("user", &Auth::User, kOmitEmpty), F("secret", &Auth::Secret, kOmitEmpty),
         F("secret_set", &Auth::SecretSet, kOmitEmpty))

inline constexpr std::string_view kSecretLabel = "intel-feed-secret";
inline constexpr auto kFetchTimeout = std::chrono::seconds(120);

// What the fetcher needs of the intelligence manager.
struct fetchDeps {
  std::shared_ptr<egress::HttpClient> HTTP;         // set: used as it is
  std::function<bool(const egress::IP&)> Allow;     // empty: egress::Fetchable
  secrets::Key Key;                                 // opens sealed secrets
};

// The client of purpose "intel": the address guard, 120 s overall, four
// redirects followed, http and https only, credentials bound to the origin.
std::shared_ptr<egress::HttpClient> client(const fetchDeps& m, std::vector<std::string> bound = {});

// The host part of a URL text (port and user information included).
std::string hostOf(std::string_view url);

struct fetched {
  std::string body;
  egress::Headers headers;
};

// One fetch; never shared.
struct fetcher {
  std::shared_ptr<egress::HttpClient> client;
  intel::Auth auth;
  std::string secret;  // in clear

  base::Result<fetched> get(const base::Context& ctx, std::string_view url, std::string_view accept,
                            size_t limit) const;
  std::string redact(std::string_view text) const;
};

base::Result<fetcher> fetcherFor(const fetchDeps& m, const Auth& auth);

// The canonical form of a header name ("x-api-key" -> "X-Api-Key").
std::string canonicalHeader(std::string_view name);

}  // namespace orvanel::intel
