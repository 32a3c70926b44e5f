// The agents CA: a small certificate authority of the engine's own, kept in
// agent-ca.json (its key sealed with the master key) so that every engine of
// a state store issues and checks the same client certificates. Agents send
// a public key; they get certificates of 90 days, renewed in their last 30,
// the previous one accepted while they switch over.
//
//   auto pem = reg->IssueCert(agent.id, public_key_pem, presented_serial);
//   auto [verdict, why] = reg->JudgeCert(agent, presented_der, required, checkin, now);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/deploy/records.h"
#include "internal/json/json.h"

namespace orvanel::deploy {

inline constexpr std::string_view kCADoc = "agent-ca.json";

inline constexpr base::Kind ErrNoPublicKey{"agent_no_public_key", "the agent sent no public key",
                                           base::Category::kValidation};
inline constexpr base::Kind ErrCertNotCurrent{"agent_cert_not_current",
                                              "the client certificate is not this agent's current one",
                                              base::Category::kForbidden};
inline constexpr base::Kind ErrCertExpired{"agent_cert_expired", "the client certificate has expired",
                                           base::Category::kForbidden};

struct caDocument {
  std::string Cert;  // one PEM "CERTIFICATE"
  std::string Key;   // one PEM "EC PRIVATE KEY", sealed
};
ORV_JSON_NAMED(caDocument, "deploy.caDocument", F("cert", &caDocument::Cert), F("key", &caDocument::Key))

// A public key an agent sent: ECDSA P-256 or P-384, or Ed25519.
class PublicKey {
 public:
  struct Impl;
  std::shared_ptr<const Impl> impl;
};
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// The loaded CA: its certificate, key and the pool of the one root.
class AgentsCA {
 public:
  struct Impl;
  explicit AgentsCA(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  absl::Time Expires() const;
  const std::string& CertPEM() const;
  // A client certificate for the common name, from now minus 5 minutes to
  // now plus 90 days.
  base::Result<std::pair<std::string, CertRecord>> issue(std::string_view common_name, const PublicKey& key,
                                                         absl::Time now) const;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A new CA at now: (certificate PEM, key PEM).
base::Result<std::pair<std::string, std::string>> newCA(absl::Time now);
base::Result<std::shared_ptr<AgentsCA>> parseCA(std::string_view cert_pem, std::string_view key_pem);

// Lower-case hex of the serial's big-endian bytes, no leading zero byte.
std::string serialHex(const unsigned char* bytes, size_t n);
// The serial of a certificate (DER); "" when it does not parse.
std::string SerialOf(std::string_view der);

// The subject every agents CA has (O=Orvanel, CN=Orvanel agents CA), as DER:
// what the listener names as the acceptable issuer when it asks an agent.
std::string caSubjectDER();

// Whether the agent is due a new certificate.
bool NeedsCert(const Agent& a, absl::Time now);

enum class Verdict { kAccept, kIssue, kRefuse };
struct Judgement {
  Verdict verdict = Verdict::kAccept;
  std::string message;  // with kRefuse
};

}  // namespace orvanel::deploy
