// The ingest configuration store: the inputs (with their event-collector
// tokens) and the custom sourcetypes, as "inputs.json" and "sourcetypes.json"
// of the state store. Secrets are sealed with the master key; readers get
// them opened, and sourcetypes with the built-in ones merged in.
//
//   auto store = ingest::NewStore(data_dir);
//   (*store)->Key = master_key;            // right after making it
//   ORV_CHECK((*store)->AddInput(in));
//   auto inputs = (*store)->Inputs();      // secrets in the clear
//
// Every writer is a read-modify-write on the version it read (state::Update):
// a change made meanwhile by another thread, command or node is kept, and the
// writer's own change applied on top of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/input.h"
#include "internal/ingest/sourcetype.h"
#include "internal/secrets/secrets.h"
#include "internal/state/store.h"

namespace orvanel::ingest {

struct Applied;
class FirewallReader;
struct FirewallNow;

inline constexpr std::string_view kInputsDoc = "inputs.json";
inline constexpr std::string_view kSourcetypesDoc = "sourcetypes.json";
// Purposes bound into sealed values.
inline constexpr std::string_view kTokenPurpose = "hec.token";
inline constexpr std::string_view kConnectorPurpose = "connector.secret";

class Store {
 public:
  // state may be null: the files backend over dir is then opened on first use.
  Store(state::Store* state, std::string dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string Dir;
  // The master key; set right after making the store, fixed afterwards.
  // Without one, secrets already stored in the clear still read, and nothing
  // new is stored: a save that would keep a secret in the clear fails.
  secrets::Key Key;

  // Reading (no lock).
  base::Result<std::vector<ingest::Input>> Inputs();
  base::Result<ingest::Input> Input(std::string_view id);
  base::Result<std::vector<ingest::Sourcetype>> Sourcetypes();
  base::Result<ingest::Sourcetype> Sourcetype(std::string_view name);

  // Writing.
  base::Status AddInput(ingest::Input in);
  base::Status UpdateInput(ingest::Input in);
  base::Status RemoveInput(std::string_view id);
  // The new "default" token, its secret in the clear (shown once).
  base::Result<HECToken> ResetTokens(std::string_view id);
  // The number of inputs whose clear secrets were sealed.
  base::Result<int> EncryptSecrets();
  base::Status ReplaceInputs(std::vector<ingest::Input> inputs);
  base::Status SaveSourcetype(ingest::Sourcetype st);
  // SaveSourcetype with a check of every sourcetype as this write finds them
  // (built-in ones overlaid by custom ones), run under the writers' lock
  // inside the same read-modify-write: a refusal writes nothing.
  base::Status SaveSourcetypeIf(
      ingest::Sourcetype st,
      const std::function<base::Status(const std::vector<ingest::Sourcetype>& all)>& check);
  base::Status RemoveSourcetype(std::string_view name);
  base::Status ReplaceSourcetypes(std::vector<ingest::Sourcetype> list);

  // The state store, opened on first use.
  base::Result<state::Store*> State();

  // Vector's configuration (render.cpp, apply.cpp, vector_firewall.cpp).
  // The listener firewall's reader; none: no rule applies.
  std::shared_ptr<const FirewallReader> Firewall;
  // The scopes Vector must enforce at now, and the firewall document's version.
  base::Result<FirewallNow> FirewallScopes(base::Time now);
  // State-store versions of inputs.json and sourcetypes.json ("" when missing).
  base::Result<std::pair<std::string, std::string>> Versions();
  base::Result<std::string> FirewallVersion();
  base::Result<std::string> AppliedVersion();
  // The record of the last apply, its version and whether there is one; the
  // record is zero on any error or when missing.
  base::Result<std::pair<std::string, bool>> Applied(ingest::Applied* out);

 private:
  // One read-modify-write of inputs.json over the decoded, normalised list
  // (secrets opened when open is set); change edits it in place, or gives
  // state::kErrUnchanged to write nothing. Validates, seals, writes.
  base::Status UpdateInputs(const std::function<base::Status(std::vector<ingest::Input>&)>& change,
                            bool open);
  base::Status UpdateSourcetypes(
      const std::function<base::Status(std::vector<ingest::Sourcetype>&)>& change);
  base::Result<std::string> SealedDocument(std::vector<ingest::Input>& inputs) const;
  base::Status Open(std::vector<ingest::Input>& inputs) const;

  state::Store* state_;
  std::unique_ptr<state::Store> owned_;  // the files backend opened here
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);
  std::once_flag open_once_;
  bool open_failed_ = false;  // set once, under open_once_
  std::mutex writers_;
};

// Opens the files backend in dir (making it): "creating data dir: %w".
base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir);
std::unique_ptr<Store> NewStoreOn(state::Store* state, const std::string& dir);

}  // namespace orvanel::ingest
