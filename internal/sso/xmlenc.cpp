/*
 * Opens an EncryptedAssertion in two stages: an RSA private key unwraps the AES content key, and
 * that key decrypts the content, which is parsed into a document of its own. decryptAssertion
 * drives the order: it settles both algorithms from the XML before any unwrap, tries the keys
 * until one opens, checks the key's length against the cipher, and hands the plaintext to
 * parseDecrypted. The first failure ends the run with its sentence. The state shared between calls
 * is the rsaDecryptions counter.
 */
#include "internal/sso/xmlenc.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <optional>

#include "internal/base/text.h"
#include "internal/sso/c14n.h"
#include "internal/sso/response.h"

namespace orvanel::sso {

std::atomic<uint64_t> rsaDecryptions{0};

namespace {

struct cipherEntry {
  std::string_view uri;
  cipherSpec spec;
};
constexpr cipherEntry kCiphers[] = {
    {"http://www.w3.org/2001/04/xmlenc#aes128-cbc", {16, false}},
    {"http://www.w3.org/2001/04/xmlenc#aes192-cbc", {24, false}},
    {"http://www.w3.org/2001/04/xmlenc#aes256-cbc", {32, false}},
    {"http://www.w3.org/2009/xmlenc11#aes128-gcm", {16, true}},
    {"http://www.w3.org/2009/xmlenc11#aes192-gcm", {24, true}},
    {"http://www.w3.org/2009/xmlenc11#aes256-gcm", {32, true}},
};

constexpr std::string_view kOAEPMGF1P = "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p";
constexpr std::string_view kOAEP11 = "http://www.w3.org/2009/xmlenc11#rsa-oaep";
constexpr std::string_view kRSA15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";

struct mgfEntry {
  std::string_view uri;
  digestKind kind;
};
constexpr mgfEntry kMGFs[] = {
    {"http://www.w3.org/2009/xmlenc11#mgf1sha1", digestKind::kSHA1},
    {"http://www.w3.org/2009/xmlenc11#mgf1sha256", digestKind::kSHA256},
    {"http://www.w3.org/2009/xmlenc11#mgf1sha384", digestKind::kSHA384},
    {"http://www.w3.org/2009/xmlenc11#mgf1sha512", digestKind::kSHA512},
};

// Used for each failure inside decryptContent, so a bad length, a wrong tag and bad padding read
// the same.
constexpr std::string_view kNoDecrypt = "the encrypted assertion does not decrypt";

// The key's length alone picks the AES size; any length but 16, 24 or 32 gives null, which
// decryptContent turns into its failure.
const EVP_CIPHER* aesOf(size_t keyBytes, bool gcm) {
  switch (keyBytes) {
    case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_cbc();
    case 32: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    default: return nullptr;
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One OAEP unwrap; none when the key does not open it.
std::optional<std::string> unwrap(EVP_PKEY* key, const oaepSpec& o, std::string_view wrapped) {
  // Counted before the set-up, so an attempt that fails early counts too. Relaxed order is enough,
  // as the count orders no other memory.
  rsaDecryptions.fetch_add(1, std::memory_order_relaxed);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The padding mode has to come first: OpenSSL takes the OAEP digest and label only on a context
  // already set to OAEP.
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), mdOf(o.digest)) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mdOf(o.mgf)) <= 0) {
    return std::nullopt;
  }
  if (!o.label.empty()) {
    // On success the context owns the label and releases it with OPENSSL_free, hence a copy from
    // OpenSSL's allocator. On failure it is still ours to free; OPENSSL_free accepts null, which
    // covers a failed copy.
    auto* label = static_cast<unsigned char*>(OPENSSL_memdup(o.label.data(), o.label.size()));
    if (!label || EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), label, static_cast<int>(o.label.size())) <= 0) {
      OPENSSL_free(label);
      return std::nullopt;
    }
  }
  size_t n = 0;
  // Without an output buffer this only asks for the upper bound, 256 for a 2048-bit key. The
  // second call puts the real length in n, say 16 for an AES-128 key, and the resize cuts to it.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, U(wrapped), wrapped.size()) <= 0) return std::nullopt;
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(wrapped), wrapped.size()) <=
      0) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace

base::Result<cipherSpec> contentCipher(std::string_view uri) {
  for (const auto& c : kCiphers) {
    if (c.uri == uri) return c.spec;
  }
  return base::Failf("unsupported encryption of the assertion {} (AES-128, -192 or -256 in CBC or GCM are)",
                     base::Quote(uri));
}

