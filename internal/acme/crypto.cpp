/*
 * Wraps OpenSSL for the ACME client: it makes, stores and reads EC keys, signs JWS requests, and
 * builds the certificate request and the self-signed challenge certificate. Keys and certificates
 * travel as DER or PEM in strings, and SSLError turns OpenSSL's queued error into the message of a
 * failed result. Thumbprint hashes the text JWK returns, and FirstPEMBlock decodes through
 * PEMBlocks. In both certificate builders the signature comes last, because it covers everything
 * set before it.
 */
#include "internal/acme/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/text.h"
#include "internal/egress/ecdsa.h"
#include "internal/json/json.h"

namespace orvanel::acme::crypto {
namespace {

// Takes the oldest queued OpenSSL error, then empties this thread's queue so that a later failure
// does not report a leftover. With nothing queued the message is just what, without a colon.
std::string SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the bytes must be copied before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string B64URL(std::string_view s) { return base::Base64Encode(s, base::Base64::kRawURL); }

// Reads one public coordinate as exactly 32 big-endian bytes. BN_bn2binpad pads with zeros on the
// left, so a value needing only 31 bytes gets one leading zero byte, and it returns -1 when the
// value needs more than 32. A shortened coordinate would change the JWK text and with it the
// thumbprint.
base::Result<std::string> Coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return base::Fail(SSLError("acme: key coordinate"));
  std::string out(32, '\0');
  int n = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_free(bn);
  if (n != 32) return base::Fail("acme: key coordinate does not fit P-256");
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The value uses OpenSSL's configuration syntax, such as "DNS:a.example". The certificate is
// passed as both issuer and subject since it is self-signed. X509_add_ext stores a copy, so ext is
// still owned and freed here.
base::Status AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return base::Fail(SSLError("acme: certificate extension"));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return base::kOk;
}

}  // namespace

// Kept out of line so that users of Key need only the forward declaration of EVP_PKEY, not the
// OpenSSL headers.
void KeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

// Returns the 32 raw digest bytes, not hex. They may include zero bytes, so callers must go by the
// string's size.
std::string SHA256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

base::Result<Key> NewECKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) return base::Fail(SSLError("acme: cannot make a key"));
  return Key(k);
}

base::Result<std::string> KeyToPKCS8(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return base::Fail(SSLError("acme: PKCS #8"));
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer itself, and it has to be released with OPENSSL_free
  // after the copy.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return base::Fail(SSLError("acme: PKCS #8"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<Key> KeyFromPKCS8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Parsing moves p forward past the bytes read, which is why a separate pointer is passed.
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return base::Fail(SSLError("acme: PKCS #8 key"));
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!k) return base::Fail(SSLError("acme: PKCS #8 key"));
  return Key(k);
}

base::Result<std::string> KeyToPEM(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  // The null cipher and password leave the private key unencrypted, so whoever stores this text
  // must restrict access to it; the issuer writes it with mode 0600.
  if (!PEM_write_bio_PKCS8PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return base::Fail(SSLError("acme: key PEM"));
  return BioText(b.get());
}

base::Result<Key> KeyFromPEM(std::string_view pem) {
  // This BIO reads straight from the caller's memory without copying it, so pem must stay alive
  // until the key is parsed.
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return base::Fail(SSLError("no private key"));
  return Key(k);
}

base::Result<std::string> KeyToSEC1(EVP_PKEY* key) {
  // For an EC key the type-specific form is the SEC 1 ECPrivateKey.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return base::Fail("not an EC key");
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return base::Fail(SSLError("SEC 1 key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  // Wipes the private key bytes from OpenSSL's buffer before releasing it.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  return out;
}

base::Result<Key> KeyFromSEC1(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // The key type is named here because this form is type-specific, while PKCS #8 carries its own
  // algorithm identifier.
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!k) return base::Fail(SSLError("x509: failed to parse EC private key"));
  return Key(k);
}

base::Result<std::string> JWK(EVP_PKEY* key) {
  auto x = ORV_TRY(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X));
  auto y = ORV_TRY(Coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y));
  // RFC 7638 hashes exactly these members, in this order, with no blanks.
  json::Value jwk = json::Value::NewObject();
  // Adding a member here, even an optional one such as "kid", would change the thumbprint and so
  // every key authorization built from it.
  jwk.Set("crv", "P-256");
  jwk.Set("kty", "EC");
  jwk.Set("x", B64URL(x));
  jwk.Set("y", B64URL(y));
  return json::Encode(jwk);
}

base::Result<std::string> Thumbprint(EVP_PKEY* key) {
  auto jwk = ORV_TRY(JWK(key));
  return B64URL(SHA256(jwk));
}

