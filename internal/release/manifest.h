// Release manifests: the signed record of one release (its version, notes,
// the oldest version that may upgrade straight to it, and the SHA-256 of
// every file), the exact text its Ed25519 signature covers, the form and
// signature checks against the keys this build carries, and the refusals of
// a release for the running version. A file of a release is trusted only
// through a manifest that verifies here.
//
//   release::Manifest m;
//   if (auto st = json::Unmarshal(body, &m); !st) ...
//   if (auto st = m.Verify(); !st) ...             // kErrSignature, kErrExpired
//   if (auto st = m.CheckFrom(release::Version()); !st) ...  // DowngradeError, MinVersionError
//   const release::File* exe = m.File(release::BinaryName("amd64"));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/release/server.h"
#include "internal/signing/signing.h"

namespace orvanel::release {

// The version this executable was built as, and the release key fixed at
// build time (none in the shipped build); both from one generated source.
std::string_view Version();
std::optional<signing::PublicKey> buildKey();

// One file of a release. Size is not signed.
struct File {
  std::string Name;
  std::string SHA256;  // 64 hexadecimal digits, either case
  int64_t Size = 0;
};
ORV_JSON(File, F("name", &File::Name), F("sha256", &File::SHA256), F("size", &File::Size, kOmitEmpty))

struct Manifest {
  std::string Version;
  std::string Released;  // "YYYY-MM-DD"
  std::string Notes;     // signed through their SHA-256
  std::string MinVersion;
  absl::Time NotAfter = base::kZeroTime;
  std::string NotesURL;  // not signed
  std::vector<release::File> Files;
  absl::Time Signed = base::kZeroTime;
  std::string Signature;  // standard base64 of 64 bytes

  // The first file of that name; nullptr when none.
  const release::File* File(std::string_view name) const;
  // The text the signature covers: form 1 without a minimum version and
  // expiry, else form 2; files sorted by name.
  std::string SignedText() const;
  base::Status Check() const;
  // The form check, the signature with the release keys and the build key
  // (then the older signing key), and the expiry.
  base::Status Verify() const;
  // Whether a host on running may install this release.
  base::Status CheckFrom(std::string_view running) const;
};
json::Value ToJSON(const Manifest& m);
base::Status FromJSON(const json::Value& v, Manifest* m);

// A release version: 1.2.3, optionally "-" or "+" and a suffix.
bool ValidVersion(std::string_view v);
// A release file's name: 1 to 100 characters, no path.
bool ValidFileName(std::string_view name);
// An upload's identifier: 20260301T093000Z-a1b2c3.
bool ValidUploadID(std::string_view id);
// The release file of the engine executable for an architecture.
std::string BinaryName(std::string_view arch);
// SHA-256 of the notes, lower-case hex.
std::string NotesSum(std::string_view notes);
// A signed copy: times cut to the second in UTC, sums lower-cased.
Manifest Sign(const signing::PrivateKey& key, const Manifest& m);

// Whether an answer for "the newest release" may replace the one known: not
// an older version, and for the same version not signed earlier. Else the
// error names both; the known one stays.
base::Status FresherOrSame(const Manifest& known, const Manifest& answer);

// The notes link when it is https on the maker's site; else empty (the link
// is not signed).
std::string SafeNotesURL(const Manifest& m);

inline constexpr base::Kind kErrSignature{"release_signature", "the release's signature does not verify",
                                          base::Category::kValidation};
inline constexpr base::Kind kErrExpired{
    "release_expired", "this release's signature has expired; download a newer one", base::Category::kValidation};

// The release is older than the running version.
struct DowngradeError : base::Detail {
  std::string Running, Version;
  std::string message() const;
};
// The running version is older than the release's minimum.
struct MinVersionError : base::Detail {
  std::string Running, Version, MinVersion;
  std::string message() const;
};
// A release after 1.6.0 signed only with the older signing key. Carries
// kErrSignature.
struct OlderKeyError : base::Detail {
  std::string Version;
  std::string message() const;
};

// An error carrying the record d, in d's own words (d.message()).
template <typename D>
base::Error ErrorOf(D d) {
  auto p = std::make_shared<D>(std::move(d));
  base::Error e(p->message());
  e.Attach(std::move(p));
  return e;
}

// What Verify trusts and when it is; tests replace it with SetTrust.
struct Trust {
  std::function<std::vector<signing::PublicKey>()> release;  // the release keys in force
  std::function<std::optional<signing::PublicKey>()> build;
  std::function<std::vector<signing::PublicKey>()> older;  // up to 1.6.0
  std::function<absl::Time()> now;
};
// The build's own: releasekey::Keys(), buildKey(), signing::PublicKeys(), absl::Now.
Trust DefaultTrust();
// Gives the one in force before.
Trust SetTrust(Trust t);
// The release keys Verify takes (releasekey::Keys() unless replaced).
std::vector<signing::PublicKey> KeysInForce();

}  // namespace orvanel::release
