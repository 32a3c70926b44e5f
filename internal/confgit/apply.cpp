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
#include "internal/ingest/store.h"
#include "internal/ingest/token.h"
#include "internal/lookup/store.h"
#include "internal/lookup/table.h"
#include "internal/macro/macro.h"
#include "internal/notify/mail_settings.h"
#include "internal/retention/store.h"
#include "internal/saved/store.h"
#include "internal/sso/store.h"

namespace orvanel::confgit {

namespace {

// The target's objects of a kind that the scope selects, decoded.
template <typename T>
base::Result<std::vector<T>> targetObjects(const scope& sc, std::string_view kind, const Tree& target) {
  // The results follow the order of target.files. One file that fails to decode fails the whole
  // call, with its path in the error, so a caller never gets a partial list.
  std::vector<T> out;
  for (const auto& [path, data] : target.files) {
    auto obj = objectName(path);
    if (!obj || obj->kind != kind || !path.ends_with(".json") || !sc.selects(kind, obj->name)) continue;
    T v;
    if (auto st = json::Unmarshal(data, &v); !st) return base::Fail(st.error().Wrapped(path));
    out.push_back(std::move(v));
  }
  return out;
}

// The common step: the current objects out of scope in the store's order,
// then the target's objects in scope.
template <typename T, typename Key>
base::Result<std::vector<T>> merged(const scope& sc, std::string_view kind, std::vector<T> current, Key key,
                                    const Tree& target) {
  // A current object that is in scope but missing from the target lands in neither half, and that
  // is how a restore deletes. With current a, b, c, a scope selecting b and c, and a target
  // holding a and c, the result is the current a, then the target's c; b is gone.
  std::vector<T> out;
  for (auto& c : current) {
    // key must give the same name as the object's path in the tree. The current side is tested by
    // key and the target side by path, so if the two differed, an object could be kept and also
    // added from the target.
    if (!sc.selects(kind, key(c))) out.push_back(std::move(c));
  }
  auto back = targetObjects<T>(sc, kind, target);
  if (!back) return std::unexpected(back.error());
  for (auto& v : *back) out.push_back(std::move(v));
  return out;
}

// A single file of the target decoded over preset, or preset when absent.
template <typename T>
base::Status decodeFile(const Tree& target, const std::string& path, T* v) {
  // An absent file is a success that leaves *v as it was, so the caller puts its defaults in *v
  // first. Restoring a tree from before the file existed then puts those defaults in place.
  auto it = target.files.find(path);
  if (it == target.files.end()) return base::kOk;
  if (auto st = json::Unmarshal(it->second, v); !st) return base::Fail(st.error().Wrapped(path));
  return base::kOk;
}

// sso.json as exported: the accounts store's group mapping and the sign-in
// provider store's settings.
struct ssoFile {
  // Unset means the file has no mapping: checkGrants then has no roles to judge, and apply sets an
  // empty SSOMapping in its place.
  std::optional<auth::SSOMapping> mapping;
  std::vector<sso::Provider> providers;
  std::string public_url;
  std::vector<std::string> trusted_proxies;
};
ORV_JSON(ssoFile, F("mapping", &ssoFile::mapping), F("providers", &ssoFile::providers),
         F("public_url", &ssoFile::public_url), F("trusted_proxies", &ssoFile::trusted_proxies))

base::Status wrap(base::Status st, std::string_view prefix) {
  if (st) return st;
  return base::Fail(st.error().Wrapped(prefix));
}

// HEC inputs that come back take their token secrets by name from the input
// of the same id that exists now, or new ones shown once. A connector input
// takes the current input's secrets only when it runs the same connector
// with the same settings: any other setting may name another host, and a
// secret goes only where it went before.
void fillSecrets(ingest::Input* in, const std::map<std::string, ingest::Input>& now, RestoreResult* result) {
  // now must hold the inputs as they were before the restore. It is the one source of old secrets
  // here, so callers build it before they move or replace the current list.
  auto cur = now.find(in->ID);
  if (in->Type == "hec") {
    // A file that lists no tokens still yields one enabled token, so the loop below can give it
    // the current secret of the token named default, or a new one.
    if (in->Tokens.empty()) in->Tokens.push_back({.Name = "default", .Enabled = true});
    for (auto& t : in->Tokens) {
      t.Secret.clear();  // a secret in the tree's file is never used
      if (cur != now.end()) {
        for (const auto& old : cur->second.Tokens) {
          // The loop does not stop at a match, so among current tokens of the same name the last
          // one with a secret wins.
          if (old.Name == t.Name && !old.Secret.empty()) t.Secret = old.Secret;
        }
      }
      // Only a token that found no secret gets a new one. If the input now has tokens a and b and
      // the file lists a and c, then a keeps its secret, c gets a new one recorded in NewTokens
      // under the input's ID and the token's name, and b's is not carried over.
      if (t.Secret.empty()) {
        t.Secret = ingest::NewToken();
        result->NewTokens[in->ID][t.Name] = t.Secret;
      }
    }
  }
  if (in->Type == "connector") {
    // Cleared before the cases are told apart, so secrets written in the tree's file do not
    // survive in any of them.
    in->Secrets.clear();
    if (cur != now.end() && cur->second.Connector == in->Connector && cur->second.Settings == in->Settings) {
      in->Secrets = cur->second.Secrets;
    } else if (cur != now.end() && !cur->second.Secrets.empty()) {
      // This case is for an input that exists now and has secrets to lose. One that exists without
      // secrets but with other settings falls to the last case, along with one that does not exist
      // now.
      result->Warnings.push_back(fmt::format(
          "connector input {} came back with settings other than its current ones, which may send its secrets to "
          "another host; enter them again",
          in->ID));
    } else {
      result->Warnings.push_back(
          fmt::format("connector input {} came back without its secrets; enter them again", in->ID));
    }
  }
}

// The names of a kind's objects that the restore adds or changes.
std::set<std::string> changedObjects(const RestoreResult& result, std::string_view kind) {
  // Deleted objects (status D) are left out because the target has no content to ready for them.
  // The answer comes from result.Changes, which has to be filled before this is called.
  std::set<std::string> out;
  for (const auto& c : result.Changes) {
    auto obj = objectName(c.Path);
    if (c.Status != "D" && obj && obj->kind == kind) out.insert(obj->name);
  }
  return out;
}

// Each input the restore adds or changes readied as the inputs routes ready
// one, with the secrets the restore gives it; one put back as it is now is
// left as it is. check judges only.
base::Status readyInputs(const Stores& s, std::vector<ingest::Input*> restored,
                         const std::map<std::string, ingest::Input>& now, const RestoreResult& result, bool check) {
  const std::set<std::string> changed = changedObjects(result, "inputs");
  for (auto* in : restored) {
    if (!changed.contains(in->ID)) continue;
    // A copy, so that clearing its secrets leaves now intact for later use. It stays unset for an
    // input that does not exist now, and the hook then gets null.
    std::optional<ingest::Input> stored;
    if (auto cur = now.find(in->ID); cur != now.end()) {
      stored = cur->second;
      // The hook sees the current input without its secrets. Those that may carry over are already
      // in *in, so fillSecrets must run before this function.
      stored->Secrets.clear();
    }
    if (auto st = s.Input(*in, stored ? &*stored : nullptr, check); !st) {
      return base::Fail(st.error().Wrapped("inputs/" + EncodeName(in->ID) + ".json"));
    }
  }
  return base::kOk;
}

// Unlike the other lists, lookups are written one by one: first the target's, then the listed ones
// in scope that the target lacks are deleted. An error on the way returns at once, and the lookups
// handled before it keep their new state.
base::Status restoreLookups(lookup::Store& store, const scope& sc, const Tree& target, std::string_view actor,
                            std::vector<std::string>* warnings) {
  auto listed = store.List();
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> exists, restored;
  for (const auto& m : *listed) exists.insert(m.Name);
  auto fail = [](const std::string& name, const base::Error& e) {
    return base::Fail(e.Wrapped(fmt::format("lookup {}", name)));
  };
  for (const auto& [path, data] : target.files) {
    auto obj = objectName(path);
    if (!obj || obj->kind != "lookups" || !path.ends_with(".json") || !sc.selects("lookups", obj->name)) continue;
    const std::string& name = obj->name;
    // Noted before anything is written, so the deletion loop below spares every selected name the
    // target holds, even one whose rows the history lacks.
    restored.insert(name);
    lookup::Meta meta;
    if (auto st = json::Unmarshal(data, &meta); !st) return base::Fail(st.error().Wrapped(path));
    auto rows = target.files.find("lookups/" + EncodeName(name) + ".csv");
    if (rows != target.files.end()) {
      auto table = lookup::Parse(name, rows->second);
      if (!table) return base::Fail(table.error().Wrapped(path + " rows"));
      if (exists.contains(name)) {
        // The old definition is taken off before the new rows go in and the target's is set after
        // them, so rows and definition from different states are not paired on the way.
        if (auto st = store.Define(name, nullptr, actor); !st) return fail(name, st.error());
      }
      if (auto st = store.PutAs(*table, meta.Description, actor, meta.Kind); !st) return fail(name, st.error());
    } else if (!exists.contains(name)) {
      // Without a .csv file, a lookup that exists keeps its present rows and gets only the
      // description and definition below. One that does not exist has nothing to attach them to,
      // so it is skipped with a warning and the restore goes on.
      warnings->push_back("lookup " + name +
                          " was not restored: the history holds its description but not its rows (a KV store, a URL "
                          "lookup or a table over 1 MiB); create it again");
      continue;
    }
    if (auto st = store.Describe(name, meta.Description, actor); !st) return fail(name, st.error());
    // Null when the file has no definition, so that one set since then does not outlive the
    // restore.
    const lookup::Definition* def = meta.Def ? &*meta.Def : nullptr;
    if (auto st = store.Define(name, def, actor); !st) return fail(name, st.error());
  }
  for (const auto& m : *listed) {
    if (!sc.selects("lookups", m.Name) || restored.contains(m.Name)) continue;
    // A lookup that vanished after List was called is already in the wanted state, so that one
    // error is not a failure.
    if (auto st = store.Delete(m.Name); !st && !base::Is(st.error(), lookup::kErrNoSuchLookup)) {
      return fail(m.Name, st.error());
    }
  }
  return base::kOk;
}

// The roles and accounts routes' rule, that nobody hands out more than they
// hold, over every role and account the restore writes or removes and the
// roles sso.json's mapping hands out, with the roles as they will be after
// it; a refusal names the file.
base::Status checkGrants(const scope& sc, const Tree& target, const Stores& s, const auth::Access& caller,
                         const RestoreResult& res) {
  if (!s.Auth) return base::kOk;  // the apply refuses the restore for it
  // These are the roles as they will stand after the restore. If the target adds a capability to a
  // role and also brings back an account holding that role, the account is judged with the new
  // capability, not by what the role grants today.
  auto roles = merged(sc, "roles", s.Auth->Roles(), [](const auth::RoleDef& r) { return r.Name; }, target);
  if (!roles) return std::unexpected(roles.error());
  auto refuse = [](std::string_view path, const base::Status& st) -> base::Status {
    if (st) return st;
    return base::Fail(st.error().Wrapped(path));
  };
  auto roleAccess = [](const auth::RoleDef& r, std::vector<std::string> indexes) {
    return auth::Access{r.Name, r.Capabilities, std::move(indexes), false, r.limits()};
  };
  for (const auto& c : res.Changes) {
    auto obj = objectName(c.Path);
    if (!obj || (obj->kind != "roles" && obj->kind != "users")) continue;
    auto file = target.files.find(c.Path);
    if (obj->kind == "roles") {
      if (obj->name == "admin") continue;  // never written
      auto now = s.Auth->RoleDef(obj->name);
      // Which of the two is set tells the case: both for a changed role, only current for a
      // removed one, only next for a new one. A role that exists now goes to CheckRoleChange, with
      // null for next on removal; a new one goes to CheckGrant.
      std::optional<auth::Access> current, next;
      if (now) current = roleAccess(*now, now->Indexes);
      if (file != target.files.end()) {
        auth::RoleDef def;
        if (auto st = json::Unmarshal(file->second, &def); !st) return base::Fail(st.error().Wrapped(c.Path));
        auto cleaned = auth::CleanIndexes(std::optional<std::vector<std::string>>(def.Indexes));
        if (!cleaned) return base::Fail(cleaned.error().Wrapped(c.Path));
        // A built-in role's capabilities follow the program.
        if (now && now->Builtin) def.Capabilities = now->Capabilities;
        next = roleAccess(def, cleaned->value_or(std::vector<std::string>{}));
      }
      if (current) {
        ORV_CHECK(refuse(c.Path, auth::CheckRoleChange(caller, *current, next ? &*next : nullptr)));
      } else if (next) {
        ORV_CHECK(refuse(c.Path, auth::CheckGrant(caller, *next)));
      }
      continue;
    }
    // An account that exists now must be one the caller manages, whether it is rewritten or
    // removed. For a removal that is the whole check; an account that is written is also judged
    // below by the access it will have.
    if (auto now = s.Auth->Access(obj->name)) ORV_CHECK(refuse(c.Path, auth::CheckManages(caller, *now)));
    if (file == target.files.end()) continue;
    auth::User account;
    if (auto st = json::Unmarshal(file->second, &account); !st) return base::Fail(st.error().Wrapped(c.Path));
    if (account.Indexes) {
      auto cleaned = auth::CleanIndexes(account.Indexes);
      if (!cleaned) return base::Fail(cleaned.error().Wrapped(c.Path));
      account.Indexes = *cleaned;
    }
    ORV_CHECK(refuse(c.Path, auth::CheckGrant(caller, auth::AccessWithRoles(account, *roles))));
  }
  // The mapping is judged only when the restore changes sso.json. If the change is a deletion,
  // decodeFile leaves file empty and there is no mapping to judge.
  bool sso = std::any_of(res.Changes.begin(), res.Changes.end(), [](const FileChange& c) { return c.Path == "sso.json"; });
  if (!sso) return base::kOk;
  ssoFile file;
  ORV_CHECK(decodeFile(target, "sso.json", &file));
  if (!file.mapping) return base::kOk;
  std::vector<std::string> handed;
  if (!file.mapping->DefaultRole.empty()) handed.push_back(file.mapping->DefaultRole);
  for (const auto& [group, list] : file.mapping->Groups) handed.insert(handed.end(), list.begin(), list.end());
  // Each role is judged as the access of an otherwise blank account that holds it. A default role
  // viewer and one group listing analyst and viewer make three checks; repeats are not merged.
  for (const auto& role : handed) {
    auth::User holder;
    holder.Role = role;
    ORV_CHECK(refuse("sso.json", auth::CheckGrant(caller, auth::AccessWithRoles(holder, *roles))));
  }
  return base::kOk;
}

}  // namespace

// Puts the restored groups among the kept ones at the 1-based position in their order field, while
// the kept ones stay in their own sequence. With kept A, B, C and restored X (order 2) and Y
// (order 4), X goes in at index 1 and Y at index 3, giving A, X, B, Y, C.
std::vector<json::Value> placeGroups(std::vector<json::Value> kept, std::vector<json::Value> restored) {
  auto orderOf = [](const json::Value& g) -> int64_t {
    // A value that is not an object, has no numeric order, or has one that does not convert to
    // int64 counts as 0 and so goes to the front.
    const json::Value* o = g.is_object() ? g.Find("order") : nullptr;
    if (!o || !o->is_number()) return 0;
    auto n = o->AsInt64();
    return n.value_or(0);
  };
  // Insertion has to go from the lowest order up, since each insert shifts what follows it. In the
  // example above, placing Y first would give A, B, C, Y, and X would then push Y to fifth place
  // instead of fourth.
  std::stable_sort(restored.begin(), restored.end(),
                   [&](const json::Value& a, const json::Value& b) { return orderOf(a) < orderOf(b); });
  for (auto& g : restored) {
    // The upper bound is the list's size at this moment, which grows with each insert. An order of
    // 9 against three groups becomes index 3, the end; an order of 0 or less becomes index 0.
    int64_t at = std::clamp<int64_t>(orderOf(g) - 1, 0, static_cast<int64_t>(kept.size()));
    kept.insert(kept.begin() + at, std::move(g));
  }
  return kept;
}

// Judges the restore without replacing any store's content. result->Changes must already be
// filled, because checkGrants and readyInputs take from it which objects to look at.
base::Status Repo::check(const scope& sc, const std::set<std::string>& touched, const Tree& target, const Tree& current,
                         const RestoreOptions& opts, RestoreResult* result) {
  const Stores& s = opts.Stores;
  if (opts.Caller) ORV_CHECK(checkGrants(sc, target, s, *opts.Caller, *result));
  if (touched.contains("retention")) {
    retention::Policy before, next;
    // The policy in the current tree is the baseline, so the export check can tell what next adds
    // from what was there before. A tree without the file counts as a default-constructed policy.
    ORV_CHECK(decodeFile(current, "retention.json", &before));
    ORV_CHECK(decodeFile(target, "retention.json", &next));
    ORV_CHECK(wrap(next.Validate(), "retention"));
    ORV_CHECK(wrap(retention::CheckNewExports(before, next, s.NoExport), "retention"));
  }
  // A missing inputs store is passed over here because apply refuses the restore for it with its
  // own message.
  if (touched.contains("inputs") && s.Inputs && s.Input) {
    auto current = s.Inputs->Inputs();
    if (!current) return std::unexpected(current.error());
    std::map<std::string, ingest::Input> now;
    for (const auto& in : *current) now[in.ID] = in;
    auto back = targetObjects<ingest::Input>(sc, "inputs", target);
    if (!back) return std::unexpected(back.error());
    std::vector<ingest::Input*> restored;
    RestoreResult scratch;  // the secrets' warnings and new tokens are the apply's to give
    for (auto& in : *back) {
      // Secrets are filled in here as apply fills them, so the hook judges inputs in the shape
      // they would be stored in.
      fillSecrets(&in, now, &scratch);
      restored.push_back(&in);
    }
    ORV_CHECK(readyInputs(s, std::move(restored), now, *result, true));
  }
  if (touched.contains("firewall") && s.Firewall) {
    auto it = target.files.find("firewall.json");
    auto trial = s.Firewall(it == target.files.end() ? std::string_view() : std::string_view(it->second), true);
    if (!trial) return base::Fail(trial.error().Wrapped("firewall"));
    // Only a dry run reports the trial's end from here. In a real restore apply sets it from its
    // own call, which is the one that counts.
    if (opts.DryRun) result->FirewallTrialUntil = *trial;
  }
  return base::kOk;
}

// Most blocks follow one pattern: refuse if the store is not open, read its current content, merge
// in the target's objects, replace. The single-file kinds (sso, retention, mail, egress, firewall)
// are replaced whole and do not consult sc. Nothing is rolled back, so when a block fails, the
// stores handled before it keep their restored content and the later ones are untouched; moving a
// block changes what a failed restore leaves behind.
base::Status Repo::apply(const scope& sc, const std::set<std::string>& touched, const Tree& target,
                         const RestoreOptions& opts, RestoreResult* result) {
  const Stores& s = opts.Stores;
  auto has = [&](std::string_view k) { return touched.contains(std::string(k)); };

  if (has("roles") || has("users")) {
    if (!s.Auth) return base::Fail("the accounts store is not open; accounts and roles cannot be restored here");
    // Unset means that accounts are not part of this restore. The list is built ahead of the roles
    // because RestoreRoles is given it too, before RestoreUsers writes it.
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
      // The counterpart of the skip in checkGrants: what the tree says about admin is not judged
      // there, so it must not reach the store here.
      std::erase_if(*list, [](const auth::RoleDef& r) { return r.Name == "admin"; });
      ORV_CHECK(wrap(s.Auth->RestoreRoles(*list, accounts, opts.Actor), "roles"));
    }
    if (accounts) {
      auto made = s.Auth->RestoreUsers(*accounts);
      if (!made) return base::Fail(made.error().Wrapped("accounts"));
      result->NewPasswords = std::move(*made);
    }
  }
  if (has("sourcetypes")) {
    if (!s.Inputs) return base::Fail("the inputs store is not open; sourcetypes cannot be restored here");
    // Read as raw JSON so that entries can be sorted out by name before decoding. An entry in
    // scope is about to be replaced or dropped, so it need not decode; a kept one that does not
    // decode stops the restore instead of being lost.
    auto raw = readArray(*st_, "sourcetypes.json");
    if (!raw) return std::unexpected(raw.error());
    std::vector<ingest::Sourcetype> current;
    for (const auto& v : *raw) {
      const json::Value* name = v.is_object() ? v.Find("name") : nullptr;
      std::string key = name && name->is_string() ? name->AsString() : "";
      if (sc.selects("sourcetypes", key)) continue;
      ingest::Sourcetype kept;
      if (auto st = json::FromValue(v, &kept); !st) return base::Fail(st.error().Wrapped("sourcetypes.json"));
      current.push_back(std::move(kept));
    }
    auto back = targetObjects<ingest::Sourcetype>(sc, "sourcetypes", target);
    if (!back) return std::unexpected(back.error());
    for (auto& st : *back) current.push_back(std::move(st));
    ORV_CHECK(wrap(s.Inputs->ReplaceSourcetypes(std::move(current)), "sourcetypes"));
  }
  if (has("inputs")) {
    if (!s.Inputs) return base::Fail("the inputs store is not open; inputs cannot be restored here");
    auto current = s.Inputs->Inputs();
    if (!current) return std::unexpected(current.error());
    // Copied before *current is moved into merged below. fillSecrets, readyInputs and the search
    // for newly stored inputs all need the state from before the restore.
    std::map<std::string, ingest::Input> now;
    for (const auto& in : *current) now[in.ID] = in;
    auto list = merged(sc, "inputs", std::move(*current), [](const ingest::Input& in) { return in.ID; }, target);
    if (!list) return std::unexpected(list.error());
    // These point into *list, so the list must not grow or shrink until readyInputs has returned.
    // The push_back further down comes after that.
    std::vector<ingest::Input*> restored;
    for (auto& in : *list) {
      // The list also holds the kept inputs, which are the current ones with their own secrets.
      // Only those in scope came from the target's files and need filling.
      if (!sc.selects("inputs", in.ID)) continue;
      fillSecrets(&in, now, result);
      restored.push_back(&in);
    }
    if (s.Input) {
      ORV_CHECK(readyInputs(s, std::move(restored), now, *result, false));
      // Readying may have stored an input beside them (the connectors'
      // loopback input): the replaced list keeps it.
      auto after = s.Inputs->Inputs();
      if (!after) return std::unexpected(after.error());
      for (auto& in : *after) {
        // Only an input found neither before the restore nor in the list is new from readying. One
        // that was there before and is not listed is being deleted and must not slip back: with a
        // and b before, a listed, and a, b, c stored now, only c is added.
        bool listed = std::any_of(list->begin(), list->end(), [&](const ingest::Input& x) { return x.ID == in.ID; });
        if (!now.contains(in.ID) && !listed) list->push_back(std::move(in));
      }
    }
    ORV_CHECK(wrap(s.Inputs->ReplaceInputs(std::move(*list)), "inputs"));
  }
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
  if (has("sso")) {
    if (!s.Auth || !s.SSO) return base::Fail("the SSO store is not open; sso.json cannot be restored here");
    // Without sso.json in the target this stays empty, and the calls below then set an empty
    // mapping and hand over an empty provider list.
    ssoFile file;
    ORV_CHECK(decodeFile(target, "sso.json", &file));
    if (auto set = s.Auth->SetSSO(opts.Actor, file.mapping.value_or(auth::SSOMapping{})); !set) {
      return base::Fail(set.error().Wrapped("SSO mapping"));
    }
    auto off = s.SSO->Restore(std::move(file.providers), file.public_url, file.trusted_proxies, opts.Actor);
    if (!off) return base::Fail(off.error().Wrapped("SSO providers"));
    // The ids are of providers that were restored but switched off for want of a secret, so they
    // become warnings and the restore carries on.
    for (const auto& id : *off) {
      result->Warnings.push_back("SSO provider " + id +
                                 " came back without its secret and is disabled until it is set again");
    }
  }
  if (has("retention")) {
    if (!s.Retention) return base::Fail("the retention store is not open; retention.json cannot be restored here");
    // If the target has no retention.json, a default-constructed policy goes in, which is the same
    // value that check validated.
    retention::Policy policy;
    ORV_CHECK(decodeFile(target, "retention.json", &policy));
    ORV_CHECK(wrap(s.Retention->Replace(policy), "retention"));
  }
  if (has("searches")) {
    if (!s.Saved) return base::Fail("the saved-search store is not open; searches/ cannot be restored here");
    auto current = s.Saved->List();
    if (!current) return std::unexpected(current.error());
    auto list = merged(sc, "searches", std::move(*current), [](const saved::Search& x) { return x.ID; }, target);
    if (!list) return std::unexpected(list.error());
    // The returned ids are of searches that were restored without their webhook action, so each
    // gives a warning, while a real failure comes back as the error.
    auto dropped = s.Saved->Replace(std::move(*list), opts.Actor);
    if (!dropped) return base::Fail(dropped.error().Wrapped("searches"));
    for (const auto& id : *dropped) {
      result->Warnings.push_back("saved search " + id +
                                 " came back without its webhook URL, which the history never holds; the webhook "
                                 "action was dropped, add it again with the URL");
    }
  }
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
  if (has("lookups")) {
    if (!s.Lookups) return base::Fail("the lookup store is not open; lookups/ cannot be restored here");
    ORV_CHECK(restoreLookups(*s.Lookups, sc, target, opts.Actor, &result->Warnings));
  }
  if (has("mail")) {
    if (!s.Mail) return base::Fail("the email settings store is not open; mail.json cannot be restored here");
    notify::MailSettings settings;
    ORV_CHECK(decodeFile(target, "mail.json", &settings));
    auto again = s.Mail->Restore(opts.Actor, settings);
    if (!again) return base::Fail(again.error().Wrapped("mail"));
    // True means that the settings are stored but the password has to be entered again, which is a
    // warning and not a failure.
    if (*again) {
      result->Warnings.push_back(
          "the email settings came back without the password, which the history never holds; set it again under "
          "Settings, Email");
    }
  }
  if (has("egress")) {
    if (!s.Egress) return base::Fail("the outbound setting's store is not open; egress.json cannot be restored here");
    egress::Settings settings;
    // Set before decoding, because decodeFile leaves the struct alone when the file is absent and
    // this is then the mode that gets restored.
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
    // The firewall comes last, so a failure in any earlier block returns before the rules are
    // touched. An absent file is passed on as an empty string.
    auto trial = s.Firewall(it == target.files.end() ? std::string_view() : std::string_view(it->second), false);
    if (!trial) return base::Fail(trial.error().Wrapped("firewall"));
    result->Firewall = true;
    // There are two layers here: trial itself tells success from failure, and the value inside it
    // is set only when the rules are on trial. When it is empty, there is nothing to confirm and
    // no warning is given.
    if (*trial) {
      result->FirewallTrialUntil = *trial;
      result->Warnings.push_back(fmt::format(
          "the restored firewall rules tighten the web UI's and are on trial until {}: confirm them on the Firewall "
          "page from a browser they let in, or the rules before them come back then",
          base::FormatRFC3339(**trial)));
    }
  }
  return base::kOk;
}

}  // namespace orvanel::confgit
