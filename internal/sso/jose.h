// Compact JWS signatures and JWK key sets over OpenSSL, for ID tokens and
// signed UserInfo answers. Only public-key algorithms pass: RS, PS and ES of
// 256, 384 and 512 bits, and EdDSA over Ed25519; "none" and the HS family
// never do, whatever an issuer lists.
//
//   auto keys = sso::ParseKeySet(jwks_body);
//   auto jws = sso::ParseJWS(token);
//   ORV_CHECK(sso::checkAlgorithm(jws->alg, discovered_algs));
//   auto payload = sso::VerifyJWS(*jws, *keys);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::sso {

struct jwkKey;
struct JWS;

// The public keys of an issuer's jwks_uri. Keys of kinds or curves we do not
// use are skipped, not refused: issuers publish encryption keys beside them.
class KeySet {
 public:
  KeySet();
  ~KeySet();
  KeySet(KeySet&&) noexcept;
  KeySet& operator=(KeySet&&) noexcept;
  size_t size() const;

 private:
  friend base::Result<KeySet> ParseKeySet(std::string_view body);
  friend base::Result<std::string> VerifyJWS(const JWS& jws, const KeySet& keys);
  std::vector<std::unique_ptr<jwkKey>> keys_;
};

base::Result<KeySet> ParseKeySet(std::string_view body);

// One compact JWS, split and its header read.
struct JWS {
  std::string alg, kid;
  std::string signingInput;  // header "." payload, as sent
  std::string payload;       // decoded
  std::string signature;     // decoded
};

// Exactly three base64url parts; a JSON serialization (several signatures)
// and a header with "crit" are refused.
base::Result<JWS> ParseJWS(std::string_view token);

// The algorithm must be a public-key one we verify, and among allowed (an
// empty list allows RS256 only).
base::Status checkAlgorithm(std::string_view alg, const std::vector<std::string>& allowed);

// Tries the keys whose id equals the token's (every key when it names none)
// and whose type and curve fit the algorithm; gives the payload of the first
// that verifies.
base::Result<std::string> VerifyJWS(const JWS& jws, const KeySet& keys);

// What a verified ID token says.
struct IDToken {
  std::string subject, nonce;
  json::Value claims;  // an object
};

// iss equal to issuer, aud holding clientID (and azp naming it when aud
// holds others), exp not passed and nbf not ahead, each with skewSeconds.
base::Result<IDToken> checkClaims(std::string_view payload, std::string_view issuer, std::string_view clientID,
                                  int64_t nowUnix, int64_t skewSeconds = 300);

}  // namespace orvanel::sso
