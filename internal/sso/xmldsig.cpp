/*
 * Decides whether an XML signature covers a given element and was made with the key of one of the
 * given certificates. verifySignature reads the algorithms from SignedInfo, recomputes the
 * element's digest with the signature left out, and compares it with the digest SignedInfo states.
 * It then canonicalizes SignedInfo, hashes it and passes the hash to verifyWith, which tries the
 * certificates in turn. Both halves are needed: the digest ties the element to SignedInfo, and the
 * key ties SignedInfo to the provider. Decoded keys are the state shared between calls, in a map
 * inside publicKey behind a mutex.
 */
#include "internal/sso/xmldsig.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/egress/ecdsa.h"
#include "internal/sso/c14n.h"

namespace orvanel::sso {
namespace {

struct sigEntry {
  std::string_view uri;
  sigAlg alg;
};
// The flag is true for ECDSA and false for RSA. The SHA-1 rows stay in the table although they may
// be refused, so that a caller who disallows SHA-1 gets kSHA1Refused and not the sentence about an
// unsupported algorithm.
constexpr sigEntry kSignatureAlgs[] = {
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", {digestKind::kSHA256, false}},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha384", {digestKind::kSHA384, false}},
    {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", {digestKind::kSHA512, false}},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256", {digestKind::kSHA256, true}},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha384", {digestKind::kSHA384, true}},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha512", {digestKind::kSHA512, true}},
    {"http://www.w3.org/2000/09/xmldsig#rsa-sha1", {digestKind::kSHA1, false}},
    {"http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha1", {digestKind::kSHA1, true}},
};

struct digestEntry {
  std::string_view uri;
  digestKind kind;
};
// The URIs follow no common prefix: SHA-256 and SHA-512 come from the xmlenc namespace and SHA-384
// from xmldsig-more. They are compared whole for that reason.
constexpr digestEntry kDigestAlgs[] = {
    {"http://www.w3.org/2001/04/xmlenc#sha256", digestKind::kSHA256},
    {"http://www.w3.org/2001/04/xmldsig-more#sha384", digestKind::kSHA384},
    {"http://www.w3.org/2001/04/xmlenc#sha512", digestKind::kSHA512},
    {"http://www.w3.org/2000/09/xmldsig#sha1", digestKind::kSHA1},
};

// Null passes through, so a lookup under an absent parent is simply absent. Elements of the same
// local name in another namespace do not count.
const xmlNode* dsig(const xmlNode* e, std::string_view local) { return e ? e->child(kXMLDSig, local) : nullptr; }

// The free function is a template argument, which keeps the deleter empty and the unique_ptr as
// small as a bare pointer.
template <typename T, void (*F)(T*)>
struct freer {
  void operator()(T* p) const { F(p); }
};
using pkeyCtx = std::unique_ptr<EVP_PKEY_CTX, freer<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using x509Ptr = std::unique_ptr<X509, freer<X509, X509_free>>;

// Keys too weak to trust a signature to, whatever the provider sends.
bool strongEnough(EVP_PKEY* key, bool ec) {
  // RSA goes by modulus length: a 1024-bit key passes and a 512-bit one does not.
  if (!ec) return EVP_PKEY_get_bits(key) >= 1024;
  char name[64] = {};
  size_t len = 0;
  // A key whose curve name cannot be read is refused, as the check below has nothing to compare.
  if (!EVP_PKEY_get_group_name(key, name, sizeof name, &len)) return false;
  std::string_view g(name, len);
  // prime256v1 is OpenSSL's name for P-256.
  return g == "prime256v1" || g == "secp384r1" || g == "secp521r1";
}

