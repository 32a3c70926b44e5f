#include "internal/connector/client.h"

#include <absl/strings/str_join.h>

#include "internal/connector/host.h"
#include "internal/egress/egress.h"
#include "internal/egress/urls/urls.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxChain = 5;  // requests in one chain: the first and four redirects

class guard : public egress::RoundTripper {
 public:
  guard(std::vector<std::string> hosts, Options o) : hosts_(std::move(hosts)), o_(std::move(o)) {
    if (!o_.Transport) o_.Transport = egress::Transport("connectors");
  }

  base::Result<egress::Response> RoundTrip(const base::Context& ctx, const egress::Request& req) override {
    auto u = egress::ParseURL(req.url);
    if (!u || u->scheme != "https") return base::Failf("{}: only https", egress::Redact(req.url));
    std::string host = egress::AsciiLower(u->host);
    bool pass = hostAllowed(host, hosts_) || (o_.AllowLoopback && (host == "127.0.0.1" || host == "localhost"));
    if (!pass) {
      return base::Fail(kErrNotConnectorHost,
                        fmt::format("{}: {} ({})", host, kErrNotConnectorHost.message, absl::StrJoin(hosts_, ", ")));
    }
    if (o_.Internal) return o_.Transport->RoundTrip(egress::Internal(ctx), req);
    return o_.Transport->RoundTrip(ctx, req);
  }

  void CloseIdleConnections() override { o_.Transport->CloseIdleConnections(); }

 private:
  std::vector<std::string> hosts_;
  Options o_;
};

}  // namespace

std::shared_ptr<egress::RoundTripper> newGuard(std::vector<std::string> hosts, Options o) {
  return std::make_shared<guard>(std::move(hosts), std::move(o));
}

std::shared_ptr<egress::HttpClient> newHTTPClient(std::shared_ptr<egress::RoundTripper> g,
                                                  std::vector<std::string> bound,
                                                  std::vector<std::string> bound_query) {
  egress::RedirectPolicy p;
  p.Check = [](int hop, const egress::URL&, const egress::URL&) -> base::Status {
    if (hop >= kMaxChain) return base::Fail("more than five redirects");
    return base::kOk;
  };
  p.Bound = std::move(bound);
  p.BoundQuery = std::move(bound_query);
  // A secret goes only to the scheme, host and port it was given for:
  // another port of the same host is another service, maybe anyone's.
  p.SameHost = false;
  return egress::NewClient(std::move(g), 60s, std::move(p));
}

}  // namespace orvanel::connector
