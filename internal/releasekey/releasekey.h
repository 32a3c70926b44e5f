// The release public keys: the Ed25519 keys trusted to have signed this
// program's releases, read from "release.pub" carried in the executable; and
// detached signatures (base64 of a pure Ed25519 signature and a newline).
//
//   auto sig = releasekey::SignDetached(key, sums);
//   auto who = releasekey::VerifyDetachedByAny(releasekey::Keys(), sums, sig);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/signing/signing.h"

namespace orvanel::releasekey {

using PublicKey = signing::PublicKey;

// One hexadecimal key per line; "#" starts a comment; blank lines skipped.
base::Result<std::vector<PublicKey>> ParseKeys(std::string_view data);

// The keys in force, parsed from the carried list on first use (call it at
// start: a carried list that does not parse aborts the program).
std::vector<PublicKey> Keys();
bool Carried();
bool Has(std::span<const uint8_t> key);
std::vector<std::string> Hex();
// The first 16 hexadecimal digits of the key.
std::string Fingerprint(const PublicKey& key);

// 88 base64 characters and "\n".
std::string SignDetached(const signing::PrivateKey& key, std::string_view message);
base::Status VerifyDetached(std::span<const uint8_t> key, std::string_view message,
                            std::string_view signature);
// The first key that verifies.
base::Result<PublicKey> VerifyDetachedByAny(std::span<const PublicKey> keys,
                                            std::string_view message, std::string_view signature);

}  // namespace orvanel::releasekey
