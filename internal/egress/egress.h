// Outbound calls. Every outbound HTTP call of the engine goes through a client
// made here for a purpose ("acme", "webhook", ...), so that the process-wide
// manager can apply its proxy route, allow-list and address policy in one
// place. Until outbound control is configured the manager sends directly,
// trusting the system's CA bundle or the one set with SetCABundle.
//
//   auto http = egress::Client("acme", std::chrono::seconds(120));
//   auto resp = http->Do(ctx, {.method = "GET", .url = directory_url});
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::egress {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  std::string status_text;  // the status line after the version, as "503 Service Unavailable"
  Headers headers;  // names as the peer sent them
  std::string body;
  // The first header of that name, compared without regard to case; "" if none.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request; a transport failure or refusal is an error, any HTTP
  // status is a response.
  virtual base::Result<Response> Do(const base::Context& ctx, const Request& req) = 0;
};

class Manager {
 public:
  std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout);
  // Trusts this PEM bundle instead of the system's (empty: the system's).
  void SetCABundle(std::string path);
  std::string CABundle() const;

 private:
  mutable std::mutex mu_;
  std::string ca_bundle_;  // guarded by mu_
};

// The process-wide manager.
Manager& Default();
// A client of the process-wide manager.
std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout);

}  // namespace orvanel::egress
