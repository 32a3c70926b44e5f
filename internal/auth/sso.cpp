// Accounts of single sign-on identities: found by provider and subject,
// made at the first sign-in, given their roles from the group mapping at
// every sign-in; and the links through which a local account also signs in
// through a provider.
#include <algorithm>

#include "internal/auth/store.h"
#include "internal/base/text.h"

namespace orvanel::auth {
namespace {

// Runs on the name after NormName. The first character must be a lower-case letter or digit, so
// "a.b" passes and ".ab" does not; 128 bytes still fit, 129 do not. Non-ASCII letters fail too.
bool usableName(std::string_view n) {
  if (n.empty() || n.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(n.front())) return false;
  return std::all_of(n.begin(), n.end(), [&](char c) {
    return alnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
  });
}

}  // namespace

// The caller holds mu_. The pointer goes into users_, so it is good only until an account is added
// or erased or the list is reloaded.
auth::User* Store::identityOwner(std::string_view provider, std::string_view subject) {
  for (auto& u : users_) {
    if (u.Provider == provider && u.Subject == subject) return &u;
    for (const auto& l : u.Links) {
      if (l.Provider == provider && l.Subject == subject) return &u;
    }
  }
  return nullptr;
}

base::Result<std::pair<auth::User, SSOOutcome>> Store::SignInSSO(const SSOIdentity& id) {
  const std::string name = NormName(id.Username);
  // An empty provider and subject would match the first account that has neither, which is why
  // both are refused before identityOwner runs. The name must be usable even when the identity
  // already has an account under another name.
  if (id.Provider.empty() || id.Subject.empty() || !usableName(name)) return base::Fail(kErrNoUsableIdentity);

  std::lock_guard lock(mu_);
  refresh();
  const base::Time now = Now();
  auth::User* u = identityOwner(id.Provider, id.Subject);
  // A linked local account keeps its own roles: the group mapping below is skipped, so groups that
  // map to nothing do not keep it out.
  if (u != nullptr && u->Local()) {
    if (u->Disabled) return base::Fail(kErrDisabled);
    // Sign-in times live in logins.json: nothing of users.json changes.
    recordLogin(u->Name, now);
    SSOOutcome out;
    out.Linked = true;
    out.Roles = u->Roles.empty() ? std::vector<std::string>{u->Role} : u->Roles;
    return std::pair(withLogin(*u), out);
  }

  // The mapping comes before the Disabled check further down, so a disabled account whose groups
  // map to no role gets kErrNoMappedRole, not kErrDisabled.
  auto mapped = roles_.SSO.MapGroups(id.Groups);
  if (!mapped) return base::Fail(mapped.error());
  std::vector<std::string> roles;
  for (const auto& r : *mapped) {
    // The mapping may name a role that is not defined; it is dropped, and the sign-in fails if
    // none is left.
    if (roleDef(r)) roles.push_back(r);
  }
  if (roles.empty()) return base::Fail(kErrNoMappedRole);
  std::vector<std::string> groups = id.Groups;
  // std::unique drops neighbouring duplicates only, hence the sort: staff, b, staff becomes b,
  // staff.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  const std::string display(base::TrimSpace(id.DisplayName)), email(base::TrimSpace(id.Email));

  if (u != nullptr) {
    if (u->Disabled) return base::Fail(kErrDisabled);
    const auth::User before = *u;
    // Copied because a version conflict in saveUsers reloads users_, after which u must not be
    // used.
    const std::string stored = u->Name;
    SSOOutcome out;
    out.Roles = roles;
    out.RolesBefore = u->Roles;
    // UpdatedAt moves only with the roles; new groups, display name or email leave it alone.
    if (u->Roles != roles) {
      u->Roles = roles;
      u->Role = roles.front();
      u->UpdatedAt = now;
    }
    if (!display.empty()) u->DisplayName = display;
    if (!email.empty()) u->Email = email;
    u->Groups = groups;
    recordLogin(stored, now);
    if (auto st = saveUsers(); !st) {
      // On kErrChanged the store has already reloaded, and putting the old copy back would undo
      // another writer's change. After other failures the unsaved edit is still in memory and is
      // reverted.
      if (!base::Is(st.error(), kErrChanged)) {
        if (auth::User* again = find(stored)) *again = before;
      }
      return base::Fail(st.error());
    }
    return std::pair(withLogin(*find(stored)), out);
  }

  // The identity is unknown here, so an account with this name belongs to someone else; joining
  // the two takes an explicit LinkSSO.
  if (find(name) != nullptr) return base::Fail(kErrUsernameTaken);
  auth::User made;
  made.Name = name;
  made.DisplayName = display;
  made.Email = email;
  made.Role = roles.front();
  made.Roles = roles;
  made.Groups = groups;
  made.Provider = id.Provider;
  made.Subject = id.Subject;
  made.CreatedAt = made.UpdatedAt = made.LastLogin = now;
  users_.push_back(made);
  if (auto st = saveUsers(); !st) {
    if (!base::Is(st.error(), kErrChanged)) {
      // The name was free before the push_back, so this removes just the new entry.
      users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const auth::User& x) { return x.Name == name; }),
                   users_.end());
    }
    return base::Fail(st.error());
  }
  // Recorded after the save, so a failed creation leaves no sign-in time behind.
  recordLogin(name, now);
  SSOOutcome out;
  out.Created = true;
  out.Roles = roles;
  return std::pair(withLogin(made), out);
}

