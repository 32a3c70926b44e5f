#include "internal/sso/store.h"

#include <absl/time/clock.h>

#include <algorithm>
#include <atomic>

#include "internal/egress/urls/urls.h"
#include "internal/sso/proxies.h"
#include "internal/sso/spkey.h"
#include "internal/state/json_helpers.h"

namespace orvanel::sso {
namespace {

std::vector<Provider> sorted(std::vector<Provider> list) {
  std::sort(list.begin(), list.end(), [](const Provider& a, const Provider& b) { return a.ID < b.ID; });
  return list;
}

Provider* find(Settings& s, std::string_view id) {
  if (!s.providers) return nullptr;
  for (auto& p : *s.providers) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

}  // namespace

std::vector<std::pair<std::string*, std::string_view>> secretFields(Provider& p) {
  return {{&p.ClientSecret, "sso.client_secret"},
          {&p.BindPassword, "sso.bind_password"},
          {&p.SPKey, "sso.sp_key"},
          {&p.SPPrevKey, "sso.sp_key"}};
}

base::Result<std::string> cleanPublicURL(std::string_view text) {
  std::string t(base::TrimASCIISpace(text));
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return t;
  auto u = egress::ParseURL(t);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->query.empty() ||
      !u->fragment.empty() || t.find_first_of("?#") != std::string::npos) {
    return base::Fail("public_url must be https://host[:port][/path], with no query");
  }
  if (u->scheme == "http" && !localHost(u->host)) {
    return base::Fail("public_url must use https (http is allowed for localhost only)");
  }
  return t;
}

base::Result<std::shared_ptr<Store>> Store::OpenStore(std::shared_ptr<state::Store> st,
                                                      secrets::Key key) {
  auto s = std::make_shared<Store>(std::move(st), std::move(key));
  s->Now = [] { return absl::Now(); };
  auto doc = s->state_->Read(kDocument);
  if (!doc) {
    if (Is(doc.error(), state::kErrNoSuchDocument)) return s;
    return base::Fail(std::move(doc).error());
  }
  if (doc->data.empty()) return s;
  Settings settings;
  if (auto d = json::Unmarshal(doc->data, &settings); !d) return base::Wrapf(std::move(d).error(), "sso.json");
  auto clear = s->unsealAll(settings);
  if (!clear) return base::Wrapf(std::move(clear).error(), "sso.json");
  s->settings_ = std::move(settings);
  s->read_ = std::move(doc->data);
  s->version_ = std::move(doc->version);
  if (*clear && s->key_.present()) {
    std::lock_guard lock(s->mu_);
    if (auto w = s->save([](Settings&) { return base::kOk; }); !w) {
      return base::Wrapf(std::move(w).error(), "sso.json: encrypting the stored secrets");
    }
  }
  return s;
}

base::Result<bool> Store::unsealAll(Settings& s) const {
  bool clear = false;
  if (!s.providers) return clear;
  for (auto& p : *s.providers) {
    for (auto [field, purpose] : secretFields(p)) {
      if (field->empty()) continue;
      if (!secrets::IsSealed(*field)) {
        clear = true;
        continue;
      }
      if (!key_.present()) return base::Wrapf(base::Error(secrets::kErrValueEncrypted), "provider {}", p.ID);
      auto open = key_.Open(purpose, *field);
      if (!open) return base::Wrapf(std::move(open).error(), "provider {}", p.ID);
      *field = std::move(*open);
    }
  }
  return clear;
}

base::Result<Settings> Store::decode(std::string_view data) const {
  Settings out;
  if (auto st = json::Unmarshal(data, &out); !st) return base::Wrapf(std::move(st).error(), "sso.json");
  auto clear = unsealAll(out);
  if (!clear) return base::Wrapf(std::move(clear).error(), "sso.json");
  return out;
}

base::Result<std::string> Store::encode(const Settings& s) const {
  Settings copy = s;
  if (copy.providers && key_.present()) {
    for (auto& p : *copy.providers) {
      for (auto [field, purpose] : secretFields(p)) {
        auto sealed = key_.Seal(purpose, *field);
        if (!sealed) return base::Fail(std::move(sealed).error());
        *field = std::move(*sealed);
      }
    }
  }
  return state::Marshal(copy);
}

base::Status Store::save(const std::function<base::Status(Settings&)>& change) {
  follow();
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::optional<std::string> current;
    std::string version;
    if (auto doc = state_->Read(kDocument)) {
      current = std::move(doc->data);
      version = std::move(doc->version);
    } else if (!Is(doc.error(), state::kErrNoSuchDocument)) {
      return base::Fail(std::move(doc).error());
    }
    Settings next;
    if (current && *current == read_) {
      next = settings_;
    } else if (current && !current->empty()) {
      // Another writer got there first: apply this change to what it wrote.
      auto fresh = decode(*current);
      if (!fresh) return base::Fail(std::move(fresh).error());
      next = std::move(*fresh);
    }
    ORV_CHECK(change(next));
    auto data = encode(next);
    if (!data) return base::Fail(std::move(data).error());
    if (current && *data == *current) {
      settings_ = std::move(next);
      read_ = std::move(*data);
      version_ = std::move(version);
      return base::kOk;
    }
    auto written = state_->Write(kDocument, *data, version);
    if (written) {
      settings_ = std::move(next);
      read_ = std::move(*data);
      version_ = std::move(*written);
      return base::kOk;
    }
    if (!Is(written.error(), state::kErrDocumentChanged)) return base::Fail(std::move(written).error());
    last = std::move(written).error();
  }
  return base::Fail(std::move(last));
}

