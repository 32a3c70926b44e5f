// The file side of the cluster's own TLS: which certificate, key and CA each
// kind of node presents, when a node's own certificates count as good and are
// issued again, the client configurations built from those files, and the
// small probes a node runs against itself.
//
//   auto tls = RootClusterTLS(root);               // CA pool + reloading source
//   auto client = ORV_TRY(tls->Apply(*ch::Client::Open(url, "")));
//   auto [labels, st] = ensureNodeCerts(sys, root, mark, node, absl::Now());
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/cluster/keeper.h"
#include "internal/cluster/keeper_dial.h"
#include "internal/cluster/membership.h"

namespace orvanel::install {
class Sys;
}  // namespace orvanel::install

namespace orvanel::cluster::host {

// Certificate, key and CA paths.
struct TLSFiles {
  std::string Cert;
  std::string Key;
  std::string CA;
};

// What root-run commands present to other nodes: a witness without the engine
// role presents its Keeper's files; every other host ClickHouse's pair.
// The membership's node of that name, or none.
const cluster::Node* FindNode(const cluster::Membership& m, std::string_view name);

TLSFiles rootTLSFiles(const std::string& root);
// What the engine presents; it may read cluster.key, not ClickHouse's key.
TLSFiles engineTLSFiles(const std::string& root);

// A reloading source of one client certificate, shared by every connection of
// the client it belongs to. One stat per handshake; the pair is parsed again
// only when the certificate file's modification time changes (a key changed
// alone is not noticed until then).
class certSource {
 public:
  certSource(std::string cert, std::string key) : cert_(std::move(cert)), key_(std::move(key)) {}
  // Never an error: nothing readable offers no certificate.
  base::Result<ch::ClientCertificate> get();

 private:
  std::string cert_;
  std::string key_;
  std::mutex mu_;
  struct timespec mod_ {};                     // guarded by mu_
  std::optional<ch::ClientCertificate> have_;  // guarded by mu_
};

// A client configuration over a file set: the CA's certificates as the only
// trusted roots, TLS 1.2 at least, the dialled host verified, and a source
// answering requests for a client certificate.
struct ClusterTLSConfig {
  std::string CAPEM;
  TLSFiles files;
  std::shared_ptr<certSource> source;

  // The client trusting the CA and presenting the source's certificate.
  base::Result<ch::Client> Apply(const ch::Client& c) const;
  // The Keeper dialler's form: the CA and this moment's pair from the files
  // (none when they do not read).
  cluster::KeeperTLS Keeper() const;
};

base::Result<ClusterTLSConfig> clientTLS(const std::string& cert, const std::string& key,
                                   const std::string& ca);
base::Result<ClusterTLSConfig> RootClusterTLS(const std::string& root);
base::Result<ClusterTLSConfig> EngineClusterTLS(const std::string& root);

// Not-after of the engine's client certificate (RFC 3339, UTC) when it has the
// client purpose and goes with cluster.key; else "".
std::string EngineClientCertState(const std::string& root);
// The same for a witness Keeper's certificate; keeper.key need only exist.
std::string WitnessCertState(const std::string& root);

// The names a node's certificates carry.
std::pair<std::vector<std::string>, std::vector<std::string>> nodeCertNames(
    const cluster::Node& node);

// Whether the certificate reads, covers the names and addresses, has the
// client purpose, has more than 30 days left and, under a rotation mark, was
// issued after it (not-before + 1 h strictly after the mark).
bool certGood(const std::string& cert, const std::vector<std::string>& names,
              const std::vector<std::string>& ips, absl::Time mark, absl::Time now = absl::Now());

// Issues ClickHouse's and the engine's pair again where not good; the labels
// issued, in order, also beside an error. mark is absl::InfinitePast() when
// no rotation was made.
std::pair<std::vector<std::string>, base::Status> ensureNodeCerts(install::Sys& sys, const std::string& root,
                                                                  absl::Time mark, const cluster::Node& node,
                                                                  absl::Time now = absl::Now());

// Renewal while nothing changes: ensureNodeCerts with this host's applied
// membership (its node, the rotation mark), then reload when anything was
// issued, so that two years without a new membership version do not run the
// certificates out. Run at engine start and once a day.
std::pair<std::vector<std::string>, base::Status> RenewDue(install::Sys& sys, const std::string& root,
                                                           const cluster::Local& local, absl::Time now,
                                                           const std::function<base::Status()>& reload);

// The level the node can really run: its recorded level when its files are
// in place, else plain.
cluster::TLSLevel effectiveLevel(const std::string& root, const cluster::Node* node);

// A TLS alert received, attached to the error that carries it.
struct TLSAlert : base::Detail {
  int code = 0;
};
// The peer refused for want of a (good) client certificate: alert 116, 42 or
// 40, or an error text saying so.
bool certRequired(const base::Error& err);

struct LocalTLSProbe {
  bool tlsPort = false;
  bool plainPort = false;
  bool bareRefused = false;
  // Each answer came from one: every port probed took or refused the
  // connection, and the bare client was let in or asked for a certificate.
  bool answered = false;
};
LocalTLSProbe probeLocalTLS(const base::Context& ctx, const std::string& root, bool keeper,
                            bool witness);
// The level the probes show, nearest the recorded one (cluster::runningLevel);
// none when a probe had no answer, which shows no level.
std::optional<cluster::TLSLevel> probedLevel(const LocalTLSProbe& probe, cluster::TLSLevel recorded, bool keeper);
// A TCP port by a dial within 2 s: open; closed when the host refused the
// connection (nothing listens there); none when neither is known (no answer
// in time, no route), the dial's error in err.
std::optional<bool> portOpen(const base::Context& ctx, std::string_view addr, std::string* err = nullptr);
// Whether an HTTPS server refuses a client that trusts ca_pem and offers no
// certificate; any HTTP answer counts as let in.
bool httpsRefusesBareClient(const base::Context& ctx, const std::string& hostport,
                            const std::string& ca_pem);
// The same with a third answer: true refused for want of a certificate,
// false let in, an error when the server did neither (no answer in time, a
// refused connection, a handshake that failed on the server's certificate).
base::Result<bool> httpsBareClient(const base::Context& ctx, const std::string& hostport,
                                   const std::string& ca_pem);

// mntr at host:port (fourLetters); the TLS port 9281 with this root's
// client files.
base::Result<cluster::KeeperInfo> ProbeKeeperAt(const base::Context& ctx, const std::string& root,
                                       const std::string& addr);

// Waits for the batch's flip time when this node is in the step's batch and
// the time is at most 5 minutes ahead; otherwise returns at once.
void waitBatch(const base::Context& ctx, const std::string& self,
               const std::function<absl::Time()>& now, const cluster::Membership& m);

}  // namespace orvanel::cluster::host
