/*
 * Exercises the key list parser, the list carried in the executable and detached signatures. The
 * parser and signature tests run tables in which an empty error text means the call must succeed;
 * otherwise the message must match exactly, so rewording an error means changing it here too.
 * Signature tests make fresh keys on each run, while the carried list is compared with release.pub
 * in the source tree.
 */
#include "internal/releasekey/releasekey.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/text.h"

namespace orvanel::releasekey {
namespace {

constexpr std::string_view kA = "8be66ab5f7ac6a70d83f43545cad5b249e0f1a2e0b4cf36c64b76283c1c059d1";
constexpr std::string_view kB = "fc7122eff6bf5133199842ec8c01300249263a308d1393ac82df6acb7a8c76ae";

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(c));
  return out;
}

TEST(ParseKeys, Table) {
  struct Case {
    std::string text;
    size_t keys;
    std::string error;
  };
  std::string a(kA), b(kB);
  for (const Case& c : std::vector<Case>{
           {"", 0, ""},
           {"# none yet\n\n   \n", 0, ""},
           {"  " + a + "  # the 2026 key\n", 1, ""},
           {"\xEF\xBB\xBF" + a + "\r\n" + b + "\r\n", 2, ""},
           {Upper(a) + "\n", 1, ""},
           {"# c\n\n" + a + "\n" + Upper(a) + "\n", 0,
            "line 4: the key 8be66ab5f7ac6a70 is listed twice"},
           {"\n# c\n" + a.substr(0, 62) + "\n", 0,
            "line 3: \"" + a.substr(0, 62) + "\" is not an Ed25519 public key in hex (64 digits)"},
           {"x" + a.substr(1) + "\n", 0,
            "line 1: \"x" + a.substr(1) + "\" is not an Ed25519 public key in hex (64 digits)"},
       }) {
    auto r = ParseKeys(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.keys);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Keys come out in the order of the text, which the CarriedList comparison also relies on.
  auto two = *ParseKeys(a + "\n" + b + "\n");
  EXPECT_EQ(base::HexEncode(two[1]), b);
  EXPECT_EQ(Fingerprint(two[0]), "8be66ab5f7ac6a70");
}

TEST(ReleaseKeys, CarriedList) {
  // Without ORVANEL_SOURCE_DIR the path is relative to the working directory, so the test must
  // then run from the source root.
  std::ifstream f(std::string(std::getenv("ORVANEL_SOURCE_DIR") ? std::getenv("ORVANEL_SOURCE_DIR") : ".") +
                  "/internal/releasekey/release.pub");
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto want = ParseKeys(file);
  ASSERT_TRUE(want);
  EXPECT_EQ(Keys(), *want);
  EXPECT_TRUE(Carried());
  // Pins the list to exactly one key; adding a key to release.pub means changing this count.
  ASSERT_EQ(Hex().size(), 1u);
  EXPECT_TRUE(Has(Keys()[0]));
  // One byte short of a key, so the length check alone must turn it down.
  std::array<uint8_t, 31> short_key{};
  EXPECT_FALSE(Has(short_key));
}

TEST(Detached, SignAndVerify) {
  auto kp = *signing::Keygen();
  auto other = *signing::Keygen();
  auto key = *signing::ParsePrivateKey(kp.private_pem);
  auto okey = *signing::ParsePrivateKey(other.private_pem);
  std::string msg = "sha256sums\n";
  std::string sig = SignDetached(key, msg);
  // 64 signature bytes make 88 base64 characters, padding included, and the newline is the 89th.
  ASSERT_EQ(sig.size(), 89u);
  EXPECT_EQ(sig.back(), '\n');
  PublicKey pub = key.Public(), opub = okey.Public();
  // Cuts at the first '=', leaving all the signature's data but no padding, which the decoder must
  // refuse.
  std::string no_pad = sig.substr(0, sig.find('='));
  struct Case {
    std::string message, signature;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {msg, sig, ""},
           {msg, sig.substr(0, 88) + "\r\n", ""},
           {msg, "  " + sig.substr(0, 88) + "  ", ""},
           {"sha256sumS\n", sig, "the signature does not verify with the release key"},
           {msg, no_pad, "the signature is not a base64 Ed25519 signature"},
           {msg, "AAAA\n", "the signature is not a base64 Ed25519 signature"},
       }) {
    auto st = VerifyDetached(pub, c.message, c.signature);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // A key of the wrong length is reported as no key at all, before the signature is looked at.
  std::array<uint8_t, 16> short_key{};
  EXPECT_EQ(VerifyDetached(short_key, msg, sig).error().message(),
            "no release key to check the signature against");

  EXPECT_EQ(VerifyDetachedByAny({}, msg, sig).error().message(),
            "no release key to check the signature against");
  std::vector<PublicKey> one = {opub};
  EXPECT_EQ(VerifyDetachedByAny(one, msg, "bad").error().message(),
            "the signature is not a base64 Ed25519 signature");
  // The matching key comes second, so a failure with the first must not end the search.
  std::vector<PublicKey> both = {opub, pub};
  EXPECT_EQ(*VerifyDetachedByAny(both, msg, sig), pub);
  EXPECT_EQ(VerifyDetachedByAny(both, msg, "bad").error().message(),
            "the signature does not verify with any of the release keys");
}

}  // namespace
}  // namespace orvanel::releasekey
