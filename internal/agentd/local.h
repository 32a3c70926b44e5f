// The agent's own files: agent.json from its install package (engine
// addresses, trust, enrollment key, tags and its local proxy setting), and
// the state folder: the credential and key (0600), the client certificate,
// the configuration it runs, the checkpoints, the queue and the last status.
//
//   auto cfg = agentd::LoadAgentFile("/etc/orvanel-agent/agent.json");
//   agentd::StateDir st("/var/lib/orvanel-agent");
//   auto cred = st.LoadCredential();   // absent before enrollment
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agent/config.h"
#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::agentd {

// agent.json. proxy is the local setting: "" (the service's environment),
// "system", "none" or a proxy URL.
struct AgentFile {
  std::vector<std::string> servers;
  std::string ca;
  bool public_tls = false;
  std::string enroll_key;
  std::vector<std::string> tags;
  std::string proxy;
};
ORV_JSON_NAMED(AgentFile, "agentd.AgentFile", F("servers", &AgentFile::servers), F("ca", &AgentFile::ca, kOmitEmpty),
               F("public_tls", &AgentFile::public_tls, kOmitEmpty), F("enroll_key", &AgentFile::enroll_key),
               F("tags", &AgentFile::tags, kOmitEmpty), F("proxy", &AgentFile::proxy, kOmitEmpty))

base::Result<AgentFile> LoadAgentFile(const std::string& path);
// Indented by two spaces and a line feed, 0600.
base::Status SaveAgentFile(const std::string& path, const AgentFile& f);

struct Credential {
  std::string id;
  std::string secret;
  std::string name;
  std::vector<std::string> servers;  // as the engine last listed them
  std::string Bearer() const { return id + "." + secret; }
};
ORV_JSON_NAMED(Credential, "agentd.Credential", F("id", &Credential::id), F("secret", &Credential::secret),
               F("name", &Credential::name), F("servers", &Credential::servers, kOmitEmpty))

class StateDir {
 public:
  explicit StateDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  base::Status Make() const;

  std::optional<Credential> LoadCredential() const;
  base::Status SaveCredential(const Credential& c) const;
  // The private key (PEM), and the certificate issued for it.
  std::string Key() const;
  base::Status SaveKey(const std::string& pem) const;
  std::string Cert() const;
  base::Status SaveCert(const std::string& pem) const;
  // The configuration the agent runs, absent before the first.
  std::optional<agent::Config> LoadConfig() const;
  base::Status SaveConfig(const agent::Config& c) const;
  bool CollectionStopped() const;
  base::Status SetCollectionStopped(bool stopped) const;

 private:
  std::string path_;
};

// A small file's text, or "" when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace orvanel::agentd