void Store::follow() const {
  auto seen = state_->Stat(kDocument);
  if (!seen || *seen == version_ || (!refused_.empty() && *seen == refused_)) return;
  auto doc = state_->Read(kDocument);
  if (!doc) {
    if (!Is(doc.error(), state::kErrNoSuchDocument)) return;  // asked again next time
    settings_ = Settings{};
    read_.clear();
    version_.clear();
    return;
  }
  if (doc->data.empty()) {
    settings_ = Settings{};
    read_.clear();
    version_ = std::move(doc->version);
    return;
  }
  auto next = decode(doc->data);
  if (!next) {
    // Kept as they were; that version is not read again.
    refused_ = std::move(doc->version);
    return;
  }
  settings_ = std::move(*next);
  read_ = std::move(doc->data);
  version_ = std::move(doc->version);
}

std::vector<Provider> Store::Providers() const {
  std::lock_guard lock(mu_);
  follow();
  return settings_.providers ? sorted(*settings_.providers) : std::vector<sso::Provider>{};
}

std::shared_ptr<const Store::PublicList> Store::PublicProviders() const {
  std::lock_guard lock(mu_);
  follow();
  // A version names one content of the document; with none, nothing is kept.
  if (public_ && !version_.empty() && publicFrom_ == version_) return public_;
  auto list = std::make_shared<PublicList>();
  if (settings_.providers) list->providers = sorted(*settings_.providers);
  for (auto& p : list->providers) p.MakePublic();
  json::AppendTo(&list->json, list->providers);
  list->public_url = settings_.public_url;
  list->trusted_proxies = settings_.trusted_proxies;
  public_ = std::move(list);
  publicFrom_ = version_;
  return public_;
}

std::vector<Summary> Store::Enabled() const {
  std::vector<sso::Summary> out;
  for (const auto& p : Providers()) {
    if (p.Enabled) out.push_back(p.Summary());
  }
  return out;
}

base::Result<Provider> Store::Provider(std::string_view id) const {
  std::lock_guard lock(mu_);
  follow();
  if (settings_.providers) {
    for (const auto& p : *settings_.providers) {
      if (p.ID == id) return p;
    }
  }
  return base::Fail(ErrNoSuchProvider);
}

