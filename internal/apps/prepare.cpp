/*
 * Turns a connector input as submitted into the form that is saved, and gives the connector runs
 * their view of the installed apps. Submitted settings and secrets are merged into one map, stored
 * secrets fill the blanks if the hosts they go to are unchanged, and the spec cleans the result
 * before it is split again by kind. The input is rewritten in place, but not before its values
 * have passed. The runs' view shares ownership of the Manager it asks.
 */
#include "internal/apps/prepare.h"

#include <set>

#include "internal/base/text.h"
#include "internal/connector/template.h"
#include "internal/ingest/store.h"

namespace orvanel::apps {
namespace {

// The settings a request's host is made from: those of type host, and those
// standing in the authority of the request URL or of the token URL.
std::set<std::string> hostSettings(const connector::Spec& spec) {
  std::set<std::string> out;
  for (const auto& s : spec.Settings) {
    if (s.Type == "host") out.insert(s.Name);
  }
  for (const std::string* url : {&spec.Request.URL, &spec.Auth.TokenURL}) {
    std::string_view u = *url;
    size_t sep = u.find("://");
    std::string_view rest = sep == std::string_view::npos ? u : u.substr(sep + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    for (const auto& p : connector::placeholders(authority)) out.insert(std::string(p.name));
  }
  return out;
}

std::string storedValue(const ingest::Input& in, const std::string& name) {
  // A name stored in neither map reads as blank, so for sameHosts a setting left out and one
  // stored blank are equal.
  if (auto it = in.Settings.find(name); it != in.Settings.end()) return it->second;
  if (auto it = in.Secrets.find(name); it != in.Secrets.end()) return it->second;
  return "";
}

// Whether a value of the merged map, cleaned as its setting cleans it, is the
// one stored.
bool sameHosts(const connector::Spec& spec, const std::map<std::string, std::string>& merged,
               const ingest::Input& stored) {
  for (const auto& name : hostSettings(spec)) {
    auto setting = std::find_if(spec.Settings.begin(), spec.Settings.end(),
                                [&](const connector::Setting& s) { return s.Name == name; });
    std::string typed;
    if (auto it = merged.find(name); it != merged.end()) typed = it->second;
    std::string now = typed;
    // A prepared input holds cleaned values, so the typed one is cleaned before the comparison:
    // ACME.okta.com becomes acme.okta.com and matches. A blank is compared as it stands, and a
    // value that does not clean counts as a changed host.
    if (setting != spec.Settings.end() && !base::TrimSpace(typed).empty()) {
      auto cleaned = setting->Clean(typed, setting->Type == "host" ? &spec.Hosts : nullptr);
      if (!cleaned) return false;
      now = *cleaned;
    }
    if (now != storedValue(stored, name)) return false;
  }
  return true;
}

class runnerApps : public connector::Apps {
 public:
  explicit runnerApps(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  base::Result<Found> Connector(std::string_view ref) override {
    auto [app, pos] = ORV_TRY(m_->Connector(ref));
    // The source, which carries InternalEndpoints, takes a second lookup by the app's name.
    auto got = ORV_TRY(m_->Get(app.Name));
    return Found{app.Connectors[pos], app.Name, app.Version, got.second.Source.InternalEndpoints};
  }
  base::Result<std::map<std::string, std::string>> Versions() override {
    auto list = ORV_TRY(m_->List());
    std::map<std::string, std::string> out;
    for (const auto& rec : list) out[rec.Name] = rec.Version;
    return out;
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

base::Status prepareConnector(Manager* m, ingest::Store* store, ingest::Input& in, const ingest::Input* stored) {
  if (!m) return base::Fail("apps are not available on this engine");
  auto [app, pos] = ORV_TRY(m->Connector(in.Connector));
  // Points into the local app, which has to stay alive as long as spec is used.
  const connector::Spec& spec = app.Connectors[pos];
  std::map<std::string, std::string> merged = in.Settings;
  for (const auto& [k, v] : in.Secrets) {
    if (!v.empty()) merged[k] = v;
  }
  if (stored && stored->Connector == in.Connector) {
    // A secret typed anew is not kept. When nothing is kept the hosts may change freely, as no
    // stored value would travel to them.
    std::map<std::string, std::string> kept;
    for (const auto& [k, v] : stored->Secrets) {
      auto it = merged.find(k);
      if (it == merged.end() || base::TrimSpace(it->second).empty()) kept[k] = v;
    }
    // A stored secret goes only where it went before: a changed host would
    // send it to whoever the new host is.
    if (!kept.empty() && !sameHosts(spec, merged, *stored)) {
      return base::Fail("the connector's hosts changed; enter its secrets again");
    }
    for (auto& [k, v] : kept) merged[k] = std::move(v);
  }
  // Runs before the input's maps are cleared, so a refused input still holds what was typed.
  auto clean = ORV_TRY(spec.CleanSettings(merged));
  in.Settings.clear();
  in.Secrets.clear();
  for (auto& [k, v] : clean) {
    auto s = std::find_if(spec.Settings.begin(), spec.Settings.end(),
                          [&](const connector::Setting& x) { return x.Name == k; });
    if (s != spec.Settings.end() && s->secretKind()) {
      in.Secrets[k] = std::move(v);
    } else {
      in.Settings[k] = std::move(v);
    }
  }
  if (in.Sourcetype.empty()) in.Sourcetype = spec.Event.Sourcetype;
  if (!store) return base::kOk;
  auto made = connector::ensureLoopbackInput(*store, connector::kLoopbackInput, connector::kLoopbackToken,
                                             connector::kLoopbackPort);
  if (!made) return base::Fail(std::move(made).error());
  return base::kOk;
}

std::shared_ptr<connector::Apps> RunnerApps(std::shared_ptr<Manager> m) {
  return std::make_shared<runnerApps>(std::move(m));
}

}  // namespace orvanel::apps
