// The sign-in settings of "sso.json": the public URL and the trusted proxies,
// with the providers carried through unchanged. Every change writes the
// document first and counts in memory only once the write succeeded.
//
//   auto store = sso::Store::OpenStore(state, key);
//   ORV_CHECK((*store)->SetTrustedProxies({"10.0.0.0/8"}));
//   cfg.SSO = *store;   // the server asks TrustedNets on every request
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"
#include "internal/server/proxy.h"
#include "internal/state/store.h"

namespace orvanel::sso {

inline constexpr std::string_view kDocument = "sso.json";

struct Settings {
  // Null when the store never held a list.
  std::optional<std::vector<json::Value>> providers;
  std::string public_url;
  std::vector<std::string> trusted_proxies;
};
ORV_JSON(Settings, F("providers", &Settings::providers), F("public_url", &Settings::public_url, kOmitEmpty),
         F("trusted_proxies", &Settings::trusted_proxies, kOmitEmpty))

class Store : public server::TrustedProxies {
 public:
  static base::Result<std::shared_ptr<Store>> OpenStore(std::shared_ptr<state::Store> st,
                                                        secrets::Key key);

  // A copy of the stored list; empty when none.
  std::vector<std::string> TrustedProxies() const;
  base::Status SetTrustedProxies(const std::vector<std::string>& entries);
  std::shared_ptr<const std::vector<server::IPNet>> TrustedNets() const override;

  Store(std::shared_ptr<state::Store> st, secrets::Key key) : state_(std::move(st)), key_(std::move(key)) {}

 private:
  // Writes the document with change applied to the settings it holds now: a
  // change by another writer since our last read is kept, not overwritten.
  // Memory takes the written settings only on success.
  base::Status save(const std::function<base::Status(Settings&)>& change);
  base::Result<Settings> decode(std::string_view data) const;

  std::shared_ptr<state::Store> state_;
  secrets::Key key_;
  mutable std::mutex mu_;
  Settings settings_;
  std::string read_;  // the bytes settings_ was last read from or written as
  // The cache of TrustedNets: the networks and the list they came from.
  mutable std::shared_ptr<const std::vector<server::IPNet>> nets_;
  mutable std::vector<std::string> netsFrom_;
};

}  // namespace orvanel::sso
