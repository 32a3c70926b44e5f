/*
 * Decodes compact signed tokens and JSON key sets, verifies signatures with OpenSSL and checks the
 * claims of an ID token. ParseJWS and ParseKeySet only decode, so the fields of a JWS are unproven
 * until VerifyJWS returns the payload, which is the text to give to checkClaims. checkAlgorithm is
 * a separate step: VerifyJWS does not know the issuer's list and accepts whatever kAlgs names.
 * That table drives both the choice of key and the way a signature is verified.
 */
#include "internal/sso/jose.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/egress/ecdsa.h"

namespace orvanel::sso {

namespace {

// RSA with PKCS #1 v1.5 padding and with PSS are separate families: they use the same keys but set
// up verification differently.
enum class family { kRSA, kPSS, kEC, kEd };

// md is a function and not a digest pointer, because OpenSSL's getters cannot be called in a
// constant expression.
struct algInfo {
  std::string_view name;
  family fam;
  const EVP_MD* (*md)();
  std::string_view curve;  // EC and OKP: the JWK "crv"
  size_t half = 0;         // EC: bytes of r and of s
};

// Ed25519 hashes internally, and OpenSSL requires a null digest when verifying with it.
const EVP_MD* noDigest() { return nullptr; }

// An algorithm missing here is refused everywhere, "none" and the HMAC family included. For ES512
// the half is 66 bytes, as 521 bits do not fit in 65.
constexpr algInfo kAlgs[] = {
    {"RS256", family::kRSA, EVP_sha256, ""},      {"RS384", family::kRSA, EVP_sha384, ""},
    {"RS512", family::kRSA, EVP_sha512, ""},      {"PS256", family::kPSS, EVP_sha256, ""},
    {"PS384", family::kPSS, EVP_sha384, ""},      {"PS512", family::kPSS, EVP_sha512, ""},
    {"ES256", family::kEC, EVP_sha256, "P-256", 32}, {"ES384", family::kEC, EVP_sha384, "P-384", 48},
    {"ES512", family::kEC, EVP_sha512, "P-521", 66}, {"EdDSA", family::kEd, noDigest, "Ed25519"},
};

const algInfo* findAlg(std::string_view alg) {
  for (const auto& a : kAlgs) {
    if (a.name == alg) return &a;
  }
  return nullptr;
}

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;

// Fails on a missing, empty or non-string member as well as on bad base64url, so a success is
// decoded key material.
base::Result<std::string> b64(const json::Value& jwk, std::string_view member) {
  const json::Value* v = jwk.Find(member);
  if (v == nullptr || !v->is_string() || v->AsString().empty()) return base::Failf("no {} member", base::Quote(member));
  auto raw = base::Base64Decode(v->AsString(), base::Base64::kRawURL);
  if (!raw) return base::Failf("member {} is not base64url", base::Quote(member));
  return raw;
}

// Missing and non-string members both give an empty string, so callers cannot tell them apart.
std::string text(const json::Value& obj, std::string_view member) {
  const json::Value* v = obj.Find(member);
  return v != nullptr && v->is_string() ? v->AsString() : "";
}

// Returns null on any OpenSSL failure. The builder stays the caller's to free; the parameters and
// the context are freed here on every path.
pkeyPtr fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return pkeyPtr(key);
}

BIGNUM* bn(const std::string& raw) {
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), nullptr);
}