// Starts from the oaepSpec defaults, SHA-1 twice and no label, and overrides what the element
// states. The two hashes are independent: a SHA-256 DigestMethod without an MGF leaves the mask at
// SHA-1.
base::Result<oaepSpec> oaepOptions(const xmlNode& m) {
  std::string_view alg = m.attr("Algorithm");
  if (alg == kRSA15) {
    return base::Fail(
        "the assertion's key is encrypted with RSA PKCS#1 v1.5, which is refused (it is open to padding oracle "
        "attacks); set the provider to RSA-OAEP");
  }
  if (alg != kOAEPMGF1P && alg != kOAEP11) return base::Failf("unsupported key transport {} (RSA-OAEP is)", base::Quote(alg));
  oaepSpec o;
  if (const xmlNode* dm = m.child(kXMLDSig, "DigestMethod")) o.digest = ORV_TRY(digestHash(dm->attr("Algorithm"), true));
  if (alg == kOAEP11) {
    if (const xmlNode* mgf = m.child(kXMLEnc11NS, "MGF")) {
      std::string_view a = mgf->attr("Algorithm");
      bool found = false;
      for (const auto& e : kMGFs) {
        if (e.uri == a) {
          o.mgf = e.kind;
          found = true;
        }
      }
      if (!found) return base::Failf("unsupported mask generation {}", base::Quote(a));
    }
  }
  // The label has to equal the sender's byte for byte or OAEP's check fails in unwrap; without the
  // element it stays empty.
  if (const xmlNode* p = m.child(kXMLEncNS, "OAEPparams")) {
    auto label = decodeBase64(p->content());
    if (!label) return base::Wrap(label.error(), "the OAEP parameters");
    o.label = std::move(*label);
  }
  return o;
}

// Serves both the wrapped key and the content, so its errors don't say which; decryptAssertion
// adds that when it wraps them.
base::Result<std::string> cipherValue(const xmlNode& e) {
  const xmlNode* cd = e.child(kXMLEncNS, "CipherData");
  if (!cd) return base::Fail("no CipherData");
  const xmlNode* cv = cd->child(kXMLEncNS, "CipherValue");
  if (!cv) return base::Fail("no CipherValue (a CipherReference is not followed)");
  return decodeBase64(cv->content());
}

