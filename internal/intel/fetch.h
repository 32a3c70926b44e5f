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
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// A body filled on the fetching thread while another thread reads what has
// come so far. The bytes stay put while the reader holds them.
class arrivingBody {
 public:
  // step: the least bytes a read waits for, short of the end.
  explicit arrivingBody(size_t step = size_t{256} << 10) : step_(step) {}
  // The filling thread's.
  void reserve(size_t n);
  void append(std::string_view piece);
  size_t size() const { return buf_.size(); }
  // No more bytes; whole when they are the body as it will be read (not cut,
  // failed or still to be inflated). Waits until the reader has let go.
  void end(bool whole);
  std::string take() { return std::move(buf_); }

  // The reading thread's. Once more than have bytes are in, or the fetch has
  // ended, fn(bytes so far, ended, whole) runs with the bytes held still;
  // gives false once fn has seen the end.
  bool read(size_t have, const std::function<void(std::string_view, bool ended, bool whole)>& fn);
  void attach();   // before the fetch starts: end waits for release
  void release();  // the reader is done with the bytes for good
  // fn(bytes so far), held still; for the reader's helpers, before release.
  void hold(const std::function<void(std::string_view)>& fn);

 private:
  std::shared_mutex move_mu_;  // shared while the bytes are read, alone while they move
  const char* at_ = nullptr;   // under move_mu_
  std::string buf_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t in_ = 0;  // under mu_, as the rest
  bool ended_ = false, whole_ = false, attached_ = false;
  size_t step_;
};

// One fetch; never shared.
struct fetcher {
  std::shared_ptr<egress::HttpClient> client;
  intel::Auth auth;
  std::string secret;  // in clear

  // With watch, a body read as it stands (not a ".gz" file) also fills it
  // as it arrives, and out.body is its bytes; the answer and every error are
  // the same.
  base::Result<fetched> get(const base::Context& ctx, std::string_view url, std::string_view accept,
                            size_t limit, arrivingBody* watch = nullptr) const;
  std::string redact(std::string_view text) const;
};

base::Result<fetcher> fetcherFor(const fetchDeps& m, const Auth& auth);

// The canonical form of a header name ("x-api-key" -> "X-Api-Key").
std::string canonicalHeader(std::string_view name);

}  // namespace orvanel::intel
