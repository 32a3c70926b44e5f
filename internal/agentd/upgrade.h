// Upgrades: the agent fetches the build its check-in offered, checks its
// size, its SHA-256 and (per the trust mode) its release signature, writes
// it beside the running one and points `current` at it, keeping the build
// it ran as `previous` for a rollback.
//
//   <root>/versions/<version>/orvanel-agent
//   <root>/current  -> versions/<version>
//   <root>/previous -> versions/<older version>
#pragma once

#include <string>

#include "internal/agent/messages.h"
#include "internal/agentd/http.h"
#include "internal/base/error.h"

namespace orvanel::agentd {

// "release-key", "unsigned-allowed" or "sha256" (no release key carried).
std::string UpgradeTrust(const std::string& trust_file = "/etc/orvanel-agent/trust-unsigned-builds");
// The carried release keys (32 bytes each).
std::vector<std::string> ReleaseKeys();
// Whether a base64 Ed25519 signature of message verifies with one of keys.
base::Status VerifyRelease(const std::vector<std::string>& keys, std::string_view message,
                           std::string_view signature);

// Checks the build's bytes against the offer and the trust mode.
base::Status CheckBuild(const agent::Upgrade& offer, std::string_view program, std::string_view signature,
                        std::string_view trust, const std::vector<std::string>& keys);

// Places a checked program as the current build of root.
base::Status Install(const std::string& root, const std::string& version, std::string_view program);
// Places the running program as the current build of root (the agent's own
// install), read as it runs: the file its path names may be another by now.
base::Status InstallSelf(const std::string& root, const std::string& version);

// Fetches, checks and installs the offered build. *refused is set when the
// failure is the offer's or the build's own (its form, size, SHA-256 or
// signature), which fetching it again would not change; a failure to fetch
// leaves it false.
base::Status ApplyUpgrade(http::Client& client, const std::string& bearer, const agent::Upgrade& offer,
                          const std::string& root, const std::string& trust = UpgradeTrust(),
                          bool* refused = nullptr);
// Points current at previous and previous at current.
base::Status RollbackUpgrade(const std::string& root);
// What the last upgrade left to report (once), "" when none.
std::string FinishUpgrade(const std::string& root);

}  // namespace orvanel::agentd
