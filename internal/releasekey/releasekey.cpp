/*
 * Keeps one process-wide list of release keys, filled on first use from the text built into the
 * executable, and hands out copies of it; Carried, Has and Hex each go through Keys for theirs.
 * Signing and verifying do not look at that list: the caller passes the key or keys, for instance
 * the result of Keys(). Bad input comes back as an error, except that a carried list which does
 * not parse ends the process.
 */
#include "internal/releasekey/releasekey.h"

#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include <sodium.h>

#include "internal/base/text.h"
#include "internal/releasekey/carried.h"

namespace orvanel::releasekey {

namespace {

// The sizes are compared first because sodium_memcmp reads a.size() bytes from both sides; a key
// of another length is simply unequal.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct InForce {
  std::shared_mutex mu;
  std::vector<PublicKey> keys;  // guarded by mu; set once
};

InForce& Carried_() {
  // Threads arriving together wait for one initialiser to finish. The object is never deleted, so
  // it stays usable while other statics are destroyed.
  static InForce* in_force = [] {
    auto* f = new InForce;
    auto keys = ParseKeys(CarriedList());
    if (!keys) {
      std::fprintf(stderr, "internal/releasekey/release.pub: %s\n", keys.error().message().c_str());
      std::abort();
    }
    f->keys = std::move(*keys);
    return f;
  }();
  return *in_force;
}

}  // namespace

base::Result<std::vector<PublicKey>> ParseKeys(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::vector<PublicKey> out;
  int line_no = 0;
  size_t pos = 0;
  // The bound is <= so that whatever follows the last newline, even nothing, is a line too;
  // without a further newline pos becomes size() + 1, which ends the loop.
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? data.npos : nl - pos);
    pos = nl == std::string_view::npos ? data.size() + 1 : nl + 1;
    ++line_no;
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = base::TrimASCIISpace(line);
    if (line.empty()) continue;
    auto parsed = signing::PublicKeyFromHex(line);
    if (!parsed) {
      return base::Failf("line {}: {} is not an Ed25519 public key in hex (64 digits)", line_no,
                         base::Quote(line));
    }
    const PublicKey& k = *parsed;
    // Decoded bytes are compared, so one key written in upper and in lower case still counts as a
    // repeat.
    for (const auto& have : out) {
      if (Equal(have, k)) {
        return base::Failf("line {}: the key {} is listed twice", line_no, Fingerprint(k));
      }
    }
    out.push_back(k);
  }
  return out;
}

std::vector<PublicKey> Keys() {
  InForce& f = Carried_();
  std::shared_lock lock(f.mu);
  return f.keys;
}

bool Carried() { return !Keys().empty(); }

bool Has(std::span<const uint8_t> key) {
  for (const auto& k : Keys()) {
    if (Equal(k, key)) return true;
  }
  return false;
}

std::vector<std::string> Hex() {
  std::vector<std::string> out;
  for (const auto& k : Keys()) out.push_back(base::HexEncode(k));
  return out;
}

std::string Fingerprint(const PublicKey& key) {
  return base::HexEncode(std::span<const uint8_t>(key.data(), 8));
}

std::string SignDetached(const signing::PrivateKey& key, std::string_view message) {
  auto sig = key.Sign(message);
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()),
                            base::Base64::kStd) +
         "\n";
}

base::Status VerifyDetached(std::span<const uint8_t> key, std::string_view message,
                            std::string_view signature) {
  if (key.size() != 32) return base::Fail("no release key to check the signature against");
  // Blanks and line ends around the signature may vary, but the base64 must decode to exactly 64
  // bytes.
  auto raw = base::Base64Decode(base::TrimASCIISpace(signature), base::Base64::kStd, false);
  if (!raw || raw->size() != 64) {
    return base::Fail("the signature is not a base64 Ed25519 signature");
  }
  auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
  if (!signing::Verify(key, message, bytes)) {
    return base::Fail("the signature does not verify with the release key");
  }
  return base::kOk;
}

base::Result<PublicKey> VerifyDetachedByAny(std::span<const PublicKey> keys,
                                            std::string_view message, std::string_view signature) {
  if (keys.empty()) return base::Fail("no release key to check the signature against");
  base::Status last;
  for (const auto& k : keys) {
    last = VerifyDetached(k, message, signature);
    if (last) return k;
  }
  // A lone key passes its own error on; with several, even a malformed signature gets the general
  // message.
  if (keys.size() == 1) return std::unexpected(last.error());
  return base::Fail("the signature does not verify with any of the release keys");
}

}  // namespace orvanel::releasekey
