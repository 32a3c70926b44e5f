// The sbom command: this build's software bill of materials, or with --host
// what this host runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/orvanel/cmd.h"
#include "embedded/web.h"
#include "internal/release/manifest.h"
#include "internal/vuln/api/inventory.h"
#include "internal/vuln/calls/elf.h"
#include "internal/vuln/sbom.h"

namespace orvanel::cmd {
namespace {

// A failed load becomes null and its error is dropped. The build's list then goes without agents,
// and the host's list is made with a null set.
std::shared_ptr<const vuln::api::AgentBuilds> agentBuilds() {
  auto b = vuln::api::LoadAgentBuilds(envOr("ORVANEL_AGENT_DIR", ""));
  return b ? *b : nullptr;
}

}  // namespace

// What the build pins: the engine, the agent builds, the carried web files
// and the pinned ClickHouse and Vector. No host file is read.
std::vector<vuln::Component> buildComponents() {
  auto comps = vuln::FromBuildInfo(vuln::api::ExecutableBuildInfo(), "orvanel", release::Version(), "engine");
  if (auto builds = agentBuilds()) {
    // "/dev/null" as the root holds no host files; only the agents are kept.
    auto p = vuln::api::PlatformComponents(base::Context::Background(), release::Version(), builds.get(), std::nullopt,
                                           "/dev/null");
    // Other parts are dropped here because ClickHouse and Vector come from the pinned versions
    // below.
    for (auto& c : p.components) {
      if (c.Part == "agent") comps.push_back(std::move(c));
    }
  }
  // When the table is not among the carried files, the list simply has no web components from it.
  if (const auto* table = web::files::Find("vendor/README.md")) {
    for (auto& c : vuln::FromVendorTable(table->data)) comps.push_back(std::move(c));
  }
  for (auto& c : vuln::Pinned(vuln::kPinnedClickHouse, vuln::kPinnedVector)) comps.push_back(std::move(c));
  return vuln::Merge(comps);
}

base::Status sbomCmd(const Args& args) {
  FlagSet fs("sbom");
  auto* format = fs.String("format", "cyclonedx", "cyclonedx, spdx or text");
  auto* host = fs.Bool("host", false,
                       "list what this host runs (ClickHouse, Vector, packages) rather than what the build pins");
  auto* dsn = fs.String("dsn", defaultDSN(), "with --host: the engine's ClickHouse URL");
  auto* out = fs.String("o", "", "write to this file rather than standard output");
  if (auto parsed = parseMixed(fs, args); !parsed) return std::unexpected(std::move(parsed).error());

  std::vector<vuln::Component> comps;
  std::vector<std::string> warnings;
  if (!*host) {
    comps = buildComponents();
  } else {
    std::optional<ch::Client> client;
    // An address that does not open leaves the client empty, and the host's list is still made.
    if (auto c = ch::Client::Open(*dsn, "orvanel")) client = std::move(*c);
    auto builds = agentBuilds();
    auto p = vuln::api::PlatformComponents(base::Context::Background(), release::Version(), builds.get(), client, "/");
    comps = vuln::Merge(p.components);
    warnings = std::move(p.warnings);
  }
  // Notes go to standard error before the format is looked at, so a wrong --format with --host
  // still shows them and standard output holds nothing but the document.
  for (const auto& w : warnings) writeAll(2, "note: " + w + "\n");

  vuln::SBOM doc{"orvanel", std::string(release::Version()), absl::Now(), std::move(comps)};
  std::string text;
  if (*format == "cyclonedx" || *format == "spdx") {
    auto r = *format == "spdx" ? doc.SPDX() : doc.CycloneDX();
    if (!r) return std::unexpected(std::move(r).error());
    text = std::move(*r);
  } else if (*format == "text") {
    text = doc.Text();
  } else {
    return base::Fail(usageErr("--format is cyclonedx, spdx or text"));
  }
  text += '\n';
  if (out->empty()) {
    writeAll(1, text);
    return {};
  }
  // The file is opened only once the whole text exists, so a bad format or a failed rendering
  // leaves an earlier file as it was. The mode applies to a new file, less the umask.
  int fd = ::open(out->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Failf("open {}: {}", *out, std::strerror(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, or the loop could go round without getting further.
    if (n <= 0) {
      // close may overwrite errno, so the write's own error is kept first.
      int e = errno;
      ::close(fd);
      return base::Failf("write {}: {}", *out, std::strerror(e));
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides success as well.
  if (::close(fd) != 0) return base::Failf("close {}: {}", *out, std::strerror(errno));
  return {};
}

}  // namespace orvanel::cmd
