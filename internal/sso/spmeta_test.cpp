#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/provider.h"
#include "internal/sso/response_fixture_test.h"
#include "internal/sso/saml_testing.h"

namespace orvanel::sso {
namespace {

SAMLEndpoints ep() {
  return {"https://engine.test/api/auth/saml/okta/acs", "https://engine.test/api/auth/saml/okta/metadata",
          "https://engine.test/api/auth/saml/okta/metadata", "https://engine.test/api/auth/saml/okta/slo"};
}

std::string golden() {
  return fsutil::ReadFile(testutil::SourcePath("internal/sso/testdata/spmeta/okta.xml").string()).value();
}

Provider full() {
  Provider p;
  p.ID = "okta";
  p.Kind = kSAML;
  p.SignRequests = true;
  p.SPCert = fixtures::read("sp.crt");
  p.SPPrevCert = fixtures::read("sp-prev.crt");
  p.NameIDFormat = "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";
  p.SingleLogout = true;
  p.Binding = "artifact";
  return p;
}

size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t i = 0; (i = s.find(what, i)) != std::string::npos; i += what.size()) ++n;
  return n;
}

TEST(SPMetadata, Golden) { EXPECT_EQ(full().SPMetadata(ep()), golden()); }

TEST(SPMetadata, Variants) {
  Provider bare;
  bare.ID = "okta";
  bare.Kind = kSAML;
  const std::string plain = bare.SPMetadata(ep());
  EXPECT_EQ(plain,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
            "entityID=\"https://engine.test/api/auth/saml/okta/metadata\">\n"
            "  <md:SPSSODescriptor AuthnRequestsSigned=\"false\" WantAssertionsSigned=\"true\" "
            "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
            "    <md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
            "Location=\"https://engine.test/api/auth/saml/okta/acs\" index=\"0\" isDefault=\"true\"/>\n"
            "  </md:SPSSODescriptor>\n"
            "</md:EntityDescriptor>\n");

  Provider current = bare;
  current.SPCert = fixtures::read("sp.crt");
  const std::string one = current.SPMetadata(ep());
  EXPECT_EQ(count(one, "<md:KeyDescriptor"), 2u);
  EXPECT_LT(one.find("use=\"signing\""), one.find("use=\"encryption\""));
  current.SPPrevCert = "not a certificate";  // left out, not an error
  EXPECT_EQ(current.SPMetadata(ep()), one);

  Provider odd = bare;
  odd.NameIDFormat = "urn:x:<fmt>";
  SAMLEndpoints e = ep();
  e.EntityID = "https://engine.test/\"sp\"";
  const std::string escaped = odd.SPMetadata(e);
  EXPECT_NE(escaped.find("entityID=\"https://engine.test/&quot;sp&quot;\""), std::string::npos) << escaped;
  EXPECT_NE(escaped.find("<md:NameIDFormat>urn:x:&lt;fmt&gt;</md:NameIDFormat>"), std::string::npos) << escaped;
}

// pysaml2 reads the document as a service provider's metadata.
TEST(SPMetadata, Pysaml2ReadsIt) {
  if (auto why = testing::pysaml2Missing(); !why.empty()) GTEST_SKIP() << why;
  testutil::TempDir dir("orvanel-spmeta");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "md.xml", full().SPMetadata(ep()), 0644));
  const std::string script =
      "import sys\n"
      "from saml2 import md\n"
      "e = md.entity_descriptor_from_string(open(sys.argv[1]).read())\n"
      "sp = e.spsso_descriptor[0]\n"
      "print(e.entity_id, len(sp.key_descriptor), [(a.binding.split(':')[-1], a.index, a.is_default) for a in "
      "sp.assertion_consumer_service], len(sp.single_logout_service))\n";
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "read.py", script, 0644));
  const std::string cmd = "'" + testing::pysaml2Python() + "' " + dir / "read.py" + " " + dir / "md.xml" + " > " +
                          dir / "out" + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << fsutil::ReadFile(dir / "out").value_or("");
  EXPECT_EQ(fsutil::ReadFile(dir / "out").value_or(""),
            "https://engine.test/api/auth/saml/okta/metadata 3 [('HTTP-POST', '0', 'false'), ('HTTP-Artifact', '1', "
            "'true')] 2\n");
}

}  // namespace
}  // namespace orvanel::sso
