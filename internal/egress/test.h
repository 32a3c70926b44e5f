// The outbound test: one real GET through exactly the road the engine's own
// calls take (route, proxy, trusted roots, allow-list, address policy),
// reported step by step with times, and a sentence when the certificate
// comes from a CA the system does not trust (a private CA or a
// TLS-inspecting proxy).
//
//   egress::TestResult r = egress::Default().Test(ctx, "https://example.com/");
//   for (const auto& s : r.Steps) ...   // "dns", "connect", "proxy", "tls", "http"
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/egress/manager.h"
#include "internal/egress/route.h"
#include "internal/json/json.h"

namespace orvanel::egress {

struct Step {
  std::string Name;
  bool OK = false;
  int64_t Millis = 0;
  std::string Detail;
};
ORV_JSON(Step, F("name", &Step::Name), F("ok", &Step::OK), F("ms", &Step::Millis),
         F("detail", &Step::Detail, kOmitEmpty))

struct TestResult {
  std::string URL;
  std::string Purpose;  // the purpose whose policy the test took; "" for the engine's own calls
  egress::Route Route;
  std::vector<Step> Steps;
  int Status = 0;
  bool OK = false;
  std::string Error;
  std::string Issuer;
  std::string TrustedBy;
  bool Inspected = false;
  std::string Message;
  // The address policy's sentence when it refused the call for the purpose.
  std::string Refused;
  int64_t Millis = 0;
};
ORV_JSON(TestResult, F("url", &TestResult::URL), F("purpose", &TestResult::Purpose, kOmitEmpty),
         F("route", &TestResult::Route), F("steps", &TestResult::Steps),
         F("status", &TestResult::Status, kOmitEmpty), F("ok", &TestResult::OK),
         F("error", &TestResult::Error, kOmitEmpty), F("issuer", &TestResult::Issuer, kOmitEmpty),
         F("trusted_by", &TestResult::TrustedBy, kOmitEmpty), F("inspected", &TestResult::Inspected, kOmitEmpty),
         F("message", &TestResult::Message, kOmitEmpty), F("refused", &TestResult::Refused, kOmitEmpty),
         F("ms", &TestResult::Millis))

inline constexpr std::string_view kTestURLError = "the URL to test is http:// or https:// and a host";
inline constexpr std::chrono::seconds kTestLimit{10};
// The purpose of a test of the engine's own calls; the purposes with an
// address policy of their own may be tested as such.
inline constexpr std::string_view kTestPurpose = "test";
inline constexpr std::string_view kTestPurposes[] = {"webhook", "destinations", "connectors"};

// The finished steps of one test, and when each key began.
class stepLog {
 public:
  void begin(const std::string& key);
  // Appends the step; ms since the key began (0 when it never did).
  void end(const std::string& key, std::string name, const base::Error* err, std::string detail);
  bool began(const std::string& key) const;
  std::vector<Step> steps() const;
  // Whether a step of that name finished.
  bool has(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;                                            // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> began_;  // guarded by mu_; open keys
};

// Checks each handshake's certificate itself: first against the system's
// roots, then against the extra roots, and remembers who trusted it.
class verifier {
 public:
  struct verdict {
    std::string server;
    std::string issuer;
    std::string trusted_by;  // "system", "bundle" or ""
    std::string error;       // "" when trusted
    bool unknown_authority = false;
  };
  // system_roots: a PEM file, "" for OpenSSL's default paths; extra: PEM, ""
  // for none.
  verifier(std::string system_roots, std::string extra, std::vector<std::string> expected);
  ~verifier();
  verifier(const verifier&) = delete;
  verifier& operator=(const verifier&) = delete;

  // The handshake's check (an X509_STORE_CTX*); 1 trusts, 0 aborts.
  int verify(void* store_ctx);
  bool last(std::string_view server, verdict* out) const;

 private:
  void* system_ = nullptr;  // X509_STORE*
  void* extra_ = nullptr;   // X509_STORE*, or null
  const std::vector<std::string> expected_;
  mutable std::mutex mu_;
  size_t count_ = 0;               // guarded by mu_
  std::vector<verdict> verdicts_;  // guarded by mu_
};

// The test on one compiled settings generation.
TestResult test(Manager& m, std::shared_ptr<const config> cfg, const base::Context& ctx, std::string_view url,
                std::string_view purpose);

}  // namespace orvanel::egress
