#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "internal/agentbuilds/builds.h"
#include "internal/agentbuilds/testing_test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentbuilds {
namespace {

TEST(Trust, OwnCAPublicAndPins) {
  testutil::TempDir dir("trust");
  ASSERT_TRUE(testing::MakeOwnCA(dir.path()));
  std::string ca = fsutil::ReadFile(dir / "ca.crt").value();
  std::string self = fsutil::ReadFile(dir / "self.crt").value();
  std::string chain = fsutil::ReadFile(dir / "chain.pem").value();
  struct Case {
    std::string name, ca, cert;
    bool acme;
    std::string want_ca;
    bool want_public;
    std::string system_roots;  // stands for the system's roots when set
  };
  const Case cases[] = {
      {"issued by the CA, chain after the leaf", dir / "ca.crt", dir / "chain.pem", false, ca, false},
      {"issued by the CA, leaf alone", dir / "ca.crt", dir / "leaf.crt", false, ca, false},
      {"ACME", dir / "ca.crt", dir / "chain.pem", true, ca, true},
      {"no certificate file named", dir / "ca.crt", "", false, ca, true},
      // Neither public nor the CA's: agents are given the certificate itself.
      {"self-signed", dir / "ca.crt", dir / "self.crt", false, self, false},
      {"self-signed, no CA file", dir / "none.crt", dir / "self.crt", false, self, false},
      {"a key first", dir / "ca.crt", dir / "keyfirst.pem", false, ca, true},
      {"no CA file", dir / "none.crt", dir / "chain.pem", false, chain, false},
      {"a CA file without certificates", dir / "leaf.key", dir / "chain.pem", false, chain, false},
      {"the system's roots know it", dir / "none.crt", dir / "chain.pem", false, "", true, dir / "ca.crt"},
      {"the system's roots know it, a CA file too", dir / "ca.crt", dir / "leaf.crt", false, ca, true, dir / "ca.crt"},
  };
  for (const auto& c : cases) {
    // OpenSSL's default roots follow these; the empty folder holds none.
    ::setenv("SSL_CERT_FILE", c.system_roots.empty() ? (dir / "none.crt").c_str() : c.system_roots.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
    auto [got_ca, is_public] = Trust(c.ca, c.cert, c.acme);
    EXPECT_EQ(got_ca, c.want_ca) << c.name;
    EXPECT_EQ(is_public, c.want_public) << c.name;
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  // The pin is the one curl computes from the leaf's public key.
  std::string pin = Pin(dir / "chain.pem");
  ASSERT_EQ(pin.size(), 8u + 44u);
  FILE* p = popen(("openssl x509 -in '" + (dir / "leaf.crt") +
                   "' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64")
                      .c_str(),
                  "r");
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  EXPECT_EQ(pin, "sha256//" + std::string(buf, n > 0 ? n - 1 : 0));
  EXPECT_EQ(Pin(dir / "keyfirst.pem"), "");
  EXPECT_EQ(Pin(dir / "none.pem"), "");
}

}  // namespace
}  // namespace orvanel::agentbuilds
