/*
 * Pins down the exact text a release signature covers, how Verify reports what it refuses, and how
 * versions, upgrades and notes links are judged. Many tests take Sample, sign it with a key from
 * TestKeys, alter a copy and look at what Verify answers. TestKeys also supplies the keys and the
 * clock that Verify goes by, so a test changes its fields to move time or trust. The expected
 * strings are the format itself: another byte in SignedText would stop existing signatures from
 * verifying. The last test has OpenSSL and Python check the same bytes.
 */
#include "internal/release/manifest.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <absl/strings/ascii.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/release/build.h"
#include "internal/release/testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::release {
namespace {

constexpr std::string_view kSumA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
constexpr std::string_view kSumB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
// SignedText carries only the sum of the notes, so changing a byte here, the final newline
// included, needs a new kNotesSum.
constexpr std::string_view kNotes = "Fixes the search page.\n";
constexpr std::string_view kNotesSum = "275b379f1d2ce917b0335c27a33a1563d2ab7a41c7f52e3c643c524f7d6f84fd";

// For well-formed literals only: the parse result is dereferenced as it stands.
absl::Time At(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// Carries no signature yet. The files stand out of name order (sbom before linux) and the signing
// time has a fraction, so the tests exercise both the sorting and the cut to the second.
Manifest Sample() {
  Manifest m;
  m.Version = "1.9.0";
  m.Released = "2026-03-01";
  m.Notes = std::string(kNotes);
  m.NotesURL = "https://orvanel.io/releases/1.9.0";
  m.Files = {{"orvanel-sbom.cdx.json", std::string(kSumB), 2}, {"orvanel-linux-amd64", std::string(kSumA), 1}};
  m.Signed = At("2026-03-01T09:30:00.75Z");
  return m;
}

TEST(SignedText, FormOneAndTwoByteExact) {
  Manifest m = Sample();
  // The fraction .75 is dropped, not rounded up, which gives 09:30:00Z. The last file line ends
  // without a newline, and that too is part of the signed bytes.
  EXPECT_EQ(m.SignedText(),
            "orvanel-release-v1\n1.9.0\n2026-03-01\n2026-03-01T09:30:00Z\n" + std::string(kNotesSum) + "\n" +
                std::string(kSumA) + "  orvanel-linux-amd64\n" + std::string(kSumB) + "  orvanel-sbom.cdx.json");
  // Either of the two alone gives form 2, with an empty line for the other.
  m.MinVersion = "1.5.0";
  // The minimum has its own line after the signing time; the empty line after it is the missing
  // expiry. Keeping the empty line holds the later fields in fixed places.
  EXPECT_EQ(m.SignedText(), "orvanel-release-v2\n1.9.0\n2026-03-01\n2026-03-01T09:30:00Z\n1.5.0\n\n" +
                                std::string(kNotesSum) + "\n" + std::string(kSumA) + "  orvanel-linux-amd64\n" +
                                std::string(kSumB) + "  orvanel-sbom.cdx.json");
  m.MinVersion.clear();
  // An expiry with an offset is signed in UTC and cut to the second: midnight at +01:00 on 1 March
  // is 23:00 on 28 February, and the half second goes.
  m.NotAfter = At("2029-03-01T00:00:00.5+01:00");
  // An empty release day leaves an empty line, while empty notes still give a full line, the
  // SHA-256 of zero bytes.
  m.Released.clear();
  m.Notes.clear();
  EXPECT_EQ(m.SignedText(),
            "orvanel-release-v2\n1.9.0\n\n2026-03-01T09:30:00Z\n\n2029-02-28T23:00:00Z\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n" +
                std::string(kSumA) + "  orvanel-linux-amd64\n" + std::string(kSumB) + "  orvanel-sbom.cdx.json");
  // The manifest's own order stays.
  EXPECT_EQ(m.Files[0].Name, "orvanel-sbom.cdx.json");
}

// Changes to covered fields must break the signature, and changes to the rest, or to mere spelling
// such as file order and the case of sums, must not.
TEST(Verify, WhatTheSignatureCovers) {
  TestKeys keys;
  Manifest signed_m = Sign(keys.release, Sample());
  signed_m.MinVersion = "";
  ASSERT_TRUE(signed_m.Verify()) << signed_m.Verify().error().message();
  // Sign returns a copy whose signing time is already cut to the second. The case that adds 300 ms
  // therefore stays inside 09:30:00; added to the original .75 it would have crossed into the next
  // second.
  EXPECT_EQ(base::FormatRFC3339(signed_m.Signed), "2026-03-01T09:30:00Z");

  // The changes that must fail still leave well-formed values, so it is the signature that refuses
  // them. A minimum version or an expiry also turns form 1 into form 2, which changes the first
  // signed line as well.
  struct Case {
    std::string what;
    std::function<void(Manifest&)> change;
    bool verifies;
  } cases[] = {
      {"files reordered", [](Manifest& m) { std::swap(m.Files[0], m.Files[1]); }, true},
      {"upper-case sums", [](Manifest& m) { m.Files[0].SHA256 = absl::AsciiStrToUpper(m.Files[0].SHA256); }, true},
      {"other sizes", [](Manifest& m) { m.Files[0].Size = 99; }, true},
      {"other notes_url", [](Manifest& m) { m.NotesURL = "https://elsewhere.test/"; }, true},
      {"a fraction of the signing second", [](Manifest& m) { m.Signed += absl::Milliseconds(300); }, true},
      {"notes", [](Manifest& m) { m.Notes += "x"; }, false},
      {"version", [](Manifest& m) { m.Version = "1.9.1"; }, false},
      {"release day", [](Manifest& m) { m.Released = "2026-03-02"; }, false},
      {"minimum version", [](Manifest& m) { m.MinVersion = "1.0.0"; }, false},
      {"expiry", [](Manifest& m) { m.NotAfter = At("2099-01-01T00:00:00Z"); }, false},
      {"signing second", [](Manifest& m) { m.Signed += absl::Seconds(1); }, false},
      {"a file's sum", [](Manifest& m) { m.Files[0].SHA256 = std::string(kSumA); }, false},
      {"a file's name", [](Manifest& m) { m.Files[0].Name = "orvanel-linux-arm64"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change does not carry over into the next.
    Manifest m = signed_m;
    c.change(m);
    auto st = m.Verify();
    EXPECT_EQ(st.has_value(), c.verifies) << c.what;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrSignature)) << c.what;
    }
  }
}

// A manifest of bad form carries kErrSignature as well, so one test of the kind catches both sorts
// of refusal. The form fault is named after the colon, although the altered manifest would also
// fail the signature; a signature that is not base64 of 64 bytes gets the bare sentence.
TEST(Verify, BadFormsAreSignatureFailures) {
  TestKeys keys;
  Manifest good = Sign(keys.release, Sample());
  // Signatures of 63 and 65 bytes stand on either side of the right length. The version with a NUL
  // is built with an explicit length of 6, because a plain C string would end before the NUL and
  // leave a valid 1.9.0.
  struct Case {
    std::string what;
    std::function<void(Manifest&)> change;
    std::string text;
  } cases[] = {
      {"not base64", [](Manifest& m) { m.Signature = "not base64!"; }, "the release's signature does not verify"},
      {"63 bytes", [](Manifest& m) { m.Signature = base::Base64Encode(std::string(63, 'x')); },
       "the release's signature does not verify"},
      {"65 bytes", [](Manifest& m) { m.Signature = base::Base64Encode(std::string(65, 'x')); },
       "the release's signature does not verify"},
      {"listed twice", [](Manifest& m) { m.Files[1].Name = m.Files[0].Name; },
       "the release's signature does not verify: orvanel-sbom.cdx.json is listed twice"},
      {"NUL in the version", [](Manifest& m) { m.Version = std::string("1.9.0\0", 6); },
       "the release's signature does not verify: \"1.9.0\\x00\" is not a release version"},
      {"bad release day", [](Manifest& m) { m.Released = "2026-3-1"; },
       "the release's signature does not verify: the release day \"2026-3-1\" is not YYYY-MM-DD"},
      {"no files", [](Manifest& m) { m.Files.clear(); }, "the release's signature does not verify: the manifest lists no files"},
      {"a path as name", [](Manifest& m) { m.Files[0].Name = "../orvanel"; },
       "the release's signature does not verify: \"../orvanel\" is not a release file's name"},
      {"short sum", [](Manifest& m) { m.Files[0].SHA256 = "abc"; },
       "the release's signature does not verify: orvanel-sbom.cdx.json: \"abc\" is not a SHA-256 sum"},
      {"no signing time", [](Manifest& m) { m.Signed = base::kZeroTime; },
       "the release's signature does not verify: the manifest has no time of signing"},
      {"bad minimum", [](Manifest& m) { m.MinVersion = "1.5"; },
       "the release's signature does not verify: the minimum version \"1.5\" is not a release version"},
  };
  for (const auto& c : cases) {
    Manifest m = good;
    c.change(m);
    auto st = m.Verify();
    // Stops the test here on success, since the lines below read an error that only a failure has.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.text) << c.what;
    EXPECT_TRUE(st.error().Is(kErrSignature)) << c.what;
  }
}

// Odd bytes in the JSON get through parsing and are refused by Verify, which quotes them in its
// message. An escaped NUL shows as \x00, and a raw 0xff byte arrives as the replacement character
// U+FFFD.
TEST(Verify, JSONWithBadBytesGivesItsError) {
  TestKeys keys;
  std::string text = *json::Marshal(Sign(keys.release, Sample()));
  struct Case {
    std::string from, to, text;
  } cases[] = {
      {"\"1.9.0\"", "\"1.9.\\u00000\"", "the release's signature does not verify: \"1.9.\\x000\" is not a release version"},
      {"\"1.9.0\"", "\"1.9.\xff\"", "the release's signature does not verify: \"1.9.\xef\xbf\xbd\" is not a release version"},
      {"\"orvanel-linux-amd64\"", "\"orvanel-sbom.cdx.json\"",
       "the release's signature does not verify: orvanel-sbom.cdx.json is listed twice"},
  };
  for (const auto& c : cases) {
    std::string t = text;
    // Replaces the first match only. The quotes belong to the pattern, so "1.9.0" hits the version
    // value and not the end of the notes link, and the file name hits its entry in the list.
    t.replace(t.find(c.from), c.from.size(), c.to);
    Manifest m;
    ASSERT_TRUE(json::Unmarshal(t, &m)) << c.to;
    auto st = m.Verify();
    ASSERT_FALSE(st) << c.to;
    EXPECT_EQ(st.error().message(), c.text);
  }
}

// Fixes the order of the JSON keys and which of them are left out when unset. The files keep the
// manifest's own order here, sbom first, unlike in the signed text.
TEST(Manifest, JSONKeysAndOmissions) {
  TestKeys keys;
  Manifest m = Sign(keys.release, Sample());
  auto text = *json::Marshal(m);
  EXPECT_TRUE(text.starts_with(R"({"version":"1.9.0","released":"2026-03-01","notes":"Fixes the)")) << text;
  EXPECT_EQ(text.find("not_after"), std::string::npos);
  EXPECT_EQ(text.find("min_version"), std::string::npos);
  EXPECT_NE(text.find(R"("notes_url":"https://orvanel.io/releases/1.9.0","files":[{"name":"orvanel-sbom.cdx.json")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("signed":"2026-03-01T09:30:00Z","signature":")"), std::string::npos);
  // Set after signing, so the old signature no longer fits; the test looks only at the round trip
  // and does not call Verify.
  m.NotAfter = At("2029-01-01T00:00:00Z");
  Manifest back;
  ASSERT_TRUE(json::Unmarshal(*json::Marshal(m), &back));
  EXPECT_EQ(back.NotAfter, m.NotAfter);
  // The signed text must survive writing and reading JSON, or a manifest would stop verifying once
  // it had been stored.
  EXPECT_EQ(back.SignedText(), m.SignedText());
  const File* f = back.File("orvanel-linux-amd64");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->SHA256, kSumA);
  EXPECT_EQ(back.File("orvanel-linux-arm64"), nullptr);
  EXPECT_EQ(BinaryName("amd64"), "orvanel-linux-amd64");
}

// The release and build keys are good for 1.9.0, while the older key is good only up to 1.6.0 as
// long as the build carries a release key.
TEST(Verify, KeysAndTheTransitionRelease) {
  TestKeys keys;
  // The version is set before signing, so a refusal comes from the choice of key and not from an
  // altered manifest.
  auto with = [&](const signing::PrivateKey& k, std::string version) {
    Manifest m = Sample();
    m.Version = std::move(version);
    return Sign(k, m);
  };
  EXPECT_TRUE(with(keys.release, "1.9.0").Verify());
  EXPECT_TRUE(with(keys.build, "1.9.0").Verify());
  EXPECT_TRUE(with(keys.older, "1.6.0").Verify());
  EXPECT_TRUE(with(keys.older, "1.6.0-rc1").Verify());
  // A suffix after "+" sorts before the plain version just as one after "-" does, so 1.6.0+build.5
  // is not later than 1.6.0.
  EXPECT_TRUE(with(keys.older, "1.6.0+build.5").Verify());
  auto st = with(keys.older, "1.6.1").Verify();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrSignature));
  // The attached record tells a signature by the known older key apart from one by a stranger's
  // key, which gets the bare sentence and no record.
  ASSERT_NE(st.error().As<OlderKeyError>(), nullptr);
  EXPECT_EQ(st.error().As<OlderKeyError>()->Version, "1.6.1");
  EXPECT_NE(st.error().message().find("1.6.0"), std::string::npos);
  auto stranger = with(keys.stranger, "1.9.0").Verify();
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().message(), "the release's signature does not verify");
  EXPECT_EQ(stranger.error().As<OlderKeyError>(), nullptr);

