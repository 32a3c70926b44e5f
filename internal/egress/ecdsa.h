// ECDSA signatures in their two written forms: r and s side by side, each
// padded to the curve's size (as JWS carries them), and the DER sequence that
// OpenSSL makes and takes. Here because both the ACME client, which signs,
// and the sign-in providers' token checks, which verify, sit above this
// package.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::egress {

base::Result<std::string> ecdsaRawToDER(std::string_view raw);
// half: the bytes of r and of s (32 for P-256, 48 for P-384, 66 for P-521).
base::Result<std::string> ecdsaDERToRaw(std::string_view der, size_t half);

}  // namespace orvanel::egress
