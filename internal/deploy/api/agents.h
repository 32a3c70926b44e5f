// Within the agents area: the runtime state the agent handlers share, kept
// in memory only, and the steps of the agent API's handlers.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "internal/agentbuilds/builds.h"
#include "internal/base/error.h"
#include "internal/deploy/api/api.h"
#include "internal/deploy/forwarder.h"
#include "internal/deploy/records.h"
#include "internal/json/json.h"

namespace orvanel::deploy::api {

using deploy::ErrNoCollectors;

// One line of a live tail.
struct tailLine {
  int64_t Seq = 0;
  absl::Time Time = base::kZeroTime;
  std::string Text;
  std::string Input;
  std::string Source;
  std::string Sourcetype;
  std::string Index;
};
ORV_JSON_NAMED(tailLine, "server.tailLine", F("seq", &tailLine::Seq), F("time", &tailLine::Time),
               F("text", &tailLine::Text), F("input", &tailLine::Input, kOmitEmpty),
               F("source", &tailLine::Source, kOmitEmpty), F("sourcetype", &tailLine::Sourcetype, kOmitEmpty),
               F("index", &tailLine::Index, kOmitEmpty))

// One watched agent.
struct agentTail {
  absl::Time watched = base::kZeroTime;
  absl::Time since = base::kZeroTime;
  std::deque<tailLine> events;
  std::deque<tailLine> log;
};

inline constexpr absl::Duration kTailStale = absl::Seconds(120);
inline constexpr size_t kTailsOpen = 50;
inline constexpr size_t kTailLines = 200;
inline constexpr size_t kTailText = 2048;
inline constexpr int64_t kTailCheckin = 5;

// An agent's last check-in on this engine. Sum is the fleet's summary of
// it, opaque here.
struct agentSeen {
  absl::Time At = base::kZeroTime;
  std::string Status;
  json::Value Sum;
};

// One server's agent runtime state; mu guards every field.
struct agentState {
  std::mutex mu;
  std::unique_ptr<Forwarder> fwd;  // made once, never replaced
  Upstream up;                     // guarded by mu
  absl::Time upAt = absl::InfinitePast();
  base::Error upErr{ErrNoCollectors};
  // Client address to its enrollment attempts of the last minute.
  std::map<std::string, std::vector<absl::Time>, std::less<>> enrolls;
  std::map<std::string, agentTail, std::less<>> tails;
  int64_t tailSeq = 0;
  // Check-ins: each agent's last one, when a status event was last sent and
  // when Vector last took one.
  std::map<std::string, agentSeen, std::less<>> seen;
  std::map<std::string, absl::Time, std::less<>> statusAt;
  absl::Time statusOK = base::kZeroTime;
  absl::Time statusWarned = base::kZeroTime;
  // The last check-ins read back from the internal index.
  std::shared_ptr<const std::map<std::string, agentSeen, std::less<>>> searched;  // replaced whole
  absl::Time searchedAt = base::kZeroTime;
  bool searching = false;
  // Agents upgrading now: id to when its slot was taken.
  std::map<std::string, absl::Time, std::less<>> upgrading;
};

// Made on first use, once.
struct agentHolder {
  std::once_flag agentOnce;
  std::unique_ptr<agentState> agentSt;
};

agentState& agents(const Deps& d);
bool deployOn(const Deps& d, server::ResponseWriter& w);
// The authenticated agent, or nullopt with the refusal written.
std::optional<deploy::Agent> authAgent(const Deps& d, server::ResponseWriter& w, const server::Request& r);
base::Result<Upstream> agentUpstream(const Deps& d);
// Forgets the looked-up upstream, so that the next send looks again.
void resetUpstream(const Deps& d);
// Reads a JSON body of at most cap bytes; false with 400 "invalid" written.
bool readAgentValue(server::ResponseWriter& w, server::Request& r, json::Value* out, size_t cap);
template <typename T>
bool decodeAgentBody(server::ResponseWriter& w, server::Request& r, T* out, size_t cap) {
  json::Value v;
  if (!readAgentValue(w, r, &v, cap)) return false;
  if (auto st = json::FromValue(v, out); !st) {
    agentError(w, 400, "bad request body: " + server::bodyReason(st.error()), "invalid");
    return false;
  }
  return true;
}

bool enrollLimited(const Deps& d, const server::Request& r);
void handleAgentEnroll(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentEvents(const Deps& d, server::ResponseWriter& w, server::Request& r);
// Shows accepted events to whoever watches the agent's live tail.
void tailEvents(const Deps& d, std::string_view id, const std::vector<HECEvent>& events);
// Whether anyone watches the agent's live tail now.
bool tailWatched(const Deps& d, std::string_view id);
// Takes a check-in's log lines; true while someone watches the agent.
bool tailLog(const Deps& d, std::string_view id, const std::vector<std::string>& lines);
void handleAgentTail(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentCheckin(const Deps& d, server::ResponseWriter& w, server::Request& r);
// The scheme agents reach the engine by: "http" for an engine serving in the
// clear, reached directly or through a trusted proxy that says "http";
// otherwise "https".
std::string servedScheme(const Deps& d, const server::Request& r);
std::vector<std::string> agentServers(const Deps& d, const server::Request& r);
std::vector<std::string> clusterIngestAddrs(const Deps& d);

using checkinMap = std::map<std::string, agentSeen, std::less<>>;
// Each agent's latest check-in: the status events of the last seven days
// with this engine's own samples laid over them, the newer winning.
checkinMap lastCheckins(const Deps& d, const base::Context& ctx);
std::optional<checkinMap> searchCheckins(const Deps& d, const base::Context& ctx);
absl::Time searchTime(const json::Value& v);
std::string randomSuffix();

// Agent builds: the download, the offer at check-in and its slots.
inline constexpr size_t kUpgradeSlots = 20;
inline constexpr absl::Duration kUpgradeSlotFor = absl::Seconds(600);
void handleAgentBuild(const Deps& d, server::ResponseWriter& w, server::Request& r);
std::optional<agent::Upgrade> agentUpgrade(const Deps& d, const deploy::Agent& a, const agent::Settings& s);
// The check-in's offer of a build: the uncompressed program's size and digest.
agent::Upgrade buildOffer(const agentbuilds::Build& b);
bool agentUpgradeSlot(const Deps& d, std::string_view id);
void giveBackSlot(const Deps& d, std::string_view id);

// Install packages and lines.
std::pair<std::string, bool> agentTrust(const Deps& d);
std::vector<std::string> agentDownloadServers(const Deps& d, const server::Request& r);
bool loopbackURL(std::string_view text);
base::Result<std::vector<std::string>> cleanServers(const std::vector<std::string>& list);
std::pair<std::string, std::string> platformAlias(std::string_view os, std::string_view arch);
struct installAuth {
  std::string text;
  deploy::Key key;
};
std::optional<installAuth> installKey(const Deps& d, server::ResponseWriter& w, const server::Request& r);
void handleAgentPackage(const Deps& d, server::ResponseWriter& w, server::Request& r);
// The Linux and macOS one-line install; with proxy, curl and install.sh go
// through it.
std::string installCommand(const Deps& d, const server::Request& r, std::string_view key,
                           std::string_view proxy = {});
// The Linux and macOS line's forms for an engine whose certificate is not a
// public one: on the engine's host with the CA file, and from another
// machine with the key pin, or with the check off; none when it is public.
struct installVariant {
  std::string where;  // "host" or "other"
  std::string label;
  std::string line;
};
std::vector<installVariant> installVariants(const Deps& d, const server::Request& r, std::string_view key);
void handleAgentDownload(const Deps& d, server::ResponseWriter& w, server::Request& r);
// A new key's validity from a request's "days": 7 days when left out, else
// that many days; 0 or fewer is refused.
base::Result<absl::Duration> keyValidity(std::optional<int64_t> days);
// The Windows line's record for a request and the windows/amd64 build.
base::Result<std::pair<agentbuilds::WindowsInstall, agentbuilds::Build>> windowsInstall(const Deps& d,
                                                                                       const server::Request& r,
                                                                                       std::string_view key);
std::string installCommandWindows(const Deps& d, const server::Request& r, std::string_view key);
std::string installCommandWindowsViaProxy(const Deps& d, const server::Request& r, std::string_view key);
void handleAgentInstallScript(const Deps& d, server::ResponseWriter& w, server::Request& r);
// "agent build does not check", logged, when the build fails its check.
bool buildChecks(const Deps& d, const agentbuilds::Build& b);
// The package headers of b.
void packageHeaders(server::ResponseWriter& w, const agentbuilds::Build& b);
// Status 200, then the package, as it is made.
base::Status sendPackage(server::ResponseWriter& w, fsutil::stream::Stream& agent, std::string_view agent_json,
                         std::string_view first, const agentbuilds::Build& b);

// agent.json of an install package.
struct agentFile {
  std::vector<std::string> Servers;
  std::string CA;
  bool PublicTLS = false;
  std::string EnrollKey;
  std::vector<std::string> Tags;
};
ORV_JSON_NAMED(agentFile, "server.agentFile", F("servers", &agentFile::Servers), F("ca", &agentFile::CA, kOmitEmpty),
               F("public_tls", &agentFile::PublicTLS, kOmitEmpty), F("enroll_key", &agentFile::EnrollKey),
               F("tags", &agentFile::Tags, kOmitEmpty))
base::Result<std::string> agentJSON(const std::vector<std::string>& servers, const std::string& ca, bool public_tls,
                                    const std::string& key, const std::vector<std::string>& tags);

// The answer as a package's output.
class responseOut : public agentbuilds::Writer {
 public:
  explicit responseOut(server::ResponseWriter& w) : w_(w) {}
  base::Status Write(std::string_view b) override {
    auto n = w_.Write(b);
    if (!n) return base::Fail(n.error());
    return base::kOk;
  }

 private:
  server::ResponseWriter& w_;
};
// The administration routes.
void handleAgents(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentsSetup(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePatchAgent(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgent(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleAgentCert(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutAgentSettings(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handlePutAgentGroup(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgentGroup(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleOrderAgentGroups(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleCreateAgentKey(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleRevokeAgentKey(const Deps& d, server::ResponseWriter& w, server::Request& r);
void handleDeleteAgentKey(const Deps& d, server::ResponseWriter& w, server::Request& r);

// At most 2048 bytes, never splitting a character, then "...".
std::string tailCut(std::string_view text);

}  // namespace orvanel::deploy::api