base::Result<Provider> Store::Put(std::string_view actor, sso::Provider given) {
  ORV_CHECK(given.Validate());
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, std::string>> made;  // one key pair across tries
  sso::Provider stored;
  ORV_CHECK(save([&](Settings& s) -> base::Status {
    sso::Provider p = given;
    if (const sso::Provider* old = find(s, p.ID)) {
      if (old->Kind != p.Kind) return base::Fail("a provider's type cannot change; make a new provider");
      if (p.ClientSecret.empty()) p.ClientSecret = old->ClientSecret;
      if (p.BindPassword.empty()) p.BindPassword = old->BindPassword;
      p.SPKey = old->SPKey;
      p.SPCert = old->SPCert;
      p.SPPrevKey = old->SPPrevKey;
      p.SPPrevCert = old->SPPrevCert;
    } else {
      p.SPKey.clear();
      p.SPCert.clear();
      p.SPPrevKey.clear();
      p.SPPrevCert.clear();
    }
    if (p.NeedsSPKey() && p.SPKey.empty()) {
      if (!made) {
        auto pair = newSPKey(p.ID, Now());
        if (!pair) return base::Fail(std::move(pair).error());
        made = std::move(*pair);
      }
      p.SPKey = made->first;
      p.SPCert = made->second;
    }
    p.UpdatedAt = Now();
    p.UpdatedBy = std::string(actor);
    p.ClientSecretSet = p.BindPasswordSet = p.SPKeySet = false;
    if (!s.providers) s.providers.emplace();
    if (sso::Provider* old = find(s, p.ID)) {
      *old = p;
    } else {
      s.providers->push_back(p);
    }
    stored = std::move(p);
    return base::kOk;
  }));
  return stored;
}

base::Result<Provider> Store::RenewSPKey(std::string_view id, std::string_view actor) {
  std::lock_guard lock(mu_);
  std::optional<std::pair<std::string, std::string>> made;
  sso::Provider stored;
  ORV_CHECK(save([&](Settings& s) -> base::Status {
    sso::Provider* p = find(s, id);
    if (!p) return base::Fail(ErrNoSuchProvider);
    if (p->Kind != kSAML) return base::Fail("only a SAML provider has a key of the engine's");
    if (!made) {
      auto pair = newSPKey(p->ID, Now());
      if (!pair) return base::Fail(std::move(pair).error());
      made = std::move(*pair);
    }
    if (!p->SPKey.empty()) {
      p->SPPrevKey = p->SPKey;
      p->SPPrevCert = p->SPCert;
    }
    p->SPKey = made->first;
    p->SPCert = made->second;
    p->UpdatedAt = Now();
    p->UpdatedBy = std::string(actor);
    stored = *p;
    return base::kOk;
  }));
  return stored;
}

base::Status Store::Delete(std::string_view id) {
  std::lock_guard lock(mu_);
  return save([&](Settings& s) -> base::Status {
    if (!find(s, id)) return base::Fail(ErrNoSuchProvider);
    std::erase_if(*s.providers, [&](const sso::Provider& p) { return p.ID == id; });
    return base::kOk;
  });
}

