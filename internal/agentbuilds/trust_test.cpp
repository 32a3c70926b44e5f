#include <gtest/gtest.h>

#include <cstdio>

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
  struct Case {
    std::string name, ca, cert;
    bool acme;
    std::string want_ca;
    bool want_public;
  };
  const Case cases[] = {
      {"issued by the CA, chain after the leaf", dir / "ca.crt", dir / "chain.pem", false, ca, false},
      {"issued by the CA, leaf alone", dir / "ca.crt", dir / "leaf.crt", false, ca, false},
      {"ACME", dir / "ca.crt", dir / "chain.pem", true, ca, true},
      {"no certificate file named", dir / "ca.crt", "", false, ca, true},
      {"another issuer", dir / "ca.crt", dir / "self.crt", false, ca, true},
      {"a key first", dir / "ca.crt", dir / "keyfirst.pem", false, ca, true},
      {"no CA file", dir / "none.crt", dir / "chain.pem", false, "", true},
      {"a CA file without certificates", dir / "leaf.key", dir / "chain.pem", false, "", true},
  };
  for (const auto& c : cases) {
    auto [got_ca, is_public] = Trust(c.ca, c.cert, c.acme);
    EXPECT_EQ(got_ca, c.want_ca) << c.name;
    EXPECT_EQ(is_public, c.want_public) << c.name;
  }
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