base::Result<auth::User> Store::LinkSSO(std::string_view account, const SSOIdentity& id) {
  if (id.Provider.empty() || id.Subject.empty()) return base::Fail(kErrNoUsableIdentity);
  std::lock_guard lock(mu_);
  refresh();
  auth::User* u = find(account);
  if (u == nullptr) return base::Fail(kErrNotFound);
  if (!u->Local()) return base::Fail(kErrLinkLocalOnly);
  if (u->Disabled) return base::Fail(kErrDisabled);
  // Linking the same identity again succeeds without a write.
  if (auth::User* owner = identityOwner(id.Provider, id.Subject)) {
    if (owner != u) return base::Fail(kErrIdentityTaken);
    return withLogin(*u);
  }
  // An account holds at most one link per provider, which lets UnlinkSSO find it by provider
  // alone.
  for (const auto& l : u->Links) {
    if (l.Provider == id.Provider) return base::Fail(kErrProviderLinked);
  }
  const auto before = u->Links;
  const std::string stored = u->Name;
  u->Links.push_back(SSOLink{id.Provider, id.Subject, NormName(id.Username), Now()});
  if (auto st = saveUsers(); !st) {
    if (!base::Is(st.error(), kErrChanged)) {
      if (auth::User* again = find(stored)) again->Links = before;
    }
    return base::Fail(st.error());
  }
  return withLogin(*find(stored));
}

base::Result<SSOLink> Store::UnlinkSSO(std::string_view account, std::string_view provider) {
  std::lock_guard lock(mu_);
  refresh();
  auth::User* u = find(account);
  if (u == nullptr) return base::Fail(kErrNotFound);
  auto it = std::find_if(u->Links.begin(), u->Links.end(), [&](const SSOLink& l) { return l.Provider == provider; });
  if (it == u->Links.end()) return base::Fail(kErrNotLinked);
  // Copied first, since the erase invalidates the iterator and the link is the return value.
  const SSOLink removed = *it;
  const auto before = u->Links;
  const std::string stored = u->Name;
  u->Links.erase(it);
  if (auto st = saveUsers(); !st) {
    if (!base::Is(st.error(), kErrChanged)) {
      if (auth::User* again = find(stored)) again->Links = before;
    }
    return base::Fail(st.error());
  }
  return removed;
}

std::optional<auth::User> Store::SSOUser(std::string_view provider, std::string_view subject) {
  std::lock_guard lock(mu_);
  refresh();
  if (auth::User* u = identityOwner(provider, subject)) return withLogin(*u);
  return std::nullopt;
}

}  // namespace orvanel::auth
