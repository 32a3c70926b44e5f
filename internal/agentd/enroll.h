// Joining the engine: a P-256 key made on the host (the private half never
// leaves it), the host's facts, and the enrollment that trades the key from
// agent.json for the agent's id and secret.
//
//   auto key = agentd::MakeKey();                        // PEM
//   auto cred = agentd::Enroll(client, file, facts, *key);
#pragma once

#include <string>

#include "internal/agent/messages.h"
#include "internal/agentd/http.h"
#include "internal/agentd/local.h"
#include "internal/base/error.h"

namespace orvanel::agentd {

// The program's version, defined in version.cpp alone: no other unit sees
// its text, so every use reads the one stamped copy (a release can re-stamp
// a build's version in place).
extern const std::string_view kVersion;

// A new ECDSA P-256 private key as PEM.
base::Result<std::string> MakeKey();
// The PEM "PUBLIC KEY" of a private key in PEM.
base::Result<std::string> PublicKeyOf(const std::string& private_pem);
// Whether a certificate (PEM) is for this private key.
bool CertFitsKey(const std::string& cert_pem, const std::string& key_pem);
// Seconds until the certificate expires (negative once it has), or none
// when it does not read.
std::optional<int64_t> CertSecondsLeft(const std::string& cert_pem);

// The host's facts as they are now.
agent::Facts HostFacts(const std::vector<std::string>& tags);

// The words of what this agent can do.
const std::vector<std::string>& Capabilities();

struct Enrolled {
  Credential credential;
  std::string certificate;
};

// POST /api/agent/v1/enroll. An answer other than 200 is an error with the
// engine's own sentence.
base::Result<Enrolled> Enroll(http::Client& client, const AgentFile& file, const agent::Facts& facts,
                              const std::string& key_pem);

// The sentence of an agent error body, or the status and text.
std::string AnswerError(const http::Response& r);

}  // namespace orvanel::agentd
