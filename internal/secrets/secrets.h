// The installation's master key and sealed values. A secret kept anywhere
// (state documents, the engine environment file, a ClickHouse URL) is stored as
// "enc:v1:" + base64url(nonce | XChaCha20-Poly1305 ciphertext | tag), bound to a
// fixed context label naming its field: a value opens only under its label.
//
//   auto found = secrets::Find({"/etc/orvanel/master.key"});
//   auto stored = found->key.Seal("hec.token", token);      // before writing
//   auto plain = found->key.Open("hec.token", *stored);     // after reading
#pragma once

#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvanel::secrets {

// A missing key is the installation's to set up, not a peer's failure: both
// are unavailable (503), with the places the key is looked for.
inline constexpr base::Kind kErrValueEncrypted{
    "value_encrypted",
    "the value is encrypted with the master key, which was not found (ORVANEL_MASTER_KEY, "
    "$CREDENTIALS_DIRECTORY/master.key or /etc/orvanel/master.key)",
    base::Category::kUnavailable};
// Seal without a key: nothing new is ever stored in the clear.
inline constexpr base::Kind kErrNoMasterKey{
    "no_master_key",
    "no master key was found (ORVANEL_MASTER_KEY, $CREDENTIALS_DIRECTORY/master.key or "
    "/etc/orvanel/master.key), so the secret cannot be stored",
    base::Category::kUnavailable};

inline constexpr std::string_view kSealedPrefix = "enc:v1:";
inline constexpr size_t kKeySize = 32;

// Context labels of the fields kept sealed; part of the stored format.
inline constexpr std::string_view kLabelClickHousePassword = "clickhouse.password";
inline constexpr std::string_view kLabelBackupTargetSecret = "backup.target_secret";
inline constexpr std::string_view kLabelStorageTierSecret = "storage.tier_secret";

// The 32-byte master key, or none. Never changes once made; cheap to copy.
class Key {
 public:
  Key() = default;  // no key
  static Key FromBytes(std::span<const uint8_t, kKeySize> bytes);
  // No key, because the file there was refused: why, which every refusal
  // to seal or open then says in place of "not found".
  static Key Refused(std::string why);

  bool present() const { return bytes_ != nullptr; }
  // Why there is no key; empty when there was none to refuse.
  std::string_view Why() const { return why_ ? std::string_view(*why_) : std::string_view(); }
  std::span<const uint8_t, kKeySize> bytes() const { return *bytes_; }

  // Empty and already sealed texts come back unchanged.
  base::Result<std::string> Seal(std::string_view label, std::string_view plain) const;
  // Texts that are not sealed come back unchanged.
  base::Result<std::string> Open(std::string_view label, std::string_view stored) const;
  // Opens a sealed password in a URL's user information ("clickhouse.password").
  base::Result<std::string> OpenURL(std::string_view url) const;
  // Opens the sealed values (and URL passwords) of the named variables in place.
  base::Status RevealEnv(std::string_view label, std::span<const std::string> names) const;
  // The same over a map of variables read from a file, in place.
  base::Status RevealEnv(std::string_view label, std::map<std::string, std::string>& env) const;

 private:
  std::shared_ptr<const std::array<uint8_t, kKeySize>> bytes_;
  std::shared_ptr<const std::string> why_;
};

// 64 hexadecimal digits, white space around them ignored.
base::Result<Key> Parse(std::string_view text);
// A key file; refused unread when others have any permission on it.
base::Result<Key> Load(const std::string& path);
// Load's key; none when there is no file; Refused with Load's error for a
// file that is there and was refused.
Key LoadedOrRefused(const std::string& path);

struct Found {
  Key key;           // none when no file exists (Refused: see Find)
  std::string path;  // where it came from; empty when none
};
// $CREDENTIALS_DIRECTORY/master.key, $ORVANEL_MASTER_KEY, then paths.
base::Result<Found> Find(std::span<const std::string> paths);

Key Generate();
// 64 lower-case hexadecimal digits and a newline.
std::string Encode(const Key& key);
bool IsSealed(std::string_view text);
// Text percent-encoded for a URL's user information (":" and "@" included).
std::string EscapeUserinfo(std::string_view s);

}  // namespace orvanel::secrets