// Takes a finished digest, not the signed text, and k must be the hash that made it. For RSA the
// PKCS#1 block names its hash, so the wrong k makes a good signature fail.
bool verifyKey(EVP_PKEY* key, digestKind k, bool ec, std::string_view digest, std::string_view sig) {
  pkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
  // Padding is an RSA setting; applied to an EC key the call would fail and the signature with it.
  if (!ec && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return false;
  if (EVP_PKEY_CTX_set_signature_md(ctx.get(), mdOf(k)) <= 0) return false;
  // Declared outside the branch because sig is pointed at its bytes there and EVP_PKEY_verify
  // reads them afterwards.
  std::string der;
  if (ec) {
    // XML Signature writes r and s at equal width; OpenSSL verifies DER.
    auto d = egress::ecdsaRawToDER(sig);
    if (!d) return false;
    der = std::move(*d);
    sig = der;
  }
  int ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  // OpenSSL gives 0 for a mismatch and may give a negative value for an error; both must count as
  // not verified, so a plain truth test would not do.
  return ok == 1;
}

// Decoding a certificate and its key costs about as much as the
// verification, so the keys of the certificates met are kept by their DER.
std::shared_ptr<EVP_PKEY> publicKey(const egress::Certificate& c) {
  static std::mutex mu;
  // A certificate that does not decode is kept too, with a null key, which saves decoding it again
  // on the next call.
  static std::unordered_map<std::string, std::shared_ptr<EVP_PKEY>> keys;  // guarded by mu
  {
    std::lock_guard lock(mu);
    if (auto it = keys.find(c.der); it != keys.end()) return it->second;
  }
  // d2i_X509 moves the pointer it is given past what it read, hence this separate copy.
  auto* p = reinterpret_cast<const unsigned char*>(c.der.data());
  // Decoding runs without the lock. Two threads may decode the same certificate at once; emplace
  // keeps the first key, and the second thread returns its own equal one.
  x509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(c.der.size())));
  std::shared_ptr<EVP_PKEY> key(x ? X509_get_pubkey(x.get()) : nullptr, EVP_PKEY_free);
  std::lock_guard lock(mu);
  // The map is emptied when a new key finds 64 entries in it, which bounds its size. Callers still
  // using a dropped key hold it through their shared_ptr.
  if (keys.size() >= 64) keys.clear();
  keys.emplace(c.der, key);
  return key;
}

}  // namespace

// The objects returned belong to OpenSSL and are not freed by the caller.
const EVP_MD* mdOf(digestKind k) {
  switch (k) {
    case digestKind::kSHA1: return EVP_sha1();
    case digestKind::kSHA384: return EVP_sha384();
    case digestKind::kSHA512: return EVP_sha512();
    default: return EVP_sha256();
  }
}

const xmlNode* signatureOf(const xmlNode& e) { return e.child(kXMLDSig, "Signature"); }

base::Result<sigAlg> signatureHash(std::string_view uri, bool allowSHA1) {
  for (const auto& a : kSignatureAlgs) {
    if (a.uri != uri) continue;
    // The check follows the match, so it covers RSA and ECDSA with SHA-1 alike.
    if (a.alg.digest == digestKind::kSHA1 && !allowSHA1) return base::Fail(std::string(kSHA1Refused));
    return a.alg;
  }
  return base::Failf("unsupported signature algorithm {} (RSA or ECDSA with SHA-256, SHA-384 or SHA-512 are)",
                     base::Quote(uri));
}

// Has its own SHA-1 check because the two algorithms are chosen separately: an rsa-sha256
// signature may still name a SHA-1 digest.
base::Result<digestKind> digestHash(std::string_view uri, bool allowSHA1) {
  for (const auto& a : kDigestAlgs) {
    if (a.uri != uri) continue;
    if (a.kind == digestKind::kSHA1 && !allowSHA1) return base::Fail(std::string(kSHA1Refused));
    return a.kind;
  }
  return base::Failf("unsupported digest algorithm {}", base::Quote(uri));
}

// Gives raw bytes, not hex: 32 for SHA-256. A failed digest gives an empty string.
std::string hashOf(digestKind k, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, mdOf(k), nullptr)) return {};
  return std::string(reinterpret_cast<char*>(out), n);
}

bool verifyWith(const std::vector<egress::Certificate>& certs, digestKind k, bool ecdsa, std::string_view digest,
                std::string_view sig) {
  // r and s are the two halves, 32 bytes each for P-256, so an odd or empty value cannot be split.
  if (ecdsa && (sig.empty() || sig.size() % 2 != 0)) return false;
  for (const auto& c : certs) {
    // Holding the shared_ptr keeps the key alive if another thread empties the map meanwhile.
    std::shared_ptr<EVP_PKEY> held = publicKey(c);
    EVP_PKEY* key = held.get();
    // An unreadable or unsuitable certificate is passed over and does not end the search, so a
    // later one can still verify.
    if (!key) continue;
    int id = EVP_PKEY_get_base_id(key);
    bool ec = id == EVP_PKEY_EC;
    // The key type must agree with the algorithm the signature names; an RSA key is not tried on
    // an ECDSA signature, nor the reverse.
    if ((!ec && id != EVP_PKEY_RSA) || ec != ecdsa || !strongEnough(key, ec)) continue;
    if (verifyKey(key, k, ec, digest, sig)) {
      // Failed attempts leave entries in OpenSSL's per-thread error queue. Both exits clear it so
      // that later OpenSSL calls on this thread do not report them.
      ERR_clear_error();
      return true;
    }
  }
  ERR_clear_error();
  return false;
}

