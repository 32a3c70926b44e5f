// What the engine knows of its own release line: the newest manifest (kept,
// asked for at most every 15 minutes) and the newer release's SBOM, kept in
// "vulns/release-sbom.json" so that each release's SBOM is downloaded once.
#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <fmt/format.h>
#include <sodium.h>

#include <mutex>

#include "internal/release/client.h"
#include "internal/release/explain.h"
#include "internal/state/json_helpers.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/sbom.h"

namespace orvanel::vuln::api {
namespace {

// Used both to find the file's entry in the manifest and to download it, so the two cannot drift
// apart.
constexpr std::string_view kSBOMFile = "orvanel-sbom.cdx.json";
constexpr auto kManifestAge = absl::Minutes(15);
constexpr auto kCallTime = std::chrono::seconds(15);

// The kept document. Version says which release the components belong to; vulnRelease takes them
// only when it equals the newest manifest's version, so a later release replaces them.
struct releaseSBOM {
  std::string Version;
  std::vector<Component> Components;
};
ORV_JSON(releaseSBOM, F("version", &releaseSBOM::Version), F("components", &releaseSBOM::Components))

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  // Two lowercase digits a byte, so 0x0a becomes "0a". vulnRelease lowercases the manifest's sum
  // before it compares the two.
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Asks the release server itself. One mutex guards the kept manifest, the last error and the time
// of the last attempt; it is not held during network calls.
class httpRelease : public ReleaseSource {
 public:
  httpRelease(std::string base, std::string agent, std::string check, std::function<absl::Time()> now)
      : check_(std::move(check)), now_(std::move(now)) {
    client_.BaseURL = std::move(base);
    // "orvanel/" is 8 characters long, so "orvanel/1.9.0" becomes "1.9.0"; an agent without that
    // prefix is passed as it is.
    client_.AgentVersion = agent.starts_with("orvanel/") ? agent.substr(8) : std::move(agent);
  }

  Latest latest(const base::Context& ctx, bool fetch) override {
    std::unique_lock lock(mu_);
    if (fetch && check_ != "off" && now_() - at_ >= kManifestAge) {
      // The request may take up to 15 seconds, and other callers must be able to read the kept
      // manifest meanwhile.
      lock.unlock();
      auto m = client_.Manifest(ctx.WithTimeout(kCallTime), "latest");
      lock.lock();
      // Set for failures too, so a server that does not answer is asked again after 15 minutes and
      // not on every call.
      at_ = now_();
      if (!m) {
        err_ = release::Explain(m.error()).message();
      } else if (auto st = kept_ ? release::FresherOrSame(*kept_, *m) : base::kOk; !st) {
        // A replayed older manifest may still verify; it must not hide the
        // newer release already seen.
        err_ = st.error().message();
      } else {
        kept_ = std::move(*m);
        err_.clear();
      }
    }
    // After a failed attempt this can hold both an earlier manifest and the new error.
    return Latest{kept_, err_};
  }

  base::Result<std::string> Download(const base::Context& ctx, std::string_view version,
                                     std::string_view name) override {
    std::string out;
    auto got = client_.Download(ctx.WithTimeout(kCallTime), version, name, [&](std::string_view piece) {
      out.append(piece);
      return base::kOk;
    });
    if (!got.Status) return base::Fail(std::move(got.Status).error());
    return out;
  }

 private:
  release::Client client_;
  const std::string check_;
  const std::function<absl::Time()> now_;
  std::mutex mu_;
  std::optional<Manifest> kept_;  // guarded by mu_
  std::string err_;               // guarded by mu_
  // Makes the first fetch due at once, whatever the clock says.
  absl::Time at_ = absl::InfinitePast();  // guarded by mu_
};


// Takes the manifest from a function the caller supplies, so this area makes no manifest request
// of its own, and downloads files through an httpRelease. The "off" and the clock given to files_
// have no effect, because only its Download is called.
class sharedRelease : public ReleaseSource {
 public:
  sharedRelease(std::function<Latest(const base::Context&, bool)> latest, std::string base, std::string agent)
      : latest_(std::move(latest)), files_(std::move(base), std::move(agent), "off", absl::Now) {}
  Latest latest(const base::Context& ctx, bool fetch) override { return latest_(ctx, fetch); }
  base::Result<std::string> Download(const base::Context& ctx, std::string_view version,
                                     std::string_view name) override {
    return files_.Download(ctx, version, name);
  }

 private:
  const std::function<Latest(const base::Context&, bool)> latest_;
  httpRelease files_;
};

}  // namespace

std::shared_ptr<ReleaseSource> SharedRelease(std::function<ReleaseSource::Latest(const base::Context&, bool)> latest,
                                             std::string base, std::string agent) {
  return std::make_shared<sharedRelease>(std::move(latest), std::move(base), std::move(agent));
}

std::shared_ptr<ReleaseSource> HTTPRelease(std::string base, std::string agent, std::string updateCheck,
                                           std::function<absl::Time()> now) {
  return std::make_shared<httpRelease>(std::move(base), std::move(agent), std::move(updateCheck), std::move(now));
}

// Fills in as much as is known and returns early at each point where the rest is missing. With
// fetch false nothing is downloaded here: the SBOM's components come from the kept document or
// stay empty.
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
  // The components matter only for comparing with a newer release, so a running version that is
  // already the newest stops here.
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
  // The sum is checked before the bytes are parsed or kept, so a document that does not match it
  // reaches neither the parser nor the state.
  if (sha256Hex(*bytes) != absl::AsciiStrToLower(file->SHA256)) {
    out.Error = "the release's SBOM does not match its signed sum";
    return out;
  }
  auto doc = ParseCycloneDX(*bytes);
  if (!doc) {
    out.Error = doc.error().message();
    return out;
  }
  // A failed write is logged and the components are still returned. The cost is another download
  // at the next fetch.
  if (auto st = state::Put(*d.Manager->State, kReleaseSBOMDocument, releaseSBOM{m.Version, doc->components}); !st) {
    d.Manager->logger().Warn("vulnerabilities: the release's SBOM was not kept", {{"err", st.error()}});
  }
  out.Components = std::move(doc->components);
  return out;
}

}  // namespace orvanel::vuln::api
