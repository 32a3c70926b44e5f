// The Response fixtures of testdata/saml/responses (made by make.py there)
// and the provider, flow and clock they were made for.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/sso/metadata.h"
#include "internal/sso/provider.h"
#include "internal/sso/response.h"
#include "internal/testutil/testutil.h"

namespace orvanel::sso::fixtures {

inline constexpr std::string_view kIdP = "https://idp.example.org/idp";
inline constexpr std::string_view kSP = "https://orvanel.example.org/saml/sp";
inline constexpr std::string_view kACS = "https://orvanel.example.org/api/auth/saml/acs";

inline std::string path(std::string_view name) {
  return testutil::SourcePath("internal/sso/testdata/saml/responses").string() + "/" + std::string(name);
}
inline std::string read(std::string_view name) { return fsutil::ReadFile(path(name)).value(); }

// The certificates of the files named, in order ("../sign.crt" is the provider's).
inline std::vector<egress::Certificate> certs(std::initializer_list<std::string_view> names) {
  std::vector<egress::Certificate> out;
  for (auto n : names) {
    auto c = parseCerts(read(n));
    EXPECT_TRUE(c) << n;
    if (c) out.insert(out.end(), c->begin(), c->end());
  }
  return out;
}
inline std::vector<egress::Certificate> idpCerts() { return certs({"../sign.crt"}); }

inline Provider provider() {
  Provider p;
  p.ID = "test-saml";
  p.Kind = kSAML;
  p.IdPEntityID = std::string(kIdP);
  p.SPKey = read("sp.key");
  p.SPCert = read("sp.crt");
  return p;
}

inline samlFlow flow() {
  samlFlow f;
  f.requestID = "_req1";
  f.endpoints.ACS = std::string(kACS);
  f.endpoints.EntityID = std::string(kSP);
  return f;
}

// A minute after the fixtures were issued; they expire at 08:05.
inline base::Time now() { return base::ParseRFC3339("2026-12-18T08:01:00Z").value(); }

inline std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t i = s.find(from);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

}  // namespace orvanel::sso::fixtures
