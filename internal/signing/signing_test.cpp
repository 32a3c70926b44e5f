#include "internal/signing/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ec.h>

#include <cstdlib>
#include <fstream>

#include "internal/base/text.h"
#include "internal/testutil/testutil.h"

namespace orvanel::signing {
namespace {

// Keys of other algorithms, made by OpenSSL for each run.
std::string Pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);  // PKCS#8
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string TypeSpecificDer(EVP_PKEY* k) {  // PKCS#1 for RSA
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  return out;
}

TEST(Signing, KeygenForms) {
  auto kp = Keygen();
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(kp->private_env.size(), 64u);
  EXPECT_EQ(kp->public_hex.size(), 64u);
  EXPECT_TRUE(kp->private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  testutil::TempDir dir("signing");
  for (const std::string& form : {kp->private_pem, kp->private_env + "\n"}) {
    std::string path = dir / "key";
    std::ofstream(path) << form;
    auto key = ReadPrivateKey(path);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(base::HexEncode(key->Public()), kp->public_hex);
    auto sig = key->Sign("message");
    EXPECT_TRUE(Verify(key->Public(), "message", sig));
    EXPECT_FALSE(Verify(key->Public(), "messagE", sig));
  }
  // Another label around the same bytes is accepted, and text before the block skipped.
  std::string relabelled = kp->private_pem;
  relabelled.replace(relabelled.find("PRIVATE KEY"), 11, "ED25519 KEY");
  relabelled.replace(relabelled.rfind("PRIVATE KEY"), 11, "ED25519 KEY");
  auto key = ParsePrivateKey("comment line\n" + relabelled);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(base::HexEncode(key->Public()), kp->public_hex);
}

TEST(Signing, ParseRefusals) {
  EXPECT_EQ(ParsePrivateKey("not*base64").error().message(),
            "signing: the key is neither a PEM block nor base64");
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  ASSERT_TRUE(rsa && ec);
  EXPECT_EQ(ParsePrivateKey(Pem(rsa)).error().message(), "signing: the key is not an Ed25519 key");
  EXPECT_EQ(ParsePrivateKey(Pem(ec)).error().message(), "signing: the key is not an Ed25519 key");
  auto r = ParsePrivateKey(base::Base64Encode(TypeSpecificDer(rsa)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("signing: key: ")) << r.error().message();
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  testutil::TempDir dir("signing");
  EXPECT_FALSE(ReadPrivateKey(dir / "missing"));
}

TEST(Signing, DecodeKeysSkipsMalformedEntries) {
  std::string good(64, 'a');
  std::string bad_char = "g" + good.substr(1);
  std::string_view list[] = {std::string_view(good).substr(0, 62), bad_char, good};
  auto keys = detail::DecodeKeys(list);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(base::HexEncode(keys[0]), good);
  EXPECT_TRUE(detail::DecodeKeys({}).empty());
  std::string_view all_bad[] = {"", "xyz"};
  EXPECT_TRUE(detail::DecodeKeys(all_bad).empty());
  EXPECT_EQ(PublicKeys().size(), 1u);
  EXPECT_EQ(&PublicKeys(), &PublicKeys());
}

}  // namespace
}  // namespace orvanel::signing
