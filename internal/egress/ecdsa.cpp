/*
 * Converts ECDSA signatures between r and s side by side and DER, through OpenSSL's ECDSA_SIG. The
 * two functions are each other's inverse when half is the width of r and s.
 */
#include "internal/egress/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

namespace orvanel::egress {

base::Result<std::string> ecdsaRawToDER(std::string_view raw) {
  // The input is cut in the middle, so 64 bytes give 32 for r and 32 for s.
  if (raw.empty() || raw.size() % 2 != 0) return base::Fail("the ECDSA signature has an odd length");
  size_t half = raw.size() / 2;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + half, static_cast<int>(half), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so they are freed separately
  // only on this path. The free functions accept null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return base::Fail("the ECDSA signature cannot be read");
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, which is why OPENSSL_free releases it.
  int n = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (n <= 0) return base::Fail("the ECDSA signature cannot be read");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> ecdsaDERToRaw(std::string_view der, size_t half) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return base::Fail("the ECDSA signature is not DER");
  std::string raw(2 * half, '\0');
  // Pads with leading zeros to exactly half bytes, and returns -1 when the number is wider than
  // that.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(half)) >= 0 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + half,
                         static_cast<int>(half)) >= 0;
  ECDSA_SIG_free(sig);
  if (!ok) return base::Fail("the ECDSA signature does not fit the curve");
  return raw;
}

}  // namespace orvanel::egress
