// libFuzzer target: any bytes through the whole response check (signatures,
// decryption with the test SP key, the assertion reader) under a fixed
// clock. Refusals are fine; a crash, a hang or a sanitizer report is not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/fsutil/fsutil.h"
#include "internal/sso/metadata.h"
#include "internal/sso/response.h"

namespace {

using namespace orvanel;

struct setup {
  std::vector<egress::Certificate> certs;
  sso::Provider p;
  sso::samlFlow flow;
  base::Time now = base::ParseRFC3339("2026-12-18T08:01:00Z").value();

  setup() {
    // The fixtures' keys when the source tree is known (ctest sets it).
    const char* src = std::getenv("ORVANEL_SOURCE_DIR");
    std::string dir = std::string(src ? src : ".") + "/internal/sso/testdata/saml/";
    for (const char* c : {"sign.crt", "responses/ec.crt"}) {
      if (auto pem = fsutil::ReadFile(dir + c)) {
        if (auto parsed = sso::parseCerts(*pem)) certs.insert(certs.end(), parsed->begin(), parsed->end());
      }
    }
    p.ID = "fuzz";
    p.Kind = sso::kSAML;
    p.IdPEntityID = "https://idp.example.org/idp";
    if (auto key = fsutil::ReadFile(dir + "responses/sp.key")) p.SPKey = *key;
    flow.requestID = "_req1";
    flow.endpoints.ACS = "https://orvanel.example.org/api/auth/saml/acs";
    flow.endpoints.EntityID = "https://orvanel.example.org/saml/sp";
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static setup s;
  static sso::openBudget budget;
  static const sso::responseGuard guard{&budget, "fuzz", nullptr};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = sso::verifyResponse(in, s.certs, s.now, s.flow, s.p, size % 2 ? &guard : nullptr);
  if (r.status) {
    (void)r.record.claims();
    (void)sso::identityFromAssertion(s.p, r.record, {});
  }
  return 0;
}