  // A build that carries no release key takes the older key for any release.
  keys.CarryNone();
  EXPECT_TRUE(with(keys.older, "1.6.1").Verify());
  // The build key is still taken when there are no release keys.
  EXPECT_TRUE(with(keys.build, "1.9.0").Verify());
}

// Looks one second before and one second after NotAfter; the exact instant is not tested.
TEST(Verify, ExpiredIsNotASignatureFailure) {
  TestKeys keys;
  Manifest m = Sample();
  m.NotAfter = At("2026-06-01T00:00:00Z");
  // Signed after NotAfter is set, because the expiry is part of the signed text.
  m = Sign(keys.release, m);
  keys.now = At("2026-05-31T23:59:59Z");
  EXPECT_TRUE(m.Verify());
  keys.now = At("2026-06-01T00:00:01Z");
  auto st = m.Verify();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrExpired));
  // The kinds stay apart, so a caller can tell an outdated release from an altered one.
  EXPECT_FALSE(st.error().Is(kErrSignature));
}

// A key is 64 hexadecimal digits in either case, with surrounding white space trimmed. The table
// tries 62 and 66 digits, and 64 characters that begin with "zz"; they give no key.
TEST(BuildKey, OnlyThirtyTwoBytesInHex) {
  std::string hex = base::HexEncode(std::string(32, '\x5a'));
  struct Case {
    std::string setting;
    bool key;
  } cases[] = {
      {"", false}, {hex, true}, {"  " + hex + "\n", true}, {absl::AsciiStrToUpper(hex), true},
      {hex.substr(2), false}, {hex + "5a", false}, {"zz" + hex.substr(2), false}, {"   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBuildKey(c.setting).has_value(), c.key) << c.setting;
  // The shipped build sets none.
  if (buildKeyText().empty()) {
    // Only checked when the setting is empty, so the test also passes in a build that has a key.
    EXPECT_FALSE(buildKey());
  }
  EXPECT_FALSE(Version().empty());
}

TEST(CheckFrom, Refusals) {
  Manifest m = Sample();
  m.MinVersion = "1.5.0";
  // By Less alone "dev" would count as 0.0.0 and fall below the minimum of 1.5.0, so CheckFrom has
  // to let it through separately.
  EXPECT_TRUE(m.CheckFrom("dev"));
  EXPECT_TRUE(m.CheckFrom("1.9.0"));
  // The minimum itself is enough; 1.4.2 below is refused.
  EXPECT_TRUE(m.CheckFrom("1.5.0"));
  auto st = m.CheckFrom("1.4.2");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<MinVersionError>(), nullptr);
  EXPECT_EQ(st.error().message(),
            "release 1.9.0 upgrades hosts on 1.5.0 or later, and this host runs 1.4.2: upgrade to 1.5.0 first (sudo "
            "orvanel upgrade fetch --version 1.5.0, then sudo orvanel upgrade --staged 1.5.0), then to 1.9.0");
  m.MinVersion.clear();
  // At equal numbers the release candidate is older than the plain version, so moving from 1.9.0
  // to it is a downgrade.
  m.Version = "1.9.0-rc1";
  st = m.CheckFrom("1.9.0");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().As<DowngradeError>(), nullptr);
  EXPECT_EQ(st.error().message(), "release 1.9.0-rc1 is older than 1.9.0, which this host runs");
}