pkeyPtr rsaKey(const std::string& n, const std::string& e) {
  BIGNUM* bn_n = bn(n);
  BIGNUM* bn_e = bn(e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  pkeyPtr key;
  if (bn_n != nullptr && bn_e != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) == 1) {
    // The builder keeps pointers to the two numbers until it is turned into parameters, so they
    // may be freed only after this call.
    key = fromParams("RSA", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

pkeyPtr ecKey(std::string_view crv, const std::string& x, const std::string& y, size_t half) {
  // Every curve name but the first two becomes secp521r1, so the caller must already have ruled
  // out unknown names.
  const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : "secp521r1";
  // Coordinates must have the full width, leading zeros included: for P-256, an x of 31 bytes is
  // refused and not padded.
  if (x.size() != half || y.size() != half) return nullptr;
  // An uncompressed point is the byte 4 followed by x and y, 65 bytes in all for P-256. The string
  // must live until fromParams has read it.
  std::string point = "\x04" + x + y;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  pkeyPtr key;
  if (bld != nullptr && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    key = fromParams("EC", bld);
  }
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

// One usable key of the set. An empty kid or alg means the set did not give one.
struct jwkKey {
  std::string kid, kty, crv, alg;
  pkeyPtr key;
};

// Defaulted here, after jwkKey is complete, because deleting one through a unique_ptr needs the
// full type.
KeySet::KeySet() = default;
KeySet::~KeySet() = default;
KeySet::KeySet(KeySet&&) noexcept = default;
KeySet& KeySet::operator=(KeySet&&) noexcept = default;
size_t KeySet::size() const { return keys_.size(); }

base::Result<KeySet> ParseKeySet(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return base::Wrap(doc.error(), "the key set is not JSON");
  const json::Value* list = doc->is_object() ? doc->Find("keys") : nullptr;
  if (list == nullptr || !list->is_array()) return base::Fail("the key set has no \"keys\" list");
  KeySet set;
  for (const auto& jwk : list->items()) {
    // An entry that cannot be used is skipped, not an error, so one odd key does not disable the
    // rest. The set may therefore come back empty, which shows up in VerifyJWS as having no key.
    if (!jwk.is_object()) continue;
    auto k = std::make_unique<jwkKey>();
    k->kid = text(jwk, "kid");
    k->kty = text(jwk, "kty");
    k->crv = text(jwk, "crv");
    k->alg = text(jwk, "alg");
    const std::string use = text(jwk, "use");
    // A key marked for another purpose, such as "enc", is left out; one without a use is kept.
    if (!use.empty() && use != "sig") continue;
    if (k->kty == "RSA") {
      auto n = b64(jwk, "n"), e = b64(jwk, "e");
      if (!n || !e) continue;
      // Below 2048 bits an RSA signature proves little.
      if (n->size() < 256) continue;
      k->key = rsaKey(*n, *e);
    } else if (k->kty == "EC") {
      // Zero marks an unknown curve and is refused below, before ecKey can take it for P-521.
      size_t half = k->crv == "P-256" ? 32 : k->crv == "P-384" ? 48 : k->crv == "P-521" ? 66 : 0;
      auto x = b64(jwk, "x"), y = b64(jwk, "y");
      if (half == 0 || !x || !y) continue;
      k->key = ecKey(k->crv, *x, *y, half);
    } else if (k->kty == "OKP" && k->crv == "Ed25519") {
      auto x = b64(jwk, "x");
      if (!x || x->size() != 32) continue;
      k->key = pkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                   reinterpret_cast<const unsigned char*>(x->data()), x->size()));
    }
    // An unknown key type, or a key OpenSSL would not build, leaves this null and is dropped, so
    // each key in the set can be used.
    if (k->key) set.keys_.push_back(std::move(k));
  }
  return set;
}

// Checks the form only and verifies nothing. The input is trimmed first, so the signing input has
// no surrounding white space.
base::Result<JWS> ParseJWS(std::string_view token) {
  token = base::TrimASCIISpace(token);
  if (!token.empty() && token.front() == '{') {
    return base::Fail("the token is in the JSON serialization; only the compact form with one signature is taken");
  }
  auto parts = std::vector<std::string_view>{};
  size_t start = 0;
  // Runs one step past the end so that the last part is closed as well. "a.b." gives three parts
  // with an empty third, and an encrypted token with its five parts is refused by the count.
  for (size_t i = 0; i <= token.size(); ++i) {
    if (i == token.size() || token[i] == '.') {
      parts.push_back(token.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3) return base::Fail("the token is not a compact JWS of three parts");
  auto header = base::Base64Decode(parts[0], base::Base64::kRawURL);
  auto payload = base::Base64Decode(parts[1], base::Base64::kRawURL);
  auto sig = base::Base64Decode(parts[2], base::Base64::kRawURL);
  if (!header || !payload || !sig) return base::Fail("the token's parts are not base64url");
  auto h = json::Parse(*header);
  if (!h || !h->is_object()) return base::Fail("the token's header is not a JSON object");
  JWS out;
  const json::Value* alg = h->Find("alg");
  if (alg == nullptr || !alg->is_string()) return base::Fail("the token's header names no algorithm");
  out.alg = alg->AsString();
  out.kid = text(*h, "kid");
  // A critical extension we do not know must make the token fail (RFC 7515
  // 4.1.11), and we know none.
  if (h->Find("crit") != nullptr) return base::Fail("the token's header has critical extensions");
  // The signature covers the encoded text, not the decoded parts. For "aa.bb.cc" the length is 2 +
  // 1 + 2, which gives "aa.bb".
  out.signingInput = std::string(token.substr(0, parts[0].size() + 1 + parts[1].size()));
  out.payload = std::move(*payload);
  out.signature = std::move(*sig);
  return out;
}

base::Status checkAlgorithm(std::string_view alg, const std::vector<std::string>& allowed) {
  if (findAlg(alg) == nullptr) {
    return base::Failf("the token's algorithm {} is not accepted (RS, PS, ES or EdDSA)", base::Quote(alg));
  }
  // An issuer that lists nothing gets RS256 alone. Otherwise the match is exact, so the header
  // cannot choose an algorithm the issuer did not name.
  if (allowed.empty() ? alg != "RS256" : std::find(allowed.begin(), allowed.end(), alg) == allowed.end()) {
    return base::Failf("the token's algorithm {} is not among those the issuer lists", base::Quote(alg));
  }
  return base::kOk;
}

namespace {

// Ties the token's algorithm to the kind of key, so a header cannot have a key used with another
// family. A key that names an algorithm is held to it: an RSA key marked RS256 is not tried for
// PS256.
bool fits(const algInfo& a, const jwkKey& k) {
  if (!k.alg.empty() && k.alg != a.name) return false;
  switch (a.fam) {
    case family::kRSA:
    case family::kPSS:
      return k.kty == "RSA";
    case family::kEC:
      return k.kty == "EC" && k.crv == a.curve;
    case family::kEd:
      return k.kty == "OKP" && k.crv == a.curve;
  }
  return false;
}

bool verifyWith(const algInfo& a, EVP_PKEY* key, std::string_view input, std::string_view sig) {
  // Declared outside the block because sig points into it until the verification below.
  std::string der;
  if (a.fam == family::kEC) {
    // JWS carries r||s of exactly the curve's size; a DER signature (or any
    // other length) is refused rather than guessed at.
    if (sig.size() != 2 * a.half) return false;
    auto d = egress::ecdsaRawToDER(sig);
    if (!d) return false;
    der = std::move(*d);
    sig = der;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, &pctx, a.md(), nullptr, key) == 1;
  if (ok && a.fam == family::kRSA) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  if (ok && a.fam == family::kPSS) {
    // JWS fixes the PSS salt to the length of the digest, 32 bytes for PS256, so other salt
    // lengths are refused.
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  // The one-shot call is needed for Ed25519, which OpenSSL does not verify in pieces. Only 1 means
  // success; 0 and negative results both count as failure.
  ok = ok && EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  // Frees pctx too, which belongs to the digest context.
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

// With a key id, only keys bearing it are tried; without one, each fitting key is. Several keys
// may share an id, so a failed signature moves on to the next instead of ending the search.
base::Result<std::string> VerifyJWS(const JWS& jws, const KeySet& keys) {
  const algInfo* a = findAlg(jws.alg);
  if (a == nullptr) return base::Failf("the token's algorithm {} is not accepted (RS, PS, ES or EdDSA)", base::Quote(jws.alg));
  bool tried = false;
  for (const auto& k : keys.keys_) {
    if (!jws.kid.empty() && k->kid != jws.kid) continue;
    if (!fits(*a, *k)) continue;
    tried = true;
    if (verifyWith(*a, k->key.get(), jws.signingInput, jws.signature)) return jws.payload;
  }
  // Separates having no suitable key from a signature that did not match. The first can mean that
  // the key set held by the caller is older than the token.
  if (!tried) {
    if (!jws.kid.empty()) {
      return base::Failf("the issuer's key set has no {} key with the id {}", jws.alg, base::Quote(jws.kid));
    }
    return base::Failf("the issuer's key set has no key for {}", jws.alg);
  }
  return base::Fail("the token's signature does not verify with the issuer's keys");
}

// Expects a payload whose signature has been verified. The nonce is copied out and not compared,
// so that check is left to the caller.
base::Result<IDToken> checkClaims(std::string_view payload, std::string_view issuer, std::string_view clientID,
                                  int64_t nowUnix, int64_t skewSeconds) {
  auto doc = json::Parse(payload);
  if (!doc || !doc->is_object()) return base::Fail("the token's claims are not a JSON object");
  IDToken out;
  const std::string iss = text(*doc, "iss");
  // Compared byte for byte, so a trailing slash on one side is enough to refuse the token.
  if (iss != issuer) return base::Failf("the token's issuer {} is not {}", base::Quote(iss), base::Quote(issuer));
  const json::Value* aud = doc->Find("aud");
  std::vector<std::string> auds;
  // The audience may be one string or a list; entries of a list that are not strings are ignored
  // and do not count as further audiences.
  if (aud != nullptr && aud->is_string()) auds.push_back(aud->AsString());
  if (aud != nullptr && aud->is_array()) {
    for (const auto& v : aud->items()) {
      if (v.is_string()) auds.push_back(v.AsString());
    }
  }
  if (std::find(auds.begin(), auds.end(), clientID) == auds.end()) {
    return base::Failf("the token is not meant for the client {}", base::Quote(clientID));
  }
  // With several audiences, the party the token was issued to must be us
  // (OpenID Connect Core 3.1.3.7).
  if (auds.size() > 1) {
    const std::string azp = text(*doc, "azp");
    if (azp != clientID) return base::Failf("the token was issued to {}, not to this client", base::Quote(azp));
  }
  // A claim of the wrong type counts as absent: an "exp" given as a string fails for want of an
  // expiry, while such an "nbf" is passed over.
  auto number = [&](std::string_view member) -> std::optional<double> {
    const json::Value* v = doc->Find(member);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->AsDouble();
  };
  auto exp = number("exp");
  if (!exp) return base::Fail("the token has no expiry");
  // The skew widens both ends. With exp 1000 and a skew of 60, the token is taken up to 1060 and
  // refused at 1061; with nbf 1000 it is taken from 940.
  if (*exp + static_cast<double>(skewSeconds) < static_cast<double>(nowUnix)) return base::Fail("the token has expired");
  if (auto nbf = number("nbf"); nbf && *nbf > static_cast<double>(nowUnix + skewSeconds)) {
    return base::Fail("the token is not valid yet");
  }
  out.subject = text(*doc, "sub");
  if (out.subject.empty()) return base::Fail("the token has no subject");
  out.nonce = text(*doc, "nonce");
  // Moved last, since the reads above, the number lambda among them, still use the document.
  out.claims = std::move(*doc);
  return out;
}

}  // namespace orvanel::sso
