// The ACME client (RFC 8555): account, orders, TLS-ALPN-01 and HTTP-01
// challenges, issuance, a cache in a directory, and renewal before expiry.
// Manager (acme.h) asks it for certificates; nothing else uses it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/acme/acme.h"
#include "internal/acme/crypto.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace orvanel::egress {
class HttpClient;
}

namespace orvanel::acme {

struct IssuerOptions {
  std::string cache_dir;
  std::string email;
  std::string directory_url;
  std::vector<std::string> hosts;  // the host policy: exactly these names
  std::shared_ptr<egress::HttpClient> http;
  // Renew when less than this is left of a certificate's life.
  std::chrono::hours renew_before{24 * 30};
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class Issuer : public std::enable_shared_from_this<Issuer> {
 public:
  explicit Issuer(IssuerOptions o);
  ~Issuer();

  // A certificate for hello's name: from memory, the cache, or the CA. A hello
  // offering only "acme-tls/1" gets the challenge certificate of a validation
  // under way. Blocks while a certificate is obtained, until ctx ends.
  base::Result<CertPtr> Get(const base::Context& ctx, const Hello& hello);
  // Offers HTTP-01 (after TLS-ALPN-01) from now on.
  void EnableHTTP01() { http01_ = true; }
  HTTPAnswer HandleHTTP(std::string_view method, std::string_view host, std::string_view target);
  // The host policy's refusal, or an empty error.
  base::Status Allowed(std::string_view host) const;

 private:
  struct Flight;  // one obtain of one name under way
  base::Result<CertPtr> Obtain(const base::Context& ctx, const std::string& name);
  base::Result<CertPtr> ObtainWith(const base::Context& ctx, const std::string& name,
                                   const std::string& challenge_type);
  base::Result<CertPtr> FromCache(const std::string& name);
  void StartRenewal(const std::string& name);

  // Protocol steps.
  base::Status Directory(const base::Context& ctx);
  base::Status Account(const base::Context& ctx);
  struct Answer {
    int status = 0;
    std::string location;
    std::string body;
    std::string retry_after;
  };
  base::Result<Answer> Post(const base::Context& ctx, const std::string& url,
                            const std::string* payload /* null: POST-as-GET */, bool use_jwk = false);
  base::Result<std::string> Nonce(const base::Context& ctx);
  base::Status Wait(const base::Context& ctx, const std::string& url, const char* done_status,
                    std::string* body);

  IssuerOptions o_;
  std::atomic<bool> http01_{false};

  std::mutex proto_mu_;  // serialises protocol state below
  std::string new_nonce_url_, new_account_url_, new_order_url_;  // guarded by proto_mu_
  crypto::Key account_key_;                                        // guarded by proto_mu_
  std::string kid_;                                                // guarded by proto_mu_
  std::string thumbprint_;                                         // guarded by proto_mu_
  std::vector<std::string> nonces_;                                // guarded by proto_mu_

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, CertPtr> certs_;                   // guarded by mu_
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
  std::map<std::string, CertPtr> alpn_certs_;               // guarded by mu_: name -> challenge cert
  std::map<std::string, std::string> tokens_;               // guarded by mu_: token -> key authorization
  std::set<std::string> renewing_;                          // guarded by mu_
  std::vector<std::jthread> workers_;                       // guarded by mu_
};

}  // namespace orvanel::acme
