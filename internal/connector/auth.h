// How a connector proves who it is on each request: a fixed header or query
// parameter, HTTP Basic, an OAuth 2 token, or a request signature (AWS
// Signature Version 4, Duo's HMAC-SHA512). Made once per connector with the
// templated fields rendered; authorize runs on every attempt, after the
// request is built and before it is sent, so signatures cover what is sent.
//
//   auto a = connector::newAuthorizer(v, spec.Auth, client);
//   ORV_CHECK((*a)->authorize(ctx, req, req.body));
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/connector/description.h"
#include "internal/connector/template.h"
#include "internal/egress/manager.h"

namespace orvanel::connector {

using clock = std::function<base::Time()>;

class authorizer {
 public:
  virtual ~authorizer() = default;
  virtual base::Status authorize(const base::Context& ctx, egress::Request& req, std::string_view body) = 0;
  // The header names it sets, which go only to the first request's host.
  virtual std::vector<std::string> headers() const { return {}; }
  // The query parameters it sets, kept likewise from every other host.
  virtual std::vector<std::string> params() const { return {}; }
  // text (an error, a log line, a status) with URL passwords and the auth's
  // own query value shown as "xxxxx".
  virtual std::string redact(std::string_view text) const;
};

base::Result<std::unique_ptr<authorizer>> newAuthorizer(const vars& v, const Auth& a,
                                                        std::shared_ptr<egress::HttpClient> client);

std::unique_ptr<authorizer> newAWSSigner(std::string region, std::string service, std::string access,
                                         std::string secret, std::string session, clock now);
std::unique_ptr<authorizer> newDuoSigner(std::string ikey, std::string skey, clock now);

// Name, value pairs of a URL query, decoded.
using queryValues = std::vector<std::pair<std::string, std::string>>;
queryValues parseQuery(std::string_view query);

std::string awsHMAC(std::string_view key, std::string_view text);
std::string awsEscape(std::string_view s);
std::string awsPath(std::string_view escapedPath, std::string_view service);
std::string awsQuery(const queryValues& q);
std::string duoCanonical(std::string_view date, std::string_view method, std::string_view host, std::string_view path,
                         const queryValues& q, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& extra);
std::string duoSign(std::string_view secret, std::string_view text);
// "X-Api-Key" from "x-api-key".
std::string canonicalHeader(std::string_view name);

}  // namespace orvanel::connector
