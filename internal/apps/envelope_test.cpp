/*
 * Tests envelopes from JSON text to opened app bytes, along with the signed text and the review
 * line. The fixture's open builds a record, signs it, wraps it as the library would and opens it
 * with the matching key, so a case changes just the part it is about. One Signer serves the whole
 * fixture. Expected messages are compared in full, which pins their wording as well as the
 * outcome.
 */
#include "internal/apps/envelope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <absl/strings/ascii.h>

#include "internal/apps/signer_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps {
namespace {

using testing::Signer;

// The line break and uneven spacing matter: re-encoding this text would change its bytes, and the
// hash check would then fail.
constexpr std::string_view kApp = R"({ "format": 1,
  "name": "acme" })";

// A valid, unreviewed record whose digest fits the given app; tests alter single fields from here.
Meta meta(std::string_view app = kApp) {
  return Meta{.SHA256 = sha256Hex(app), .Publisher = "Acme Inc.", .Official = true, .Item = "acme",
              .Version = 7, .Signed = *base::ParseRFC3339("2026-03-01T10:00:00Z")};
}

// The envelope's text as the library would send it, the app's bytes as given.
std::string text(std::string_view app, const Meta& m, std::string_view signature) {
  return fmt::format(R"({{"app": {}, "meta": {}, "signature": {}}})", app, json::Encode(json::ToValue(m)),
                     json::QuoteString(signature));
}

class EnvelopeTest : public ::testing::Test {
 protected:
  // The signer is shared by the suite's tests, so it is made once before the first and deleted
  // after the last.
  static void SetUpTestSuite() { signer_ = new Signer(); }
  static void TearDownTestSuite() { delete signer_; }

  // Opens an envelope of app whose meta, after edit, was signed as it stands.
  base::Result<std::string> open(std::string_view app, const std::function<void(Meta&)>& edit = {},
                                 std::string_view sent_app = {}) {
    Meta m = meta(app);
    if (edit) edit(m);
    // Signed after the edit, so a refusal comes from the edited field and not from a stale
    // signature. When sent_app is given, digest and signature still cover app while the envelope
    // carries the other bytes.
    std::string sig = signer_->sign(m.SignedText());
    auto env = ReadEnvelope(text(sent_app.empty() ? app : sent_app, m, sig));
    if (!env) return std::unexpected(env.error());
    std::vector<signing::PublicKey> keys = {signer_->key()};
    return env->Open(keys);
  }
  static Signer* signer_;
};
Signer* EnvelopeTest::signer_ = nullptr;

TEST_F(EnvelopeTest, OpensWithTheAppBytesAsSent) {
  auto got = open(kApp);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kApp);
  // An upper-case digest is signed as such and still opens, because Open lowers it only for the
  // comparison.
  auto upper = open(kApp, [](Meta& m) { m.SHA256 = absl::AsciiStrToUpper(m.SHA256); });
  EXPECT_TRUE(upper) << upper.error().message();
}

// Each refusal adds its reason to the signature error. The limits are tried from both sides where
// they matter: a publisher of 200 bytes opens, one of 201 does not.
TEST_F(EnvelopeTest, Refusals) {
  const std::string signature_msg(kErrSignature.message);
  const struct {
    std::string name;
    std::function<void(Meta&)> edit;
    std::string sent_app;  // empty: the app as signed
    std::string want;      // after "the app's signature does not verify"
  } cases[] = {
      {"one space more in the app", {}, R"({  "format": 1,
  "name": "acme" })", ": the app is not the one signed"},
      {"another name", {}, R"({ "format": 1,
  "name": "acmf" })", ": the app is not the one signed"},
      {"a space less inside", {}, R"({"format": 1,
  "name": "acme" })",
       ": the app is not the one signed"},
      {"publisher of 201 bytes", [](Meta& m) { m.Publisher = std::string(201, 'p'); }, "",
       ": the publisher and item are one line each"},
      {"publisher of 200 bytes", [](Meta& m) { m.Publisher = std::string(200, 'p'); }, "", "opens"},
      {"item with a line feed", [](Meta& m) { m.Item = "acme\nx"; }, "", ": the publisher and item are one line each"},
      {"empty item", [](Meta& m) { m.Item = ""; }, "", ": the publisher and item are one line each"},
      {"reviewer without a time", [](Meta& m) { m.Reviewer = "ann"; }, "",
       ": the reviewer comes with the review's time, on one line"},
      {"reviewer with a zero time",
       [](Meta& m) {
         m.Reviewer = "ann";
         // A zero time counts as no review, so this must fail just like a reviewer without a time.
         m.Reviewed = base::kZeroTime;
       },
       "", ": the reviewer comes with the review's time, on one line"},
      {"reviewer of 41 bytes",
       [](Meta& m) {
         m.Reviewer = std::string(41, 'r');
         // The time is valid here, which leaves the length, one byte over the 40 allowed, as the
         // reason.
         m.Reviewed = m.Signed;
       },
       "", ": the reviewer comes with the review's time, on one line"},
      {"review time, no reviewer", [](Meta& m) { m.Reviewed = m.Signed; }, "", "opens"},
  };
  for (const auto& c : cases) {
    auto got = open(kApp, c.edit, c.sent_app);
    // The word "opens" marks the cases that must succeed; they have no message to compare.
    if (c.want == "opens") {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(kErrSignature)) << c.name;
    EXPECT_EQ(got.error().message(), signature_msg + c.want) << c.name;
  }
}

