// Vector's configuration from the stored inputs and sourcetypes: the whole
// vector.yaml text, the secrets it references and the digests of the
// listener-firewall rules it wrote. Pure: the same arguments give the same
// bytes, which is how the engine tells whether an apply is pending.
//
//   auto r = Render(inputs, sourcetypes, ch_password, RenderOptions{});
//   write(r->YAML); write(r->SecretsFile());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include <absl/time/clock.h>

#include "internal/base/text.h"
#include "internal/firewall/vector_rules.h"
#include "internal/ingest/input.h"
#include "internal/ingest/sourcetype.h"
#include "internal/ingest/yaml.h"
#include "internal/state/store.h"

namespace orvanel::ingest {

class Store;

// The listener firewall as Vector's configuration reads it: the rules one
// input's Vector listener must enforce now. The firewall fills it; without
// one no rule applies.
class FirewallView {
 public:
  virtual ~FirewallView() = default;
  // An error is a rule Vector cannot enforce (a DNS name, a limit on a
  // datagram listener, ...), in the firewall's words.
  virtual base::Result<firewall::VectorRules> ForInput(const Input& in) const = 0;
};

// Reads the firewall's document for Vector: the scopes in force at now and
// the document's state-store version.
struct FirewallNow {
  std::shared_ptr<const FirewallView> scopes;  // null: no rules
  std::string version;
};
class FirewallReader {
 public:
  virtual ~FirewallReader() = default;
  virtual base::Result<FirewallNow> Read(state::Store& store, base::Time now) const = 0;
};

inline const std::string DefaultMetricsAddress = "127.0.0.1:9598";

struct RenderOptions {
  std::string ClickHouseEndpoint;
  std::string ClickHouseDatabase;
  std::string ClickHouseTable;
  std::string ClickHouseUser;
  std::string DataDir;
  std::string ConfigDir;
  std::string APIAddress;
  std::string MetricsAddress;
  int64_t BufferBytes = 0;
  std::string TLSCert;
  std::string TLSKey;
  std::shared_ptr<const FirewallView> Firewall;
  bool Halted = false;

  RenderOptions defaults() const;
};

struct Rendered {
  std::string YAML;
  std::map<std::string, std::string> Secrets;
  std::map<std::string, std::string> Firewall;  // input id -> rules digest

  std::string SecretsFile() const { return SecretsFileText(Secrets); }
};

base::Result<Rendered> Render(const std::vector<Input>& inputs,
                              const std::vector<Sourcetype>& sourcetypes,
                              std::string_view password, const RenderOptions& opts);
// Render with the secret backend at ConfigDir + "/" + secrets_name.
base::Result<Rendered> render(const std::vector<Input>& inputs,
                              const std::vector<Sourcetype>& sourcetypes,
                              std::string_view password, const RenderOptions& opts,
                              std::string_view secrets_name);
// What Vector would be given now: the store's inputs, sourcetypes and the
// firewall scopes in force.
base::Result<Rendered> RenderStored(Store& store, std::string_view password,
                                    const RenderOptions& opts);

// host:port with host "localhost" (any case), 127.0.0.0/8 or ::1.
bool isLoopback(std::string_view address);

// The last transform: each column of the events row given its default in
// place; the sink keeps only RowFields() of the event.
std::string FinalizeVRL();
// The columns a row takes from an event (ClickHouse sets `_indextime`).
const std::vector<std::string>& RowFields();
// FinalizeVRL, then the event reduced to the row as it is stored, with the
// index time: what a trial shows.
std::string FinalizeRowVRL();

// sources.cpp
base::Result<omap> sourceConfig(const Input& in, std::map<std::string, std::string>& secrets,
                                std::string_view multiline, const RenderOptions& opts);
base::Result<omap> listenerConfig(const Input& in, std::map<std::string, std::string>& secrets,
                                  std::string_view multiline);
void setDecoding(omap& src, std::string_view decoding);

// vector_firewall.cpp
base::Result<firewall::VectorRules> inputFirewall(const Input& in, const FirewallView* scopes);
// The source with the rules applied, and a firewall remap for datagram
// listeners (empty when none).
struct FirewallApplied {
  omap source;
  std::optional<omap> remap;
};
base::Result<FirewallApplied> applyFirewall(const Input& in, omap source,
                                            const firewall::VectorRules& rules);
base::Result<std::vector<std::string>> permitOrigin(const Input& in,
                                                    const firewall::VectorRules& rules);
bool dualStack(const Input& in);
std::string FirewallVRL(std::string_view id, const firewall::VectorRules& rules);
std::string AuthVRL(const firewall::VectorRules& rules);
std::string rulesDigest(const firewall::VectorRules& rules);
std::string FirewallDigest(const std::map<std::string, std::string>& digests);
std::map<std::string, std::string> FirewallOf(std::string_view yaml);

}  // namespace orvanel::ingest
