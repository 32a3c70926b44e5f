// The inventory of what the platform runs: the executables (the engine and
// every agent build), read once per process and kept in `vulnBinaries`, and
// the host's parts (carried web files, ClickHouse, Vector, distribution
// packages), read afresh at every call.
//
//   auto inv = vuln::api::PlatformComponents(ctx, version, builds, client, "/");
//   for (auto& w : inv.warnings) ...   // what could not be read
//   auto sbom = vuln::Merge(inv.components);
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/geoip/clickhouse.h"
#include "internal/vuln/calls/elf.h"
#include "internal/vuln/calls/funcs.h"
#include "internal/vuln/component.h"

namespace orvanel::vuln::api {

// The distribution packages reported for the part "os".
inline const std::vector<std::string> kHostPackages = {"systemd", "git", "openssh-client"};
inline constexpr int64_t kMaxAgentBuild = 512ll << 20;
inline constexpr auto kNodeVersionTimeout = std::chrono::seconds(10);

// The build manifest of an executable file (the running engine's own by
// default), read through a mapping; nothing when it carries none.
std::optional<calls::BuildInfo> ExecutableBuildInfo(std::string_view exe = "/proc/self/exe");

// The agent builds as the inventory reads them, until the agents area
// brings its own build set: a manifest and a decompressed reader per build.
struct AgentBuild {
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string File;  // inside the build set's folder
};
class AgentBuilds {
 public:
  virtual ~AgentBuilds() = default;
  virtual const std::vector<AgentBuild>& Manifest() const = 0;
  // The decompressed executable.
  virtual base::Result<std::unique_ptr<std::istream>> Open(const AgentBuild& b) const = 0;
};
// The builds of a folder (ORVANEL_AGENT_DIR): "manifest.json" is
// {"builds": [{"os", "arch", "version", "file"}]}, each file gzip or plain.
// An empty dir means the carried builds: none are carried in this build, so
// nothing (no error).
base::Result<std::shared_ptr<const AgentBuilds>> LoadAgentBuilds(std::string_view dir);

// All bytes of one decompressed build, at most kMaxAgentBuild, counted as read.
base::Result<std::string> readAgent(std::istream& in);

// What the executables yield. Filled once (Ensure); afterwards only read.
class vulnBinaries {
 public:
  // The first caller reads, concurrent ones wait, later ones return at once.
  // exe: the engine's own executable.
  void Ensure(std::string_view version, const AgentBuilds* builds, std::string_view exe = "/proc/self/exe");

  void read(std::string_view version, const AgentBuilds* builds, std::string_view exe = "/proc/self/exe");
  void readCalls(std::string_view label, std::string_view version);

  std::vector<Component> comps;
  std::map<std::string, calls::Funcs> funcs;
  std::map<std::string, calls::Funcs> calls;
  std::vector<std::string> warn;
  // The packages of the engine's shared libraries (its manifest's runtime
  // list): their host versions are what the engine runs.
  std::vector<std::string> runtime;

 private:
  std::once_flag once_;
};

struct HostResult {
  std::vector<Component> components;
  std::vector<std::string> warnings;
};
// The host's part: web interface, ClickHouse (each node asked its version),
// Vector, and the distribution packages (kHostPackages used by "host", the
// engine's runtime packages used by "engine").
HostResult hostComponents(const base::Context& ctx, const std::vector<geoip::Node>& nodes, std::string_view root,
                          const std::vector<std::string>& runtime);

struct Platform {
  std::vector<Component> components;  // not merged
  std::vector<std::string> warnings;
  std::map<std::string, calls::Funcs> funcs;
};
// A fresh read of the executables, then the host with the one node "local"
// when a client is given.
Platform PlatformComponents(const base::Context& ctx, std::string_view version, const AgentBuilds* builds,
                            const std::optional<ch::Client>& client, std::string_view root,
                            std::string_view exe = "/proc/self/exe");

}  // namespace orvanel::vuln::api
