// Signed app envelopes from the app library: the app document exactly as
// signed, the library's record of it, and an Ed25519 signature over a short
// text binding that record to the document's SHA-256. Nothing inside is
// used before Open has checked it; every failure of Open is ErrSignature.
//
//   auto env = apps::ReadEnvelope(body);          // the app's bytes kept as sent
//   auto bytes = env->Open();                     // against signing::PublicKeys()
//   auto app = apps::Parse(*bytes, version);
//   auto src = env->Source();                     // kind "library"
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/signing/signing.h"

namespace orvanel::apps {

inline constexpr base::Kind kErrSignature{"app_signature", "the app's signature does not verify",
                                          base::Category::kValidation};

// An app of at most 1 MiB with its record and signature fits well within.
inline constexpr size_t kMaxEnvelopeBytes = 2 * 1048576;

struct Meta {
  std::string SHA256;
  std::string Publisher;
  bool Official = false;
  std::string Item;
  int64_t Version = 0;
  base::Time Signed = base::kZeroTime;
  std::optional<base::Time> Reviewed;
  std::string Reviewer;

  bool IsReviewed() const { return Reviewed && !base::IsZeroTime(*Reviewed); }
  // The lines the library signs, joined by "\n", none after the last.
  std::string SignedText() const;
};
ORV_JSON(Meta, F("sha256", &Meta::SHA256), F("publisher", &Meta::Publisher), F("official", &Meta::Official),
         F("item", &Meta::Item), F("version", &Meta::Version), F("signed", &Meta::Signed),
         F("reviewed", &Meta::Reviewed, kOmitEmpty), F("reviewer", &Meta::Reviewer, kOmitEmpty))

// Where an installed app came from.
struct Source {
  std::string Kind;  // "builtin", "library" or "file"
  std::string Publisher;
  bool Official = false;
  std::string Item;
  int64_t Library = 0;
  std::optional<base::Time> Reviewed;
  std::string Reviewer;
  bool InternalEndpoints = false;

  // The one line listings show.
  std::string Review() const;
};
ORV_JSON(Source, F("kind", &Source::Kind), F("publisher", &Source::Publisher, kOmitEmpty),
         F("official", &Source::Official, kOmitEmpty), F("item", &Source::Item, kOmitEmpty),
         F("library", &Source::Library, kOmitEmpty), F("reviewed", &Source::Reviewed, kOmitEmpty),
         F("reviewer", &Source::Reviewer, kOmitEmpty),
         F("internal_endpoints", &Source::InternalEndpoints, kOmitEmpty))

struct Envelope {
  std::string App;  // the bytes of the "app" value as they stand in the envelope
  apps::Meta Meta;
  std::string Signature;

  // The app's bytes when the envelope is sound and signed by one of keys.
  base::Result<std::string> Open(std::span<const signing::PublicKey> keys = signing::PublicKeys()) const;
  apps::Source Source() const;
};

// An envelope from its JSON text, at most kMaxEnvelopeBytes, unknown keys
// refused; the app's bytes are cut out of the text, not re-encoded.
base::Result<Envelope> ReadEnvelope(std::string_view text);

// SHA-256 in 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace orvanel::apps
