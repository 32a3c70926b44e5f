/*
 * Reads a signed app envelope, checks it and hands out the app's exact bytes. ReadEnvelope bounds
 * and decodes the JSON but verifies nothing; Open then checks the record's fields, the app's
 * SHA-256 and last the signature over Meta::SignedText. The app's bytes must pass unchanged from
 * rawApp to Open, since re-encoding could alter spacing and with it the hash. Source copies the
 * record without checking it, so it belongs after a successful Open.
 */
#include "internal/apps/envelope.h"

#include <openssl/evp.h>

#include <absl/strings/ascii.h>
#include <absl/time/time.h>

#include "internal/apps/strict.h"

namespace orvanel::apps {
namespace {

// Each value takes one line of the signed text; a line break inside one would shift the lines
// after it, and two records could share a text. The limit counts bytes and is inclusive.
bool oneLine(std::string_view s, size_t max) {
  return s.size() <= max && s.find_first_of("\r\n") == std::string_view::npos;
}

std::unexpected<base::Error> refused(std::string_view why) {
  return base::Fail(base::Error(kErrSignature, fmt::format("{}: {}", kErrSignature.message, why)));
}

std::string stamp(base::Time t) { return base::FormatRFC3339(t); }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The bytes of the top-level member "app" of an object text that json::Parse
// has already accepted; the last one when given twice, as decoding keeps.
std::string rawApp(std::string_view text) {
  // Walks key and value in turn. In {"app": 1} the key ends before offset 6, the colon is at 6 and
  // the value starts at 8. An object without "app" gives an empty string.
  std::string out;
  size_t i = skipSpace(text, 0) + 1;  // past "{"
  while (true) {
    i = skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return out;
    size_t key_end = i + json::FirstValueEnd(text.substr(i));
    auto key = json::Parse(text.substr(i, key_end - i));
    i = skipSpace(text, key_end) + 1;  // past ":"
    i = skipSpace(text, i);
    size_t end = i + json::FirstValueEnd(text.substr(i));
    if (key && key->is_string() && key->AsString() == "app") out = std::string(text.substr(i, end - i));
    i = skipSpace(text, end);
    if (i >= text.size() || text[i] != ',') return out;
    ++i;
  }
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string Meta::SignedText() const {
  // Seven lines, or nine with a review. The digest goes in as spelt, although Open compares it
  // without regard to case.
  std::string out = fmt::format("orvanel-app-v1\n{}\n{}\n{}\n{}\n{}\n{}", SHA256, Publisher,
                                Official ? "true" : "false", Item, Version, stamp(Signed));
  if (IsReviewed()) out += fmt::format("\n{}\n{}", stamp(*Reviewed), Reviewer);
  return out;
}

base::Result<Envelope> ReadEnvelope(std::string_view text) {
  if (text.size() > kMaxEnvelopeBytes) return base::Failf("an envelope is at most {} KiB", kMaxEnvelopeBytes / 1024);
  auto v = json::Parse(text);
  if (!v) return base::Wrap(v.error(), "envelope");
  if (!v->is_object()) return base::Fail("envelope: not a JSON object");
  if (auto st = json::KnownKeys(*v, {"app", "meta", "signature"}); !st) return base::Wrap(st.error(), "envelope");
  if (const json::Value* m = v->Find("meta")) {
    if (auto st = strictKeys<Meta>(*m); !st) return base::Wrap(st.error(), "envelope");
  }
  Envelope env;
  if (const json::Value* m = v->Find("meta")) {
    if (auto st = json::FromValue(*m, &env.Meta); !st) return base::Wrap(st.error(), "envelope");
  }
  if (const json::Value* s = v->Find("signature")) {
    if (auto st = json::FromValue(*s, &env.Signature); !st) return base::Wrap(st.error(), "envelope");
  }
  // A missing member is no error here: its field keeps the default, and Open refuses a record
  // without publisher or item.
  env.App = rawApp(text);
  return env;
}

base::Result<std::string> Envelope::Open(std::span<const signing::PublicKey> keys) const {
  if (Meta.Publisher.empty() || !oneLine(Meta.Publisher, 200) || Meta.Item.empty() || !oneLine(Meta.Item, 200)) {
    return refused("the publisher and item are one line each");
  }
  if (!Meta.Reviewer.empty() && (!Meta.IsReviewed() || !oneLine(Meta.Reviewer, 40))) {
    return refused("the reviewer comes with the review's time, on one line");
  }
  if (sha256Hex(App) != absl::AsciiStrToLower(Meta.SHA256)) return refused("the app is not the one signed");
  auto sig = base::Base64Decode(Signature);
  // An Ed25519 signature is 64 bytes. From here on the bare error is returned, with no reason
  // added.
  if (!sig || sig->size() != 64) return base::Fail(kErrSignature);
  std::string text = Meta.SignedText();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(sig->data()), sig->size());
  for (const auto& k : keys) {
    if (signing::Verify(k, text, bytes)) return App;
  }
  return base::Fail(kErrSignature);
}

Source Envelope::Source() const {
  apps::Source s{.Kind = "library", .Publisher = Meta.Publisher, .Official = Meta.Official, .Item = Meta.Item,
                 .Library = Meta.Version};
  // A zero review time is dropped here, so the source then carries no review at all.
  if (Meta.IsReviewed()) {
    s.Reviewed = *Meta.Reviewed;
    s.Reviewer = Meta.Reviewer;
  }
  return s;
}

std::string Source::Review() const {
  if (Kind == "builtin") return "built into the engine";
  if (Kind == "library") {
    if (Reviewed && !base::IsZeroTime(*Reviewed)) {
      return fmt::format("reviewed by {} on {}", Reviewer.empty() ? "staff" : Reviewer,
                         absl::FormatTime("%Y-%m-%d", *Reviewed, absl::UTCTimeZone()));
    }
    return "published before review existed";
  }
  // Reached for every kind other than the two above, not just "file".
  return "unreviewed: from a file, published by " + Publisher;
}

}  // namespace orvanel::apps