base::Result<std::string> decryptContent(std::string_view key, std::string_view data, bool gcm) {
  const EVP_CIPHER* aes = aesOf(key.size(), gcm);
  if (!aes) return base::Fail(std::string(kNoDecrypt));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(std::string(kNoDecrypt));
  std::string out;
  int n = 0, m = 0;
  if (gcm) {
    // A 12-byte nonce and a 16-byte tag are the least there can be. The check also keeps size() -
    // 28 from wrapping around; 40 bytes leave a body of 12.
    if (data.size() < 28) return base::Fail(std::string(kNoDecrypt));
    std::string_view nonce = data.substr(0, 12), body = data.substr(12, data.size() - 28),
                     tag = data.substr(data.size() - 16);
    out.resize(body.size() + 16);
    // The nonce length goes in after the cipher is chosen and before the nonce itself, and the tag
    // before the final call, which is the one that verifies it. Nothing in out is returned unless
    // that call succeeds.
    if (EVP_DecryptInit_ex(ctx.get(), aes, nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                          static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
      ERR_clear_error();
      return base::Fail(std::string(kNoDecrypt));
    }
    out.resize(static_cast<size_t>(n + m));
    return out;
  }
  // One IV block and at least one content block, since padding takes a byte or more: 16 is too
  // short, 40 is not whole blocks.
  if (data.size() < 32 || data.size() % 16 != 0) return base::Fail(std::string(kNoDecrypt));
  std::string_view iv = data.substr(0, 16), body = data.substr(16);
  out.resize(body.size() + 16);
  // OpenSSL's own padding check is off because it wants every padding byte to equal the length.
  // The last byte is read by hand below instead.
  if (EVP_DecryptInit_ex(ctx.get(), aes, nullptr, U(key), U(iv)) != 1 || EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) {
    ERR_clear_error();
    return base::Fail(std::string(kNoDecrypt));
  }
  out.resize(static_cast<size_t>(n + m));
  // XML Encryption lets the other padding bytes be anything: only the length counts.
  unsigned char p = out.empty() ? 0 : static_cast<unsigned char>(out.back());
  // The count includes its own byte: 32 decrypted bytes ending in 5 keep 27.
  if (p < 1 || p > 16 || p > out.size()) return base::Fail(std::string(kNoDecrypt));
  out.resize(out.size() - p);
  return out;
}

// Puts the plaintext under a new root that redeclares the namespaces in scope at x, since the
// content may use prefixes declared only on x or its ancestors. The assertion pointer in the
// result lives as long as its doc.
base::Result<decrypted> parseDecrypted(const xmlNode& x, std::string_view plaintext) {
  std::vector<const xmlNS*> scope;
  // Walks outward, so the nearest declaration of a prefix is met first and outer ones are dropped.
  // Keeping both would write the same attribute twice, which is not well-formed XML.
  for (const xmlNode* e = &x; e; e = e->parent) {
    for (const auto& d : e->ns) {
      bool seen = false;
      for (const xmlNS* s : scope) seen = seen || s->prefix == d.prefix;
      if (!seen) scope.push_back(&d);
    }
  }
  std::string doc = "<decrypted";
  for (const xmlNS* d : scope) {
    doc += d->prefix.empty() ? " xmlns=\"" : " xmlns:" + d->prefix + "=\"";
    // The parsed URI holds plain characters, so an ampersand in it must be escaped again.
    doc += escapeAttr(d->uri);
    doc += '"';
  }
  doc += '>';
  doc += plaintext;
  doc += "</decrypted>";
  auto root = parseXML(doc);
  if (!root) return base::Wrap(root.error(), "the decrypted assertion is not XML");
  const xmlNode* one = nullptr;
  int elements = 0;
  for (const auto& c : (*root)->children) {
    if (c->kind == xmlNode::kText) {
      if (!base::TrimSpace(c->text).empty()) return base::Fail("the decrypted content is not one assertion");
    } else if (c->kind == xmlNode::kElement) {
      one = c.get();
      elements++;
    }
  }
  // The count is tested first because one is null when there is no element.
  if (elements != 1 || !one->is(kSAMLAssertionNS, "Assertion")) {
    return base::Fail("the decrypted content is not one assertion");
  }
  bool nested = false;
  one->walk([&](const xmlNode& n) {
    if (&n != one && (n.is(kSAMLAssertionNS, "Assertion") || n.is(kSAMLAssertionNS, "EncryptedAssertion"))) {
      nested = true;
    }
  });
  if (nested) return base::Fail("the decrypted assertion holds another assertion");
  // Moving the pointer leaves the nodes where they are, so one stays valid.
  return decrypted{std::move(*root), one};
}

// The trace marks cipherKnown and opening are set here and never cleared, so a reused trace keeps
// old ones.
base::Result<decrypted> decryptAssertion(const xmlNode& x, const std::vector<RSAKey>& keys, decryptTrace* trace) {
  decryptTrace local;
  decryptTrace& t = trace ? *trace : local;
  if (keys.empty()) {
    return base::Fail(
        "the assertion is encrypted, and the engine has no key for this provider: make one (Renew the key on the "
        "provider) and give the provider this engine's metadata");
  }
  const xmlNode* ed = x.child(kXMLEncNS, "EncryptedData");
  if (!ed) return base::Fail("the encrypted assertion has no EncryptedData");
  const xmlNode* em = ed->child(kXMLEncNS, "EncryptionMethod");
  if (!em) return base::Fail("the encrypted assertion names no encryption method");
  std::string_view contentAlg = em->attr("Algorithm");
  cipherSpec cipher = ORV_TRY(contentCipher(contentAlg));
  t.cipherKnown = true;
  t.gcm = cipher.gcm;
  const xmlNode* ek = nullptr;
  // The key inside KeyInfo wins; the one beside EncryptedData is looked at only when KeyInfo gives
  // none.
  if (const xmlNode* ki = ed->child(kXMLDSig, "KeyInfo")) ek = ki->child(kXMLEncNS, "EncryptedKey");
  if (!ek) ek = x.child(kXMLEncNS, "EncryptedKey");
  if (!ek) return base::Fail("the encrypted assertion carries no EncryptedKey");
  auto wrapped = cipherValue(*ek);
  if (!wrapped) return base::Wrap(wrapped.error(), "the encrypted key");
  const xmlNode* km = ek->child(kXMLEncNS, "EncryptionMethod");
  if (!km) return base::Fail("the encrypted key names no method");
  oaepSpec oaep = ORV_TRY(oaepOptions(*km));
  t.opening = true;
  std::optional<std::string> opened;
  for (const auto& k : keys) {
    if ((opened = unwrap(k.get(), oaep, *wrapped))) break;
  }
  // Failed tries can leave errors in the thread's OpenSSL queue even when a later key opened, so
  // it is cleared either way.
  ERR_clear_error();
  if (!opened) {
    return base::Fail(
        "the assertion's key does not open with the engine's key for this provider; the provider may have an older "
        "certificate of the engine's: give it the metadata again");
  }
  std::string& key = *opened;
  // decryptContent picks AES by key length, so without this check a 16-byte key under aes256-cbc
  // would run as AES-128.
  if (key.size() != cipher.keyBytes) {
    return base::Failf("the content key is {} bytes, {} takes {}", key.size(), shortURN(contentAlg), cipher.keyBytes);
  }
  auto data = cipherValue(*ed);
  if (!data) return base::Wrap(data.error(), "the encrypted assertion");
  auto plain = decryptContent(key, *data, cipher.gcm);
  // Wiped before the result is looked at, so success and failure both pass through here.
  OPENSSL_cleanse(key.data(), key.size());
  if (!plain) return std::unexpected(std::move(plain).error());
  return parseDecrypted(x, *plain);
}

}  // namespace orvanel::sso
