// The restore's appliers: for each touched store, its new content built from
// the objects it keeps and the target's objects, handed to the store's own
// replace operation. They run in a fixed order and stop at the first error.
#include <algorithm>

#include <fmt/format.h>

#include "internal/auth/store.h"
#include "internal/confgit/repo.h"
#include "internal/dashboard/store.h"
#include "internal/egress/settings.h"
#include "internal/extract/store.h"
#include "internal/macro/macro.h"
#include "internal/notify/mail_settings.h"
#include "internal/retention/store.h"

namespace orvanel::confgit {

namespace {

// The common step: the current objects out of scope in the store's order,
// then the target's objects in scope.
template <typename T, typename Key>
base::Result<std::vector<T>> merged(const scope& sc, std::string_view kind, std::vector<T> current, Key key,
                                    const Tree& target) {
  std::vector<T> out;
  for (auto& c : current) {
    if (!sc.selects(kind, key(c))) out.push_back(std::move(c));
  }
  for (const auto& [path, data] : target.files) {
    auto obj = objectName(path);
    if (!obj || obj->kind != kind || !path.ends_with(".json") || !sc.selects(kind, obj->name)) continue;
    T v;
    if (auto st = json::Unmarshal(data, &v); !st) return base::Fail(st.error().Wrapped(path));
    out.push_back(std::move(v));
  }
  return out;
}

// A single file of the target decoded over preset, or preset when absent.
template <typename T>
base::Status decodeFile(const Tree& target, const std::string& path, T* v) {
  auto it = target.files.find(path);
  if (it == target.files.end()) return base::kOk;
  if (auto st = json::Unmarshal(it->second, v); !st) return base::Fail(st.error().Wrapped(path));
  return base::kOk;
}

base::Status wrap(base::Status st, std::string_view prefix) {
  if (st) return st;
  return base::Fail(st.error().Wrapped(prefix));
}

}  // namespace

base::Status Repo::apply(const scope& sc, const std::set<std::string>& touched, const Tree& target,
                         const RestoreOptions& opts, RestoreResult* result) {
  const Stores& s = opts.Stores;
  auto has = [&](std::string_view k) { return touched.contains(std::string(k)); };

  if (has("roles") || has("users")) {
    if (!s.Auth) return base::Fail("the accounts store is not open; accounts and roles cannot be restored here");
    std::optional<std::vector<auth::User>> accounts;
    if (has("users")) {
      auto list = merged(sc, "users", s.Auth->Users(), [](const auth::User& u) { return u.Name; }, target);
      if (!list) return std::unexpected(list.error());
      accounts = std::move(*list);
    }
    if (has("roles")) {
      std::vector<auth::RoleDef> current = s.Auth->Roles();
      auto list = merged(sc, "roles", std::move(current), [](const auth::RoleDef& r) { return r.Name; }, target);
      if (!list) return std::unexpected(list.error());
      std::erase_if(*list, [](const auth::RoleDef& r) { return r.Name == "admin"; });
      ORV_CHECK(wrap(s.Auth->RestoreRoles(*list, accounts, opts.Actor), "roles"));
    }
    if (accounts) {
      auto made = s.Auth->RestoreUsers(*accounts);
      if (!made) return base::Fail(made.error().Wrapped("accounts"));
      result->NewPasswords = std::move(*made);
    }
  }
  if (has("sourcetypes")) return base::Fail("the inputs store is not open; sourcetypes cannot be restored here");
  if (has("inputs")) return base::Fail("the inputs store is not open; inputs cannot be restored here");
  if (has("dashboards")) {
    if (!s.Dashboards) return base::Fail("the dashboard store is not open; dashboards cannot be restored here");
    auto current = s.Dashboards->List();
    if (!current) return std::unexpected(current.error());
    // The store serves its built-in dashboards itself.
    std::erase_if(*current, [](const dashboard::Dashboard& d) { return d.Builtin; });
    auto list = merged(sc, "dashboards", std::move(*current), [](const dashboard::Dashboard& d) { return d.ID; },
                       target);
    if (!list) return std::unexpected(list.error());
    ORV_CHECK(wrap(s.Dashboards->Replace(std::move(*list), opts.Actor), "dashboards"));
  }
  if (has("sso")) return base::Fail("the SSO store is not open; sso.json cannot be restored here");
  if (has("retention")) {
    if (!s.Retention) return base::Fail("the retention store is not open; retention.json cannot be restored here");
    retention::Policy policy;
    ORV_CHECK(decodeFile(target, "retention.json", &policy));
    ORV_CHECK(wrap(s.Retention->Replace(policy), "retention"));
  }
  if (has("searches")) return base::Fail("the saved-search store is not open; searches/ cannot be restored here");
  if (has("agent-configs")) {
    return base::Fail("the agents' registry is not open; agent-configs/ cannot be restored here");
  }
  if (has("agent-groups")) {
    return base::Fail("the agents' registry is not open; agent-groups/ cannot be restored here");
  }
  if (has("macros")) {
    if (!s.Macros) return base::Fail("the macro store is not open; macros/ cannot be restored here");
    auto current = s.Macros->List();
    if (!current) return std::unexpected(current.error());
    auto list = merged(sc, "macros", std::move(*current), [](const macro::Macro& m) { return m.ID(); }, target);
    if (!list) return std::unexpected(list.error());
    ORV_CHECK(wrap(s.Macros->Replace(std::move(*list), opts.Actor), "macros"));
  }
  if (has("field-extractions")) {
    if (!s.Extractions) {
      return base::Fail("the field extraction store is not open; field-extractions/ cannot be restored here");
    }
    auto current = s.Extractions->List();
    if (!current) return std::unexpected(current.error());
    auto list = merged(sc, "field-extractions", std::move(*current),
                       [](const extract::Extraction& x) { return x.ID; }, target);
    if (!list) return std::unexpected(list.error());
    ORV_CHECK(wrap(s.Extractions->Replace(std::move(*list), opts.Actor), "field extractions"));
  }
  if (has("lookups")) return base::Fail("the lookup store is not open; lookups/ cannot be restored here");
  if (has("mail")) {
    if (!s.Mail) return base::Fail("the email settings store is not open; mail.json cannot be restored here");
    notify::MailSettings settings;
    ORV_CHECK(decodeFile(target, "mail.json", &settings));
    auto again = s.Mail->Restore(opts.Actor, settings);
    if (!again) return base::Fail(again.error().Wrapped("mail"));
    if (*again) {
      result->Warnings.push_back(
          "the email settings came back without the password, which the history never holds; set it again under "
          "Settings, Email");
    }
  }
  if (has("egress")) {
    if (!s.Egress) return base::Fail("the outbound setting's store is not open; egress.json cannot be restored here");
    egress::Settings settings;
    settings.Proxy.Mode = "environment";
    ORV_CHECK(decodeFile(target, "egress.json", &settings));
    auto again = s.Egress->Restore(opts.Actor, settings);
    if (!again) return base::Fail(again.error().Wrapped("outbound setting"));
    if (*again) {
      result->Warnings.push_back(
          "the outbound proxy came back without its password, which the history never holds; set it again under "
          "Settings, Outbound and proxy");
    }
  }
  if (has("firewall")) {
    if (!s.Firewall) return base::Fail("the firewall is not set up here; firewall.json cannot be restored");
    auto it = target.files.find("firewall.json");
    ORV_CHECK(wrap(s.Firewall(it == target.files.end() ? std::string_view() : std::string_view(it->second)),
                   "firewall"));
    result->Firewall = true;
  }
  return base::kOk;
}

}  // namespace orvanel::confgit
