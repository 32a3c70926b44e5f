// ACME for the engine's listener: the manager's certificates chosen at each
// client hello, and the plain-HTTP listener of HTTP-01 challenges.
#include "cmd/orvanel/serve_acme.h"

#include <map>
#include <mutex>

#include "internal/base/text.h"
#include "internal/logx/logx.h"

namespace orvanel::cmd {
namespace {

// The listener's form of the manager's certificates, converted once per
// certificate rather than at every handshake.
class certCache {
 public:
  std::shared_ptr<const server::Certificate::Impl> Get(const acme::CertPtr& cert) {
    std::lock_guard lock(mu_);
    auto it = m_.find(cert.get());
    if (it != m_.end() && it->second.first.lock() == cert) return it->second.second;
    std::string chain;
    for (const auto& der : cert->chain) chain += base::PEMEncode("CERTIFICATE", der);
    auto parsed = server::Certificate::FromPEM(chain, base::PEMEncode("PRIVATE KEY", cert->key));
    if (!parsed) return nullptr;
    if (m_.size() > 16) m_.clear();
    m_[cert.get()] = {cert, parsed->impl};
    return parsed->impl;
  }

 private:
  std::mutex mu_;
  // guarded by mu_
  std::map<const acme::Certificate*,
           std::pair<std::weak_ptr<const acme::Certificate>, std::shared_ptr<const server::Certificate::Impl>>>
      m_;
};

}  // namespace

std::shared_ptr<const server::TLSConfig> acmeListenerTLS(acme::Manager& m) {
  acme::TLSSettings s = m.TLSConfig();
  auto tls = std::make_shared<server::TLSConfig>();
  tls->min_version = s.min_version;
  // The listener speaks HTTP/1.1; "acme-tls/1" is offered only to the CA's
  // validation connections, which ask for it alone.
  tls->next_protos = {"http/1.1"};
  auto cache = std::make_shared<certCache>();
  auto get = s.get_certificate;
  tls->get_config_for_client = [get, cache](const server::ClientHello& hello) {
    server::TLSChoice choice;
    auto cert = get(acme::Hello{hello.server_name, hello.alpn});
    if (!cert || !*cert) return choice;
    choice.certificate = cache->Get(*cert);
    if (hello.alpn.size() == 1 && hello.alpn[0] == acme::kALPNProtocol) {
      choice.next_protos = {std::string(acme::kALPNProtocol)};
    }
    return choice;
  };
  return tls;
}

base::Result<http01Server> startHTTP01(acme::Manager& m, const std::string& addr) {
  auto l = server::Listener::Listen(addr);
  if (!l) return std::unexpected(std::move(l).error());
  auto handler = m.HTTPHandler();
  server::HTTPServerOptions o;
  o.handler = [handler](server::ResponseWriter& w, server::Request& r) {
    acme::HTTPAnswer a = handler(r.method, r.host, r.target);
    for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
    w.WriteHeader(a.status);
    if (!a.body.empty()) (void)w.Write(a.body);
  };
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.max_header_bytes = 65536;
  o.io_threads = 1;
  o.workers = 4;
  http01Server out;
  out.server = std::make_shared<server::HTTPServer>(std::move(o));
  out.listener.emplace(std::move(*l));
  return out;
}

}  // namespace orvanel::cmd