TEST(ReleaseOrder, TheEdgeCases) {
  struct Case {
    std::string a, b;
    bool less;
  } cases[] = {
      {"v1.2.3", "1.2.3", false}, {"1.2.3", "v1.2.3", false},  {"1.2.3-rc1", "1.2.3", true},
      {"1.2.3", "1.2.3-rc1", false}, {"1.9.9", "1.10.0", true}, {"1.10.0", "1.9.9", false},
      {"1.2", "1.2.0", false},    {"1.2.0", "1.2", false},     {"1.2.3+build", "1.2.3-rc1", true},
      {"1.2.3-a", "1.2.3+b", true}, {"1.2.3-rc10", "1.2.3-rc9", true}, {"1.6.0-rc1", "1.6.0", true},
      {"1.2x.3", "1.2.3", false}, {"1.2.3", "1.2x.3", false}, {"1.2.3.9", "1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(FresherOrSame, AnAnswerThatGoesBackwardsIsNotTaken) {
  Manifest known = Sample();
  known.Version = "1.9.1";
  Manifest answer = known;
  EXPECT_TRUE(FresherOrSame(known, answer));
  answer.Signed += absl::Hours(1);
  EXPECT_TRUE(FresherOrSame(known, answer));
  answer.Version = "2.0.0";
  // A newer version is taken even though it was signed 100 hours earlier; signing times matter
  // only between equal versions.
  answer.Signed = known.Signed - absl::Hours(100);
  EXPECT_TRUE(FresherOrSame(known, answer));
  answer = known;
  // For the same version, one second earlier is already a step backwards.
  answer.Signed -= absl::Seconds(1);
  EXPECT_FALSE(FresherOrSame(known, answer));
  answer = known;
  answer.Version = "1.9.0";
  auto st = FresherOrSame(known, answer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the release service answered 1.9.0 as the newest release, older than 1.9.1 seen on 2026-03-01; an "
            "answer that goes backwards is not taken");
}

// The host must be followed by "/". A prefix test without that slash would take
// orvanel.io.evil.test, and also the link where orvanel.io is only the user name before "@". The
// bare site address without a slash gives empty too.
TEST(SafeNotesURL, OnlyHTTPSOnTheMakersSite) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://orvanel.io/releases/1.9.0", "https://orvanel.io/releases/1.9.0"},
      {"http://orvanel.io/releases/1.9.0", ""},
      {"https://orvanel.io.evil.test/x", ""},
      {"https://orvanel.io@evil.test/x", ""},
      {"javascript:alert(1)", ""},
      {"https://orvanel.io", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.NotesURL = c.url;
    EXPECT_EQ(SafeNotesURL(m), c.want) << c.url;
  }
}

// The signed text and the signature as OpenSSL and Python's cryptography
// read them, and a manifest OpenSSL signed, in the engine.
class OutsideTools : public ::testing::Test {
 protected:
  // Runs through the shell; 0 means the command ran and exited with success.
  static int Run(const std::string& cmd) { return std::system(cmd.c_str()); }
  testutil::TempDir dir{"release-tools"};
};

// Needs openssl, and /usr/bin/python3 with the cryptography package, on the machine; without them
// the commands do not return 0 and the test fails.
TEST_F(OutsideTools, OpenSSLAndPythonAgreeWithTheEngine) {
  // The "/" binds tighter than "+", so dir / "key.pem" becomes a path before it is joined to the
  // command.
  ASSERT_EQ(Run("openssl genpkey -algorithm ed25519 -out " + dir / "key.pem"), 0);
  ASSERT_EQ(Run("openssl pkey -in " + dir / "key.pem" + " -pubout -out " + dir / "pub.pem"), 0);
  auto key = signing::ReadPrivateKey(dir / "key.pem");
  ASSERT_TRUE(key) << key.error().message();
  TestKeys keys;
  // Makes the OpenSSL key the only release key, so Verify below tests that key.
  keys.release_keys = {key->Public()};

  // Covers both forms of the signed text; a minimum version is enough to give form 2.
  for (bool form2 : {false, true}) {
    Manifest m = Sample();
    if (form2) m.MinVersion = "1.5.0";
    Manifest s = Sign(*key, m);
    ASSERT_TRUE(s.Verify());
    ASSERT_TRUE(fsutil::WriteAtomic(dir / "signed.txt", s.SignedText(), 0644));
    // The tools read the raw 64 bytes, while the manifest holds them as base64.
    ASSERT_TRUE(fsutil::WriteAtomic(dir / "sig.bin", *base::Base64Decode(s.Signature), 0644));
    // With -rawin the file is the message itself and not a digest of it; Ed25519 signs the whole
    // message.
    EXPECT_EQ(Run("openssl pkeyutl -verify -pubin -inkey " + dir / "pub.pem" + " -rawin -in " + dir / "signed.txt" +
                  " -sigfile " + dir / "sig.bin" + " >/dev/null"),
              0);
    // The arguments are the public key, the text and the signature, but verify takes the signature
    // first. It raises an exception on a mismatch, which makes Python exit with a status other
    // than 0.
    EXPECT_EQ(Run("/usr/bin/python3 -c 'import sys\n"
                  "from cryptography.hazmat.primitives.serialization import load_pem_public_key\n"
                  "k = load_pem_public_key(open(sys.argv[1], \"rb\").read())\n"
                  "k.verify(open(sys.argv[3], \"rb\").read(), open(sys.argv[2], \"rb\").read())' " +
                  dir / "pub.pem" + " " + dir / "signed.txt" + " " + dir / "sig.bin"),
              0);
  }

  // The other direction: OpenSSL signs the engine's text, and Verify must accept the result
  // without Sign having been called.
  Manifest m = Sample();
  m.Signed = At("2026-03-01T09:30:00Z");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "signed.txt", m.SignedText(), 0644));
  ASSERT_EQ(Run("openssl pkeyutl -sign -inkey " + dir / "key.pem" + " -rawin -in " + dir / "signed.txt" + " -out " +
                dir / "sig.bin"),
            0);
  auto sig = fsutil::ReadFile(dir / "sig.bin");
  ASSERT_TRUE(sig);
  m.Signature = base::Base64Encode(*sig);
  EXPECT_TRUE(m.Verify());
}

}  // namespace
}  // namespace orvanel::release
