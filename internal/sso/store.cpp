#include "internal/sso/store.h"

#include "internal/sso/proxies.h"
#include "internal/state/json_helpers.h"

namespace orvanel::sso {

base::Result<std::shared_ptr<Store>> Store::OpenStore(std::shared_ptr<state::Store> st,
                                                      secrets::Key key) {
  auto s = std::make_shared<Store>(std::move(st), std::move(key));
  auto doc = s->state_->Read(kDocument);
  if (!doc) {
    if (Is(doc.error(), state::kErrNoSuchDocument)) return s;
    return base::Fail(std::move(doc).error());
  }
  if (doc->data.empty()) return s;
  auto settings = s->decode(doc->data);
  if (!settings) return base::Fail(std::move(settings).error());
  s->settings_ = std::move(*settings);
  s->read_ = std::move(doc->data);
  return s;
}

base::Result<Settings> Store::decode(std::string_view data) const {
  Settings out;
  if (auto st = json::Unmarshal(data, &out); !st) return base::Wrapf(std::move(st).error(), "sso.json");
  return out;
}

base::Status Store::save(const std::function<base::Status(Settings&)>& change) {
  Settings written;
  std::string bytes;
  auto st = state::Update(*state_, kDocument,
                          [&](const std::optional<std::string>& current)
                              -> base::Result<std::optional<std::string>> {
                            Settings next;
                            if (current && *current == read_) {
                              next = settings_;
                            } else if (current && !current->empty()) {
                              auto fresh = decode(*current);
                              if (!fresh) return base::Fail(std::move(fresh).error());
                              next = std::move(*fresh);
                            }
                            ORV_CHECK(change(next));
                            auto data = state::Marshal(next);
                            if (!data) return base::Fail(std::move(data).error());
                            written = std::move(next);
                            bytes = *data;
                            return std::optional<std::string>(std::move(*data));
                          });
  if (!st) return st;
  settings_ = std::move(written);
  read_ = std::move(bytes);
  return base::kOk;
}

std::vector<std::string> Store::TrustedProxies() const {
  std::lock_guard lock(mu_);
  return settings_.trusted_proxies;
}

base::Status Store::SetTrustedProxies(const std::vector<std::string>& entries) {
  auto parsed = ParseProxies(entries);
  if (!parsed) return base::Fail(std::move(parsed).error());
  std::lock_guard lock(mu_);
  return save([&](Settings& s) {
    s.trusted_proxies = parsed->texts;
    return base::kOk;
  });
}

std::shared_ptr<const std::vector<server::IPNet>> Store::TrustedNets() const {
  std::lock_guard lock(mu_);
  if (!nets_ || netsFrom_ != settings_.trusted_proxies) {
    // The stored list was accepted when it was set.
    auto parsed = ParseProxies(settings_.trusted_proxies);
    nets_ = std::make_shared<const std::vector<server::IPNet>>(parsed ? std::move(parsed->nets)
                                                                      : std::vector<server::IPNet>{});
    netsFrom_ = settings_.trusted_proxies;
  }
  return nets_;
}

}  // namespace orvanel::sso
