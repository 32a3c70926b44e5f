// The maker's built-in Ed25519 public keys, against which signed content from
// the maker (app envelopes, release manifests as a fallback) is checked; and
// Ed25519 key pairs for the release tooling.
//
//   for (const auto& k : signing::PublicKeys()) if (signing::Verify(k, msg, sig)) ...
//   auto key = signing::ReadPrivateKey(path);   // PEM (PKCS#8) or one base64 line
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::signing {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// The decoded built-in list, made once; callers only read it.
const std::vector<PublicKey>& PublicKeys();

class PrivateKey {
 public:
  explicit PrivateKey(std::span<const uint8_t, 32> seed);
  const PublicKey& Public() const { return public_; }
  // Pure Ed25519 of the whole message.
  Signature Sign(std::string_view message) const;

 private:
  std::array<uint8_t, 64> secret_;  // seed and public key, as libsodium holds them
  PublicKey public_;
};

// Pure Ed25519 verification; signatures of another length never verify.
bool Verify(std::span<const uint8_t> public_key, std::string_view message,
            std::span<const uint8_t> signature);

struct KeyPair {
  std::string private_pem;  // PKCS#8 in one "PRIVATE KEY" PEM block
  std::string private_env;  // the same PKCS#8 bytes as one line of standard base64
  std::string public_hex;   // 64 lower-case hexadecimal digits
};
base::Result<KeyPair> Keygen();

// A PEM block of any label, or standard base64, holding a PKCS#8 Ed25519 key.
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);
base::Result<PrivateKey> ReadPrivateKey(const std::string& path);

// 64 hexadecimal digits of either case; nothing for any other text.
std::optional<PublicKey> PublicKeyFromHex(std::string_view text);

namespace detail {
// Entries that are not 64 hexadecimal digits are skipped.
std::vector<PublicKey> DecodeKeys(std::span<const std::string_view> hex_keys);
}  // namespace detail

}  // namespace orvanel::signing
