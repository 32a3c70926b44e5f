// The extra trusted CA bundle of the outbound settings: checking a pasted
// bundle, its one canonical PEM form, fingerprints, and the list shown to
// people.
//
//   auto certs = egress::ParseBundle(pasted, absl::Now());  // or the first problem
//   std::string stored = egress::EncodeBundle(*certs);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::egress {

inline constexpr size_t kMaxBundleBytes = 262144;
inline constexpr size_t kMaxBundleCerts = 64;

// One certificate as its DER bytes.
struct Certificate {
  std::string der;
};

struct CA {
  std::string Subject;
  std::string Issuer;
  absl::Time NotAfter = base::kZeroTime;
  std::string SHA256;
  bool InSystem = false;
  bool ExpiresSoon = false;
  bool Expired = false;
  std::string PEM;
};
ORV_JSON(CA, F("subject", &CA::Subject), F("issuer", &CA::Issuer), F("not_after", &CA::NotAfter),
         F("sha256", &CA::SHA256), F("in_system", &CA::InSystem), F("expires_soon", &CA::ExpiresSoon, kOmitEmpty),
         F("expired", &CA::Expired, kOmitEmpty), F("pem", &CA::PEM))

// The distinct CA certificates of a bundle in order of first appearance, or
// the first problem.
base::Result<std::vector<Certificate>> ParseBundle(std::string_view text, absl::Time now);
std::string EncodeBundle(const std::vector<Certificate>& certs);
// SHA-256 of the DER bytes, lower-case hexadecimal.
std::string Fingerprint(const Certificate& cert);
// Never fails: what does not parse is skipped.
std::vector<CA> DescribeBundle(std::string_view text, absl::Time now);
// The bundle without the certificate of that fingerprint (any case, colons
// allowed), and whether one was removed.
std::pair<std::string, bool> RemoveCA(std::string_view text, std::string_view fingerprint);

// The CERTIFICATE blocks that parse, in order, others skipped.
std::vector<Certificate> bundleCerts(std::string_view text);

// A PEM block.
struct PEMBlock {
  std::string type;
  std::string bytes;
};
// The next block of text from *pos (Go's pem.Decode); false when none is left.
bool NextPEM(std::string_view text, size_t* pos, PEMBlock* out);

}  // namespace orvanel::egress
