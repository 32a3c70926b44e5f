// What the engine knows of its own release line: the newest manifest (kept,
// asked for at most every 15 minutes) and the newer release's SBOM, kept in
// "vulns/release-sbom.json" so that each release's SBOM is downloaded once.
#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <sodium.h>

#include <mutex>

#include "internal/egress/egress.h"
#include "internal/release/server.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/sbom.h"

namespace orvanel::vuln::api {
namespace {

constexpr std::string_view kSBOMFile = "orvanel-sbom.cdx.json";
constexpr auto kManifestAge = absl::Minutes(15);
constexpr size_t kMaxManifest = 1 << 20;
constexpr size_t kMaxReleaseFile = size_t{1} << 30;

struct releaseSBOM {
  std::string Version;
  std::vector<Component> Components;
};
ORV_JSON(releaseSBOM, F("version", &releaseSBOM::Version), F("components", &releaseSBOM::Components))

class httpRelease : public ReleaseSource {
 public:
  httpRelease(std::string base, std::string agent, std::string check)
      : base_(std::move(base)), agent_(std::move(agent)), check_(std::move(check)) {}

  Latest latest(const base::Context& ctx, bool fetch) override {
    std::unique_lock lock(mu_);
    if (fetch && check_ != "off" && absl::Now() - at_ >= kManifestAge) {
      lock.unlock();
      auto got = get(ctx, url("latest"), kMaxManifest);
      base::Result<Manifest> m = got ? decode(*got) : base::Result<Manifest>(base::Fail(std::move(got).error()));
      lock.lock();
      at_ = absl::Now();
      if (m) {
        kept_ = std::move(*m);
        err_.clear();
      } else {
        err_ = m.error().message();
      }
    }
    return Latest{kept_, err_};
  }

  base::Result<std::string> Download(const base::Context& ctx, std::string_view version,
                                     std::string_view name) override {
    return get(ctx, url(std::string(version) + "/" + std::string(name)), kMaxReleaseFile);
  }

 private:
  std::string url(std::string_view path) const { return (base_.empty() ? release::Server() : base_) + "/" + std::string(path); }

  static base::Result<Manifest> decode(const std::string& body) {
    Manifest m;
    if (auto st = json::Unmarshal(body, &m); !st) {
      return base::Failf("the release manifest does not read: {}", st.error().message());
    }
    if (m.Version.empty()) return base::Fail("the release manifest names no version");
    return m;
  }

  base::Result<std::string> get(const base::Context& ctx, std::string u, size_t cap) const {
    egress::Request req;
    req.url = std::move(u);
    req.max_body = cap + 1;
    if (!agent_.empty()) req.headers.emplace_back("User-Agent", agent_);
    auto resp = egress::Client("release", std::chrono::seconds(15))->Do(ctx, req);
    if (!resp) return base::Fail(std::move(resp).error());
    if (resp->status != 200) return base::Failf("the release server answered {}", resp->status);
    if (resp->cut || resp->body.size() > cap) return base::Fail("the release file is too large");
    return std::move(resp->body);
  }

  const std::string base_, agent_, check_;
  std::mutex mu_;
  std::optional<Manifest> kept_;  // guarded by mu_
  std::string err_;               // guarded by mu_
  absl::Time at_ = absl::InfinitePast();
};

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

const ReleaseFile* Manifest::File(std::string_view name) const {
  for (const auto& f : Files) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

std::shared_ptr<ReleaseSource> HTTPRelease(std::string base, std::string agent, std::string updateCheck) {
  return std::make_shared<httpRelease>(std::move(base), std::move(agent), std::move(updateCheck));
}

Release vulnRelease(const Deps& d, const base::Context& ctx, bool fetch) {
  Release out{.Running = d.Version};
  auto s = d.Manager->Settings();
  if (s && s->Offline) return out;
  if (!d.Release) return out;
  auto latest = d.Release->latest(ctx, fetch);
  if (!latest.Found) {
    out.Error = latest.Error;
    return out;
  }
  const Manifest& m = *latest.Found;
  out.Latest = m.Version;
  out.Newer = release::Less(d.Version, m.Version);
  const ReleaseFile* file = m.File(kSBOMFile);
  out.SBOM = file != nullptr;
  if (!out.Newer || file == nullptr) return out;
  releaseSBOM kept;
  if (auto st = state::Get(*d.Manager->State, kReleaseSBOMDocument, &kept); st && kept.Version == m.Version) {
    out.Components = std::move(kept.Components);
    return out;
  }
  if (!fetch) return out;
  auto bytes = d.Release->Download(ctx, m.Version, kSBOMFile);
  if (!bytes) {
    out.Error = "the release's SBOM did not download: " + bytes.error().message();
    return out;
  }
  if (sha256Hex(*bytes) != absl::AsciiStrToLower(file->SHA256)) {
    out.Error = "the release's SBOM does not match its signed sum";
    return out;
  }
  auto doc = ParseCycloneDX(*bytes);
  if (!doc) {
    out.Error = doc.error().message();
    return out;
  }
  if (auto st = state::Put(*d.Manager->State, kReleaseSBOMDocument, releaseSBOM{m.Version, doc->components}); !st) {
    d.Manager->logger().Warn("vulnerabilities: the release's SBOM was not kept", {{"err", st.error()}});
  }
  out.Components = std::move(doc->components);
  return out;
}

}  // namespace orvanel::vuln::api
