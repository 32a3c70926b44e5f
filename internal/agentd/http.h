// The agent's HTTP client: HTTP/1.1 over TCP or TLS to the engine, one
// connection per request. TLS offers the application protocols
// "orvanel-agent" then "http/1.1" (the engine asks only agents for a client
// certificate), trusts the installation's CA and, when the engine's
// certificate is a public one, the system's roots too, and presents the
// agent's client certificate when it holds one. A manual or environment
// proxy is reached with CONNECT (http://) or SOCKS5 (socks5://).
//
//   http::Client c({.servers = {"https://engine:8443"}, .ca = pem});
//   auto r = c.Do({.method = "POST", .path = "/api/agent/v1/checkin", .body = b});
//   if (r && r->status == 200) ...
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::agentd::http {

struct Trust {
  std::string ca;          // PEM, may be empty
  bool public_tls = true;  // also trust the system's roots
};

// Where requests go out: empty for direct, else http://host:port or
// socks5://host:port (user and password allowed on the host's side).
struct ProxyRoute {
  std::string url;
  bool operator==(const ProxyRoute&) const = default;
};

struct Options {
  std::vector<std::string> servers;  // https://host[:port] (http:// on loopback), tried in order
  Trust trust;
  std::string cert_pem;  // client certificate, when held
  std::string key_pem;   // its private key
  ProxyRoute proxy;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct Request {
  std::string method = "GET";
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  size_t max_body = 64 << 20;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string server;  // the server that answered
  std::string Header(const std::string& lower_name) const;
};

// Said when an answer's body would pass the request's max_body.
inline constexpr std::string_view kTooLarge = "the answer is too large";
// Whether err (wrapped or not) is that.
inline bool TooLarge(const base::Error& err) { return std::string_view(err.message()).ends_with(kTooLarge); }

// One request to one base URL; a transport failure is an error, any status
// is a response.
base::Result<Response> RoundTrip(const std::string& base, const Request& req, const Options& opts);

// A proxy URL's form check for the local setting: http, https or socks5,
// host and port.
base::Status CheckProxyURL(const std::string& url);

// An engine address the agent speaks to: https://host[:port], or http:// at
// a loopback address only (a key never crosses a network in the clear).
base::Status CheckEngineURL(const std::string& url);

// The proxy named by the environment for an https URL to host (HTTPS_PROXY,
// https_proxy, ALL_PROXY, all_proxy; NO_PROXY honoured), "" for direct.
std::string EnvironmentProxy(const std::string& host);

// Fails over across the servers: the one that last answered goes first.
// Thread-safe.
class Client {
 public:
  explicit Client(Options opts) : opts_(std::move(opts)) {}
  base::Result<Response> Do(const Request& req);
  void SetOptions(Options opts);
  Options options() const;

 private:
  mutable std::mutex mu_;
  Options opts_;       // guarded by mu_
  size_t preferred_ = 0;  // guarded by mu_
};

}  // namespace orvanel::agentd::http
