// A connector's HTTP client: every request, redirected ones and token
// requests included, goes through the host guard (HTTPS to one of the
// connector's hosts only), and redirects are followed by hand, each hop
// judged again, at most five requests a chain.
//
//   auto rt = connector::newGuard(spec.Hosts, {});
//   auto c = connector::newHTTPClient(rt, {"X-Api-Key"}, {"api_key"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/egress/manager.h"

namespace orvanel::connector {

// Every refusal of the host guard carries it.
inline constexpr base::Kind kErrNotConnectorHost{"not_connector_host", "not one of the connector's hosts",
                                                 base::Category::kForbidden};

struct Options {
  std::shared_ptr<egress::RoundTripper> Transport;  // none: the egress transport for "connectors"
  bool AllowLoopback = false;                       // 127.0.0.1 and localhost besides the hosts
  bool Internal = false;                            // calls to a configured internal service
};

std::shared_ptr<egress::RoundTripper> newGuard(std::vector<std::string> hosts, Options o);
// bound: the auth's own headers, which like Authorization go only to the
// first request's host; bound_query: the auth's query parameters, taken out
// of a redirect elsewhere.
std::shared_ptr<egress::HttpClient> newHTTPClient(std::shared_ptr<egress::RoundTripper> guard,
                                                  std::vector<std::string> bound,
                                                  std::vector<std::string> bound_query = {});

}  // namespace orvanel::connector
