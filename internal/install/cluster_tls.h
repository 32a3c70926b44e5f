// A witness's certificate bundle: a data or ingest node issues the witness
// Keeper's certificate from the cluster CA into one root-only file, which the
// operator carries to the witness and installs there.
//
//   auto path = WriteWitnessBundle(root, sys, "w1", absl::Now(), local);  // on a data node
//   auto details = InstallWitnessBundle(ctx, root, sys, *path, version);    // on the witness
#pragma once

#include <functional>
#include <string>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cluster/membership.h"
#include "internal/install/ca.h"
#include "internal/json/json.h"

namespace orvanel::install {

class Sys;

struct TLSBundle {
  std::string Cluster;
  std::string Node;
  std::string Cert;
  std::string Key;
  std::string CA;
  std::string Made;  // RFC 3339 in UTC, to the second
};
ORV_JSON_NAMED(TLSBundle, "install.TLSBundle", F("cluster", &TLSBundle::Cluster),
               F("node", &TLSBundle::Node), F("cert", &TLSBundle::Cert), F("key", &TLSBundle::Key),
               F("ca", &TLSBundle::CA), F("made", &TLSBundle::Made))

// <root>/root/tls-<witness>.json
std::string WitnessBundlePath(const std::string& root, const std::string& witness);

// Writes the witness's bundle (0600, root) and gives its path.
base::Result<std::string> WriteWitnessBundle(const std::string& root, Sys& sys,
                                             const std::string& witness, absl::Time made,
                                             const cluster::Local& local);

// Records the installed witness in Keeper; a failure is only a warning.
using WitnessRecorder =
    std::function<base::Status(const base::Context&, const std::string& root, Sys&,
                               const std::string& version, const cluster::Local&)>;

// Installs a bundle on this witness: every check passes before anything is
// written; the bundle is removed afterwards (not in a rehearsal).
base::Result<CertDetails> InstallWitnessBundle(const base::Context& ctx, const std::string& root,
                                               Sys& sys, const std::string& bundle,
                                               const std::string& version,
                                               const WitnessRecorder& record = nullptr);

}  // namespace orvanel::install