// Once the record and the digest hold, a failure of the signature itself gives no reason, whether
// its length, its encoding, its key or the signed text is wrong.
TEST_F(EnvelopeTest, BadSignaturesAreTheBareError) {
  Meta m = meta();
  std::string good = signer_->sign(m.SignedText());
  // The decoded signature has 64 bytes, so the cases below sit one byte to either side of the
  // accepted length.
  auto raw = *base::Base64Decode(good);
  std::vector<signing::PublicKey> keys = {signer_->key()};
  std::vector<signing::PublicKey> other = {signing::PublicKey{}};
  other[0][0] = 1;
  const struct {
    std::string name, signature;
    std::vector<signing::PublicKey> keys;
  } cases[] = {
      {"63 bytes", base::Base64Encode(raw.substr(0, 63)), keys},
      {"65 bytes", base::Base64Encode(raw + "x"), keys},
      {"not base64", "!!!!", keys},
      {"another key", good, other},
      {"no keys", good, {}},
      {"the signed time moved", signer_->sign(meta().SignedText() + "1"), keys},
  };
  for (const auto& c : cases) {
    auto env = ReadEnvelope(text(kApp, m, c.signature));
    // Reading must succeed even for a malformed signature, as it is decoded only in Open.
    ASSERT_TRUE(env) << c.name;
    auto got = env->Open(c.keys);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), kErrSignature.message) << c.name;
    EXPECT_TRUE(got.error().Is(kErrSignature));
  }
  // The same record with the good signature opens, so the failures above come from what each case
  // changed.
  auto env = ReadEnvelope(text(kApp, m, good));
  EXPECT_TRUE(env->Open(keys));
  // The carried keys are the default, and this run's key is not among them.
  EXPECT_TRUE(base::Is(env->Open(), kErrSignature));
}

TEST(SignedText, Lines) {
  Meta m = meta();
  m.SHA256 = "ABCDEF";
  // The time is written in UTC without its fraction: 12:00:00.75 at +02:00 becomes 10:00:00Z.
  m.Signed = *base::ParseRFC3339("2026-03-01T12:00:00.75+02:00");
  EXPECT_EQ(m.SignedText(), "orvanel-app-v1\nABCDEF\nAcme Inc.\ntrue\nacme\n7\n2026-03-01T10:00:00Z");
  // With a review time but no reviewer the last line is empty, so the text ends in a line feed.
  m.Reviewed = *base::ParseRFC3339("2026-03-02T08:00:00Z");
  EXPECT_EQ(m.SignedText(),
            "orvanel-app-v1\nABCDEF\nAcme Inc.\ntrue\nacme\n7\n2026-03-01T10:00:00Z\n2026-03-02T08:00:00Z\n");
}

TEST(Review, Lines) {
  // The review date is taken in UTC: 23:30 on March 2 at -02:00 is 01:30 on March 3.
  auto at = [](std::string_view t) { return std::optional<base::Time>(*base::ParseRFC3339(t)); };
  const struct {
    Source src;
    std::string want;
  } cases[] = {
      {{.Kind = "builtin", .Publisher = "Orvanel", .Official = true}, "built into the engine"},
      {{.Kind = "library", .Reviewed = at("2026-03-02T23:30:00-02:00"), .Reviewer = "ann"},
       "reviewed by ann on 2026-03-03"},
      {{.Kind = "library", .Reviewed = at("2026-03-02T10:00:00Z")}, "reviewed by staff on 2026-03-02"},
      {{.Kind = "library"}, "published before review existed"},
      {{.Kind = "library", .Reviewed = base::kZeroTime}, "published before review existed"},
      {{.Kind = "file", .Publisher = "Acme Inc."}, "unreviewed: from a file, published by Acme Inc."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.src.Review(), c.want);
}

TEST(EnvelopeSource, FromTheMeta) {
  Envelope env{.App = std::string(kApp), .Meta = meta()};
  env.Meta.Reviewed = *base::ParseRFC3339("2026-03-02T23:30:00-02:00");
  env.Meta.Reviewer = "ann";
  Source s = env.Source();
  // The false internal_endpoints is left out of the encoding, and the review time comes out in
  // UTC.
  EXPECT_EQ(json::Encode(json::ToValue(s)),
            R"({"kind":"library","publisher":"Acme Inc.","official":true,"item":"acme","library":7,)"
            R"("reviewed":"2026-03-03T01:30:00Z","reviewer":"ann"})");
}

TEST(ReadEnvelope, HostileInput) {
  // One byte over the limit is refused for its size before parsing; 2097152 bytes are shown as
  // 2048 KiB.
  EXPECT_EQ(ReadEnvelope(std::string(kMaxEnvelopeBytes + 1, ' ')).error().message(),
            "an envelope is at most 2048 KiB");
  EXPECT_EQ(ReadEnvelope(R"({"app": {}, "meta": {}, "signature": "", "x": 1})").error().message(),
            "envelope: json: unknown field \"x\"");
  EXPECT_EQ(ReadEnvelope(R"({"app": {}, "meta": {"sha": ""}})").error().message(),
            "envelope: json: unknown field \"sha\"");
  // The app's bytes are cut out exactly, also past escapes and nesting.
  auto env = ReadEnvelope(R"({"meta": {}, "app"  :  {"a": "}\"", "b": [1, {"c": 2}]} , "signature": "x"})");
  ASSERT_TRUE(env);
  // The brace inside the string and the nested object must not end the value early, and the spaces
  // around it are not part of it.
  EXPECT_EQ(env->App, R"({"a": "}\"", "b": [1, {"c": 2}]})");
}

}  // namespace
}  // namespace orvanel::apps