base::Result<std::string> SignJWS(EVP_PKEY* key, std::string_view protected_json,
                                  std::string_view payload) {
  std::string prot = B64URL(protected_json);
  std::string pay = B64URL(payload);
  // The signature covers these exact encoded strings, and the same prot and pay go into the JWS
  // below. Encoding the JSON a second time could yield other bytes and a signature that does not
  // verify. An empty payload leaves the input ending in the dot.
  std::string input = prot + "." + pay;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t siglen = 0;
  std::string der;
  // The first EVP_DigestSign call has no output buffer and only reports the largest possible
  // signature size.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &siglen, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    der.resize(siglen);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &siglen,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // A DER signature varies in length: up to 72 bytes may be reserved for P-256 and 70 written,
    // so the unused tail is cut off.
    der.resize(siglen);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::Fail(SSLError("acme: cannot sign"));
  // JWS wants r||s, each 32 bytes, not the DER sequence.
  auto raw = egress::ecdsaDERToRaw(der, 32);
  if (!raw) return base::Fail(SSLError("acme: signature"));
  json::Value jws = json::Value::NewObject();
  jws.Set("protected", prot);
  jws.Set("payload", pay);
  jws.Set("signature", B64URL(*raw));
  return json::Encode(jws);
}

base::Result<std::string> MakeCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail("acme: a certificate request needs a name");
  X509_REQ* req = X509_REQ_new();
  // The subject belongs to req and must not be freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req, key);
  std::string san;
  // Builds one list in OpenSSL's syntax: a.example and b.example give
  // "DNS:a.example,DNS:b.example".
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  bool ok = ext != nullptr;
  if (ok) {
    // The stack now owns ext, so the single pop_free below releases both, also when ext was null
    // and nothing was pushed.
    sk_X509_EXTENSION_push(exts, ext);
    // Signing has to follow the key, the subject and the extensions, as it covers them all.
    ok = X509_REQ_add_extensions(req, exts) == 1 && X509_REQ_sign(req, key, EVP_sha256()) > 0;
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  std::string out;
  if (ok) {
    unsigned char* der = nullptr;
    int n = i2d_X509_REQ(req, &der);
    if (n > 0) {
      out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
    } else {
      ok = false;
    }
  }
  X509_REQ_free(req);
  if (!ok) return base::Fail(SSLError("acme: certificate request"));
  return out;
}

base::Result<std::string> ChallengeCert(EVP_PKEY* key, std::string_view name,
                                        std::string_view key_authorization) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  X509* x = cert.get();
  // Versions are encoded from zero, so 2 means X.509 v3, the first version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so the serial is positive as a 16-byte DER INTEGER: a first byte of 0xff
  // becomes 0x7f, where DER would otherwise need an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // Validity starts an hour in the past, so a validator whose clock runs somewhat behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  std::string cn(name);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, key);
  ORV_CHECK(AddExt(x, NID_subject_alt_name, ("DNS:" + cn).c_str()));
  // id-pe-acmeIdentifier: the extension value is the DER OCTET STRING of the digest.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  std::string digest = SHA256(key_authorization);
  // Tag 0x04 and length 0x20 (32) precede the digest, 34 bytes in all. The explicit count of 2
  // takes just the header. This nested encoding is needed because the extension call wraps the
  // bytes it is given in an outer OCTET STRING.
  std::string value = std::string("\x04\x20", 2) + digest;
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size()));
  // The argument 1 marks the extension critical, which the TLS-ALPN-01 challenge requires.
  X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, os);
  ASN1_OCTET_STRING_free(os);
  ASN1_OBJECT_free(oid);
  if (!ext) return base::Fail(SSLError("acme: challenge extension"));
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(x, key, EVP_sha256()) <= 0) return base::Fail(SSLError("acme: challenge certificate"));
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return base::Fail(SSLError("acme: challenge certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Matches the type exactly, so "PRIVATE KEY" does not pick up an "EC PRIVATE KEY" block. A block
// without its END line stops the scan, and the blocks found before it are still returned.
std::vector<std::string> PEMBlocks(std::string_view pem, std::string_view type) {
  std::vector<std::string> out;
  std::string begin = "-----BEGIN " + std::string(type) + "-----";
  std::string end = "-----END " + std::string(type) + "-----";
  size_t pos = 0;
  while (true) {
    size_t b = pem.find(begin, pos);
    if (b == std::string_view::npos) break;
    size_t e = pem.find(end, b);
    if (e == std::string_view::npos) break;
    std::string body;
    for (char c : pem.substr(b + begin.size(), e - b - begin.size())) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    auto der = base::Base64Decode(body);
    // A body that is not valid Base64 is left out without an error, so callers must check for an
    // empty result.
    if (der) out.push_back(std::move(*der));
    pos = e + end.size();
  }
  return out;
}

// The arguments are swapped on the way: the base function takes the type first.
std::string PEMEncode(std::string_view der, std::string_view type) { return base::PEMEncode(type, der); }

std::optional<PEMBlock> FirstPEMBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t b = pem.find(kBegin);
  while (b != std::string_view::npos) {
    size_t type_end = pem.find("-----", b + kBegin.size());
    if (type_end == std::string_view::npos) return std::nullopt;
    std::string type(pem.substr(b + kBegin.size(), type_end - b - kBegin.size()));
    // A line break inside the type means this BEGIN line lacks its own closing dashes and the
    // match came from a later line, so the marker is passed over.
    if (type.find('\n') == std::string::npos) {
      auto blocks = PEMBlocks(pem.substr(b), type);
      if (!blocks.empty()) return PEMBlock{type, std::move(blocks.front())};
    }
    // Searching on from behind this marker makes each round advance, so the loop ends.
    b = pem.find(kBegin, b + kBegin.size());
  }
  return std::nullopt;
}

}  // namespace orvanel::acme::crypto