base::Result<std::vector<std::string>> Store::Restore(std::vector<sso::Provider> providers,
                                                     std::string_view publicURL,
                                                     const std::vector<std::string>& trustedProxies,
                                                     std::string_view actor) {
  auto url = cleanPublicURL(publicURL);
  if (!url) return base::Fail(std::move(url).error());
  auto proxies = ParseProxies(trustedProxies);
  if (!proxies) return base::Wrapf(std::move(proxies).error(), "trusted_proxies");
  for (auto& p : providers) {
    if (auto v = p.Validate(); !v) return base::Wrapf(std::move(v).error(), "provider {}", base::Quote(p.ID));
  }
  std::lock_guard lock(mu_);
  std::map<std::string, std::pair<std::string, std::string>> made;  // key pairs across tries
  std::vector<std::string> off;
  ORV_CHECK(save([&](Settings& s) -> base::Status {
    off.clear();
    std::vector<sso::Provider> next;
    for (sso::Provider p : providers) {
      if (std::any_of(next.begin(), next.end(), [&](const sso::Provider& q) { return q.ID == p.ID; })) {
        return base::Failf("provider {} twice", base::Quote(p.ID));
      }
      if (const sso::Provider* old = find(s, p.ID)) {
        if (old->Kind != p.Kind) {
          return base::Failf("provider {}: its type cannot change from {} to {}", base::Quote(p.ID), old->Kind,
                             p.Kind);
        }
        p.ClientSecret = old->ClientSecret;
        p.BindPassword = old->BindPassword;
        p.SPKey = old->SPKey;
        p.SPCert = old->SPCert;
        p.SPPrevKey = old->SPPrevKey;
        p.SPPrevCert = old->SPPrevCert;
      } else {
        for (auto* f : {&p.ClientSecret, &p.BindPassword, &p.SPKey, &p.SPCert, &p.SPPrevKey, &p.SPPrevCert}) {
          f->clear();
        }
        if (p.Enabled) {
          p.Enabled = false;
          off.push_back(p.ID);
        }
      }
      if (p.NeedsSPKey() && p.SPKey.empty()) {
        if (!made.contains(p.ID)) {
          auto pair = newSPKey(p.ID, Now());
          if (!pair) return base::Fail(std::move(pair).error());
          made[p.ID] = std::move(*pair);
        }
        std::tie(p.SPKey, p.SPCert) = made[p.ID];
      }
      p.UpdatedAt = Now();
      p.UpdatedBy = std::string(actor);
      p.ClientSecretSet = p.BindPasswordSet = p.SPKeySet = false;
      next.push_back(std::move(p));
    }
    s.providers = sorted(std::move(next));
    s.public_url = *url;
    s.trusted_proxies = proxies->texts;
    return base::kOk;
  }));
  return off;
}

std::string Store::PublicURL() const {
  std::lock_guard lock(mu_);
  follow();
  return settings_.public_url;
}

base::Status Store::SetPublicURL(std::string_view url) {
  auto clean = cleanPublicURL(url);
  if (!clean) return base::Fail(std::move(clean).error());
  std::lock_guard lock(mu_);
  return save([&](Settings& s) {
    s.public_url = *clean;
    return base::kOk;
  });
}

base::Status Store::Reload() {
  std::lock_guard lock(mu_);
  auto doc = state_->Read(kDocument);
  if (!doc) {
    if (!Is(doc.error(), state::kErrNoSuchDocument)) return base::Fail(std::move(doc).error());
    settings_ = Settings{};
    read_.clear();
    version_.clear();
    return base::kOk;
  }
  if (doc->data.empty()) {
    settings_ = Settings{};
    read_.clear();
    version_ = std::move(doc->version);
    return base::kOk;
  }
  Settings next;
  if (auto d = json::Unmarshal(doc->data, &next); !d) return base::Wrapf(std::move(d).error(), "sso.json");
  settings_ = next;
  read_ = std::move(doc->data);
  version_ = std::move(doc->version);
  auto clear = unsealAll(settings_);
  if (!clear) return base::Fail(std::move(clear).error());
  return base::kOk;
}

std::vector<std::string> Store::TrustedProxies() const {
  std::lock_guard lock(mu_);
  follow();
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

uint64_t Store::newID() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

std::shared_ptr<const std::vector<server::IPNet>> Store::TrustedNets() const {
  // Asked by every request: while the document stays at the version this
  // thread last saw, its networks come without the lock writers and the
  // settings' readers take, and under an owner of the thread's own, so
  // that threads share no counter either.
  thread_local struct {
    uint64_t store = 0;
    std::string version;
    std::shared_ptr<const std::vector<server::IPNet>> nets;
  } mine;
  auto seen = state_->Stat(kDocument);
  if (seen && mine.store == id_ && mine.version == *seen) return mine.nets;
  std::shared_ptr<const std::vector<server::IPNet>> nets;
  {
    std::lock_guard lock(mu_);
    follow();
    nets = netsFor();
  }
  if (!seen) return nets;
  // follow read the document no earlier than seen: these networks are at
  // least as new as that version, and a later one is asked about again.
  auto owner = std::make_shared<std::shared_ptr<const std::vector<server::IPNet>>>(nets);
  mine.store = id_;
  mine.version = std::move(*seen);
  mine.nets = std::shared_ptr<const std::vector<server::IPNet>>(owner, owner->get());
  return mine.nets;
}

std::shared_ptr<const std::vector<server::IPNet>> Store::netsFor() const {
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