base::Status verifySignature(const xmlNode& s, const xmlNode& e, const std::vector<egress::Certificate>& certs,
                             bool allowSHA1) {
  // Compares node identity, not names or IDs, so a signature that sits elsewhere in the same
  // document is refused.
  if (s.parent != &e) return base::Fail("the signature is not inside the element it should sign");
  std::string_view id = e.attr("ID");
  if (id.empty()) return base::Fail("the signed element has no ID");
  const xmlNode* si = dsig(&s, "SignedInfo");
  if (!si) return base::Fail("the signature has no SignedInfo");
  const xmlNode* cm = dsig(si, "CanonicalizationMethod");
  if (!cm) return base::Fail("the signature names no canonicalization method");
  c14n siMethod = ORV_TRY(c14nFor(cm->attr("Algorithm"), cm));
  const xmlNode* sm = dsig(si, "SignatureMethod");
  if (!sm) return base::Fail("the signature names no signature method");
  sigAlg alg = ORV_TRY(signatureHash(sm->attr("Algorithm"), allowSHA1));
  // Counts them all, since child would take the first and silently ignore a second.
  auto refs = si->elems(kXMLDSig, "Reference");
  if (refs.size() != 1) return base::Failf("the signature has {} references; SAML signatures have one", refs.size());
  const xmlNode* ref = refs[0];
  std::string_view uri = ref->attr("URI");
  // For the ID _a1 the URI must be #_a1, 4 bytes against 3 + 1. The length comes first, so uri[0]
  // is read on a non-empty string; an empty URI, meaning the whole document, is refused there.
  if (uri.size() != id.size() + 1 || uri[0] != '#' || uri.substr(1) != id) {
    return base::Failf("the signature's reference {} is not the signed element (#{})", base::Quote(uri), id);
  }
  const xmlNode* ts = dsig(ref, "Transforms");
  if (!ts) return base::Fail("the reference lacks the enveloped-signature transform");
  bool enveloped = false;
  int canonical = 0;
  // Stands when the reference lists no canonicalization transform: inclusive canonicalization, the
  // default in XML Signature.
  c14n refMethod{false, {}};
  for (const xmlNode* t : ts->elems(kXMLDSig, "Transform")) {
    std::string_view a = t->attr("Algorithm");
    // Only noted here, because the removal happens in the canonicalize call below. Its place in
    // the list and repeats of it therefore make no difference.
    if (a == kEnvelopedSignature) {
      enveloped = true;
      continue;
    }
    // Whatever is neither the enveloped transform nor a known canonicalization, XPath for example,
    // ends the check here.
    auto m = c14nFor(a, t);
    if (!m) return base::Failf("unsupported transform {}", base::Quote(a));
    refMethod = std::move(*m);
    canonical++;
  }
  if (canonical > 1) return base::Fail("the reference has more than one canonicalization transform");
  if (!enveloped) return base::Fail("the reference lacks the enveloped-signature transform");
  const xmlNode* dm = dsig(ref, "DigestMethod");
  if (!dm) return base::Fail("the reference names no digest method");
  digestKind dk = ORV_TRY(digestHash(dm->attr("Algorithm"), allowSHA1));
  const xmlNode* dv = dsig(ref, "DigestValue");
  if (!dv) return base::Fail("the reference has no digest value");
  auto want = decodeBase64(dv->content());
  if (!want) return base::Wrap(want.error(), "the digest value is not base64");
  // Passing the signature as the part to leave out carries out the enveloped transform; other
  // Signature elements inside e remain in the bytes.
  std::string bytes = ORV_TRY(refMethod.canonicalize(e, &s));
  std::string got = hashOf(dk, bytes);
  // The lengths are compared first because CRYPTO_memcmp reads got.size() bytes from both sides.
  if (got.size() != want->size() || CRYPTO_memcmp(got.data(), want->data(), got.size()) != 0) {
    return base::Fail("the digest does not match: the signed content was changed");
  }
  const xmlNode* sv = dsig(&s, "SignatureValue");
  if (!sv) return base::Fail("the signature has no value");
  auto value = decodeBase64(sv->content());
  if (!value) return base::Wrap(value.error(), "the signature value is not base64");
  // This is the same node the reference and digest were read from, canonicalized by the method it
  // names for itself, which may differ from refMethod.
  std::string signedInfo = ORV_TRY(siMethod.canonicalize(*si, nullptr));
  // The hash here comes from the signature algorithm and need not be the one used for the digest
  // above.
  if (!verifyWith(certs, alg.digest, alg.ecdsa, hashOf(alg.digest, signedInfo), *value)) {
    return base::Fail("the signature does not verify with the provider's certificate");
  }
  return base::kOk;
}

}  // namespace orvanel::sso
