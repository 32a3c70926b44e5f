// The sign-in settings of "sso.json": the providers, the public URL and the
// trusted proxies. Secrets are sealed in the document and open in memory.
// Every change writes the document first and counts in memory only once the
// write succeeded; another writer's change (another engine on a shared state
// store) counts once the state store's view shows it.
//
//   auto store = sso::Store::OpenStore(state, key);
//   ORV_CHECK((*store)->SetTrustedProxies({"10.0.0.0/8"}));
//   cfg.SSO = *store;   // the server asks TrustedNets on every request
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"
#include "internal/server/proxy.h"
#include "internal/sso/provider.h"
#include "internal/state/store.h"

namespace orvanel::sso {

inline constexpr std::string_view kDocument = "sso.json";

inline constexpr base::Kind ErrNoSuchProvider{"no_such_provider", "no such provider",
                                              base::Category::kNotFound};

struct Settings {
  // Null when the store never held a list.
  std::optional<std::vector<Provider>> providers;
  std::string public_url;
  std::vector<std::string> trusted_proxies;
};
ORV_JSON(Settings, F("providers", &Settings::providers), F("public_url", &Settings::public_url, kOmitEmpty),
         F("trusted_proxies", &Settings::trusted_proxies, kOmitEmpty))

// The four sealed fields of a provider with the purpose each is sealed under.
std::vector<std::pair<std::string*, std::string_view>> secretFields(Provider& p);
// "" (no public URL) or an http(s) URL without query, fragment or trailing
// "/"; http only on a loopback host.
base::Result<std::string> cleanPublicURL(std::string_view text);

class Store : public server::TrustedProxies {
 public:
  static base::Result<std::shared_ptr<Store>> OpenStore(std::shared_ptr<state::Store> st,
                                                        secrets::Key key);

  // Copies with secrets open, sorted by id.
  std::vector<sso::Provider> Providers() const;
  // What the settings view shows, read at once: the providers in their
  // public form, sorted by id, also encoded as the JSON list the view
  // writes, with the public URL and the trusted proxies; shared, and made
  // again only when the settings document moved.
  struct PublicList {
    std::vector<sso::Provider> providers;
    std::string json;
    std::string public_url;
    std::vector<std::string> trusted_proxies;
  };
  std::shared_ptr<const PublicList> PublicProviders() const;
  std::vector<sso::Summary> Enabled() const;
  base::Result<sso::Provider> Provider(std::string_view id) const;
  // Validates, keeps stored secrets the record leaves empty and the stored
  // SP keys always, and makes an SP key when one is needed.
  base::Result<sso::Provider> Put(std::string_view actor, sso::Provider p);
  // The current pair becomes the previous one.
  base::Result<sso::Provider> RenewSPKey(std::string_view id, std::string_view actor);
  base::Status Delete(std::string_view id);
  std::string PublicURL() const;
  base::Status SetPublicURL(std::string_view url);
  // Replaces all three settings from an export; the stored secrets of the
  // providers kept stay. Gives the ids of the enabled providers that came
  // back without secrets and were turned off, in the order given.
  base::Result<std::vector<std::string>> Restore(std::vector<sso::Provider> providers, std::string_view publicURL,
                                                 const std::vector<std::string>& trustedProxies,
                                                 std::string_view actor);
  // Reads sso.json again; a read or decoding error keeps the settings.
  base::Status Reload();

  // A copy of the stored list; empty when none.
  std::vector<std::string> TrustedProxies() const;
  base::Status SetTrustedProxies(const std::vector<std::string>& entries);
  std::shared_ptr<const std::vector<server::IPNet>> TrustedNets() const override;

  Store(std::shared_ptr<state::Store> st, secrets::Key key) : state_(std::move(st)), key_(std::move(key)) {}

  // The clock the store stamps times with.
  std::function<base::Time()> Now;

 private:
  // Writes the document with change applied to the settings it holds now: a
  // change by another writer since our last read is kept, not overwritten.
  // Memory takes the written settings only on success.
  base::Status save(const std::function<base::Status(Settings&)>& change);
  // Under mu_: takes the document as another writer left it when the state
  // store's view of it moved (the ClickHouse backend sees other engines'
  // writes at its poll), so every reader answers from the settings in force.
  void follow() const;
  // The document's settings with their secrets open.
  base::Result<Settings> decode(std::string_view data) const;
  // Opens the sealed secrets in place; whether any was found in the clear.
  base::Result<bool> unsealAll(Settings& s) const;
  base::Result<std::string> encode(const Settings& s) const;
  // Under mu_: the networks of the settings held, parsed again only when
  // their list changed.
  std::shared_ptr<const std::vector<server::IPNet>> netsFor() const;

  std::shared_ptr<state::Store> state_;
  secrets::Key key_;
  mutable std::mutex mu_;
  mutable Settings settings_;
  mutable std::string read_;     // the bytes settings_ was last read from or written as
  mutable std::string version_;  // their version in the state store ("" for none)
  mutable std::string refused_;  // a version that did not decode, kept from again
  // The cache of TrustedNets: the networks and the list they came from.
  mutable std::shared_ptr<const std::vector<server::IPNet>> nets_;
  mutable std::vector<std::string> netsFrom_;
  // The cache of PublicProviders and the document version it came from.
  mutable std::shared_ptr<const PublicList> public_;
  mutable std::string publicFrom_;
  // Told apart in each thread's copy of the networks.
  const uint64_t id_ = newID();
  static uint64_t newID();
};

}  // namespace orvanel::sso
