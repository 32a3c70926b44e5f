// The accounts store: accounts, API tokens, roles with the single sign-on
// group mapping, and browser sessions, kept in the state store so that every
// engine and the command line work on the same documents.
//
//   auto accounts = auth::OpenStore(*state);   // or auth::Open(dataDir)
//   (*accounts)->OnError = [&](const base::Error& e) { log.Error("auth store write failed", e); };
//   auto user = (*accounts)->Authenticate(SignInName(body.username), body.password, client_ip);
//   auto secret = (*accounts)->CreateSession(user->Name, client_ip, user_agent);
//
// Every operation takes the store's one mutex, re-reads the documents whose
// versions changed, works on the in-memory lists and saves what it changed
// with the version it read. Session and token checks ask the versions before
// taking the mutex and answer from a table of recent checks while none of
// them changed. Password hashing runs outside the mutex, inside a slot of
// hashGate. Lock order: the store's mutex may be held while the
// lockout table's lock is taken, never the reverse.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/auth/records/access.h"
#include "internal/auth/records/capabilities.h"
#include "internal/auth/lockout.h"
#include "internal/auth/password.h"
#include "internal/auth/records/records.h"
#include "internal/base/error.h"
#include <absl/time/clock.h>

#include "internal/base/text.h"

namespace orvanel::state {
class Store;
struct Named;
}

namespace orvanel::auth {

inline constexpr base::Kind kErrNotFound{"not_found", "not found", base::Category::kNotFound};
inline constexpr base::Kind kErrExists{"exists", "already exists", base::Category::kConflict};
inline constexpr base::Kind kErrNotSignedIn{"not_signed_in", "not signed in"};
inline constexpr base::Kind kErrDisabled{"disabled", "account is disabled"};
inline constexpr base::Kind kErrInvalidLogin{"invalid_login", "invalid username or password"};
inline constexpr base::Kind kErrTooManyFailedLogins{"too_many_failed_logins",
                                                    "too many failed logins; try again later", base::Category::kBusy};
inline constexpr base::Kind kErrLastAdmin{"last_admin", "cannot remove the last local admin", base::Category::kConflict};
inline constexpr base::Kind kErrChanged{
    "changed", "changed meanwhile by another engine or the command line; try again", base::Category::kConflict};
inline constexpr base::Kind kErrRoleInUse{
    "role_in_use", "role is assigned to accounts; move them to another role first", base::Category::kConflict};
inline constexpr base::Kind kErrBuiltinRole{
    "builtin_role", "the admin role and the capabilities of the built-in roles cannot be changed", base::Category::kForbidden};
inline constexpr base::Kind kErrSSOAccount{
    "sso_account",
    "the account signs in through SSO: its roles come from the group mapping and it has no "
    "password here", base::Category::kValidation};

inline constexpr base::Kind kErrNoUsableIdentity{"no_usable_identity",
                                                 "the provider gave no usable username or subject", base::Category::kValidation};
inline constexpr base::Kind kErrUsernameTaken{
    "username_taken",
    "an account with this username already exists and is not this identity's; if it is yours, sign "
    "in with its password and link this provider on your Account page, or ask an administrator", base::Category::kConflict};
inline constexpr base::Kind kErrLinkLocalOnly{
    "link_local_only",
    "only a local account can link a provider; an SSO account already signs in through one", base::Category::kValidation};
inline constexpr base::Kind kErrIdentityTaken{
    "identity_taken",
    "this identity already signs in to another account; that account must be deleted, or the "
    "identity unlinked from it, first", base::Category::kConflict};
inline constexpr base::Kind kErrProviderLinked{
    "provider_linked", "the account already has an identity of this provider linked; unlink it first", base::Category::kConflict};
inline constexpr base::Kind kErrNotLinked{"not_linked",
                                          "the account has no identity of this provider linked", base::Category::kNotFound};

inline constexpr std::string_view kUsersDoc = "users.json";
inline constexpr std::string_view kTokensDoc = "tokens.json";
inline constexpr std::string_view kRolesDoc = "roles.json";
inline constexpr std::string_view kLegacySessionsDoc = "sessions.json";
// When each account last signed in: kept apart from users.json so that a
// sign-in never races an administrator's change of the accounts.
inline constexpr std::string_view kLoginsDoc = "logins.json";

// The migrations this build knows; a new installation has them all applied.
inline constexpr std::string_view kServicesControlSplit = "services-control-split";

std::string sessionDoc(std::string_view hash);

// The longest sign-in name worth looking at: no account name is longer.
inline constexpr size_t kMaxSignInNameBytes = 128;
// A sign-in name as the lockout table and the audit log may keep it: trimmed,
// lower-cased, and cut (marked with "...") when longer than any account name
// can be, so that an unknown caller cannot make either grow.
std::string SignInName(std::string_view name);

// The changes of Update; each is given or not.
struct UserUpdate {
  std::optional<std::string> DisplayName;
  std::optional<std::string> Role;
  std::optional<bool> Disabled;
  // Given as no list: the role's patterns apply again.
  std::optional<std::optional<std::vector<std::string>>> Indexes;
  std::optional<std::optional<SearchLimits>> Limits;
};

struct EnsuredAdmin {
  std::string Password;  // shown once, stored only as its hash
  bool Created = false;
};

// A first admin's password with its hash, made ahead of EnsureAdmin: the
// hash is the slow part of a first run, and can be made beside other work.
struct PreparedAdmin {
  std::string Password;
  std::string Hash;
};
base::Result<PreparedAdmin> PrepareAdmin();

struct TokenOptions {
  std::string Name;
  std::string Scope;
  absl::Duration TTL = absl::ZeroDuration();
  std::vector<std::string> Indexes;
  std::vector<Capability> Capabilities;
  std::string SavedSearch;
  std::optional<bool> SharedResults;
};

struct CreatedToken {
  std::string Secret;  // shown once
  auth::Token Token;
};

struct TokenAuthResult {
  auth::Token Token;
  auth::User User;
  // The owner's access, before the token narrows it.
  auth::Access Access;
};

// Carried by the kErrDisabled of TokenAuth: whose credential was refused (the
// token with only its id and owner, the account with only its name).
struct RefusedCredential : base::Detail {
  auth::Token Token;
  auth::User User;
};

struct RoleUpdate {
  std::optional<std::string> Description;
  std::optional<std::vector<Capability>> Capabilities;
  // Given as no list: the role reads no index.
  std::optional<std::optional<std::vector<std::string>>> Indexes;
  std::optional<std::optional<SearchLimits>> Limits;
};

// Who an identity provider vouched for.
struct SSOIdentity {
  std::string Provider;
  std::string Subject;
  std::string Username;
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> Groups;
};

struct SSOOutcome {
  bool Created = false;
  std::vector<std::string> Roles;
  std::vector<std::string> RolesBefore;
  bool Linked = false;
};

struct Migrated {
  std::string Kind;
  std::string Name;
  std::string User;
  std::vector<Capability> Added;
};
ORV_JSON(Migrated, F("kind", &Migrated::Kind), F("name", &Migrated::Name),
         F("user", &Migrated::User, kOmitEmpty), F("added", &Migrated::Added))

// The access an account would have were roles the whole list of roles (a
// built-in role keeps the program's capabilities, as a restore writes it).
auth::Access AccessWithRoles(const auth::User& u, const std::vector<auth::RoleDef>& roles);

class Store {
 public:
  // Over a state store that outlives this one.
  static base::Result<std::unique_ptr<Store>> OpenStore(state::Store& st);
  // Over the files backend of a data directory.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dataDir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  const std::string& dir() const { return dir_; }
  state::Store& backend() { return *st_; }

  // Settings, fixed once the store is in use.
  std::function<base::Time()> Now = [] { return absl::Now(); };
  absl::Duration SessionTTL = absl::Hours(12);
  absl::Duration SessionIdle = absl::Hours(2);
  int MaxFailures = 5;
  absl::Duration Lockout = absl::Minutes(1);
  // Problems of side steps that do not fail the operation in hand.
  std::function<void(const base::Error&)> OnError;

  // ---- local accounts ----
  std::vector<auth::User> Users();
  int Count();
  base::Result<auth::User> User(std::string_view name);
  base::Result<auth::User> CreateUser(std::string_view name, std::string_view displayName,
                                      std::string_view role, std::string_view password,
                                      bool mustChange);
  base::Result<auth::User> Update(std::string_view name, const UserUpdate& change);
  base::Status SetPassword(std::string_view name, std::string_view password, bool temporary);
  base::Status DeleteUser(std::string_view name);
  // With prepared, its password and hash are the admin's.
  base::Result<EnsuredAdmin> EnsureAdmin(const PreparedAdmin* prepared = nullptr);

  // ---- sign-in and lockout ----
  base::Result<auth::User> Authenticate(std::string_view name, std::string_view password,
                                        std::string_view source);
  base::Status CheckLockout(std::string_view name, std::string_view source);
  void RecordFailure(std::string_view name, std::string_view source);
  base::Time LockedUntil(std::string_view name, std::string_view source);

  // ---- sessions ----
  base::Result<std::string> CreateSessionSSO(std::string_view user, std::string_view ip,
                                             std::string_view userAgent,
                                             const std::optional<SessionSSO>& sso);
  base::Result<std::string> CreateSession(std::string_view user, std::string_view ip,
                                          std::string_view userAgent);
  // access, when given, receives the account's access from the same look.
  base::Result<auth::User> Session(std::string_view secret, auth::Access* access = nullptr);
  // Session's answer when it needs no wait: the documents are local files,
  // none has changed since the check of the last minute, and that check
  // still holds. nullopt otherwise (Session then decides, refusals too).
  std::optional<auth::User> SessionAtOnce(std::string_view secret, auth::Access* access = nullptr);
  // Ends the session at once in this engine; removed (when given) tells
  // whether its document went too. One that did not stays refused here and
  // its removal is tried again at each use of the secret.
  std::optional<auth::Session> EndSession(std::string_view secret, base::Status* removed = nullptr);
  void DeleteSession(std::string_view secret);
  int EndSSOSessions(std::string_view provider, std::string_view nameID,
                     const std::vector<std::string>& sessionIndexes);
  // Removes the dead sessions of every engine and start: lists the session
  // documents, learns those this store did not know and removes the dead.
  // The listing runs outside the lock and the rest in short turns of it, so
  // sign-ins and checks go on; the engine runs it apart from sign-in, in a
  // background loop, since a sign-in sweeps only the sessions it knows.
  void SweepSessions();

  // ---- API tokens ----
  base::Result<CreatedToken> CreateTokenWith(std::string_view user, const TokenOptions& options);
  base::Result<TokenAuthResult> TokenAuth(std::string_view secret);
  std::vector<auth::Token> Tokens(std::string_view user);
  base::Status RevokeToken(std::string_view id, std::string_view user);

  // ---- roles and access ----
  std::vector<auth::RoleDef> Roles();
  base::Result<auth::RoleDef> RoleDef(std::string_view name);
  bool RoleExists(std::string_view name);
  base::Result<auth::RoleDef> CreateRole(std::string_view actor, const auth::RoleDef& def);
  base::Result<auth::RoleDef> UpdateRole(std::string_view name, const RoleUpdate& change,
                                         std::string_view actor);
  base::Status DeleteRole(std::string_view name);
  base::Result<auth::Access> Access(std::string_view name);
  base::Result<auth::Access> AccessOf(std::string_view role,
                                      const std::optional<std::vector<std::string>>& indexes);

  // ---- capability migration ----
  base::Result<std::vector<Migrated>> MigrateCapabilities();

  // ---- single sign-on group mapping ----
  SSOMapping SSO();
  base::Result<SSOMapping> SetSSO(std::string_view actor, const SSOMapping& mapping);

  // ---- single sign-on accounts (sso.cpp) ----
  base::Result<std::pair<auth::User, SSOOutcome>> SignInSSO(const SSOIdentity& id);
  base::Result<auth::User> LinkSSO(std::string_view name, const SSOIdentity& id);
  base::Result<SSOLink> UnlinkSSO(std::string_view name, std::string_view provider);
  std::optional<auth::User> SSOUser(std::string_view provider, std::string_view subject);

  // ---- restore from the configuration history (restore.cpp) ----
  base::Status RestoreRoles(const std::vector<auth::RoleDef>& roles,
                            const std::optional<std::vector<auth::User>>& accounts,
                            std::string_view author);
  base::Result<std::map<std::string, std::string>> RestoreUsers(const std::vector<auth::User>& accounts);

 private:
  // CreateUser once the password is hashed.
  base::Result<auth::User> createHashed(std::string_view rawName, std::string_view displayName, std::string_view role,
                                        std::string hash, bool mustChange);
  explicit Store(state::Store& st);

  // All below run with mu_ held.
  void report(std::string_view what, const base::Error& err);
  template <typename T>
  base::Status load(std::string_view name, T* into);
  template <typename T>
  base::Status save(std::string_view name, const T& value);
  base::Status saveUsers();
  base::Status saveTokens();
  base::Status saveRoles();
  void refresh();
  // The versions of the accounts documents, taken without mu_ so that
  // concurrent checks do not queue behind each other's file system calls.
  using docVersions = std::array<base::Result<std::string>, 3>;
  docVersions statDocs();
  void refresh(const docVersions& seen);
  // Whether refresh(seen) would reload nothing (every version read, all ours).
  bool current(const docVersions& seen);
  void reloadOne(std::string_view name);
  void reload();
  // seen: the session document's version when the caller took it already.
  std::optional<auth::Session> lookupSession(const std::string& hash,
                                             const base::Result<std::string>* seen = nullptr);
  base::Result<std::vector<auth::Session>> allSessions();
  // "sessions/<hash>.json" to its hash.
  static std::string sessionHash(std::string_view doc);
  // Of these session documents, those this store neither caches nor ended;
  // the removal of each ended one is tried again.
  std::vector<std::string> uncachedSessions(std::span<const std::string> docs);
  // Caches the sessions read in one ReadMany, but for those cached or ended
  // here since they were picked.
  void takeSessions(base::Result<std::vector<state::Named>> read);
  // Removes a session judged dead, only at the version it was judged on;
  // true when it was not, the document having moved on since.
  bool removeDead(const std::string& hash);
  base::Result<std::string> saveSession(const auth::Session& s);
  base::Status removeSession(const std::string& hash);
  void forgetSession(const std::string& hash);
  // Puts a session in the cache and in dying_.
  void cacheSession(const auth::Session& s);
  // The first moment at which the session is not alive by its times.
  base::Time deathOf(const auth::Session& s) const;
  base::Status convertSessions();
  auth::User* find(std::string_view name);
  auth::User* identityOwner(std::string_view provider, std::string_view subject);
  std::string stamp(std::string_view name);
  int activeAdmins() const;
  void dropSessions(const std::string& user);
  void gcSessions(base::Time now);
  base::Status loadRoles();
  std::vector<auth::RoleDef> roleDefs() const;
  std::optional<auth::RoleDef> roleDef(std::string_view name) const;
  auth::Access accessOf(const auth::User& u) const;
  auth::Access unionAccess(const std::vector<std::string>& roles) const;
  // Last sign-in times (kLoginsDoc), folded into the accounts handed out.
  void refreshLogins();
  void recordLogin(const std::string& name, base::Time at);
  auth::User withLogin(const auth::User& u) const;

  std::string dir_;
  std::unique_ptr<state::Store> owned_;
  state::Store* st_;

  std::mutex mu_;
  // Guarded by mu_.
  std::vector<auth::User> users_;
  std::vector<auth::Token> tokens_;
  rolesFile roles_;
  std::unordered_map<std::string, auth::Session> sessions_;
  // The cached sessions by the moment each dies (deathOf): a sign-in's sweep
  // looks at those due only, whatever the number of sessions kept.
  std::set<std::pair<base::Time, std::string>> dying_;
  std::unordered_map<std::string, std::string> versions_;
  // Sessions ended whose documents could not be removed yet.
  std::unordered_set<std::string> ended_;
  // Answers of recent successful checks by the kind of credential and its
  // secret's hash, valid while the documents they came from keep the
  // versions noted here; anything that changes or reloads those documents
  // drops them (forgetChecks). The kind is part of the key: a token's check
  // answered for a session would give the token its owner's whole rights.
  enum class credential { kSession, kToken };
  struct checkedCall {
    std::array<std::string, 4> Versions;  // users, tokens, roles, logins
    std::string SessionVersion;          // sessions only
    base::Time Until;                    // the next last-seen or last-used write is due
    auth::User User;
    auth::Access Access;
    auth::Token Token;  // tokens only
  };
  std::unordered_map<std::string, checkedCall> checked_;
  std::array<std::string, 4> checkVersions();
  static std::string checkKey(credential kind, const std::string& hash);
  const checkedCall* cachedCheck(credential kind, const std::string& hash, base::Time now);
  void rememberCheck(credential kind, const std::string& hash, checkedCall c);
  void forgetChecks() { checked_.clear(); }
  std::map<std::string, base::Time> logins_;

  // Its own lock; taken with or without mu_ held, never before it.
  lockouts lock_{kMaxLockoutKeys};
};

inline base::Result<std::unique_ptr<Store>> OpenStore(state::Store& st) {
  return Store::OpenStore(st);
}
inline base::Result<std::unique_ptr<Store>> Open(const std::string& dataDir) {
  return Store::Open(dataDir);
}

}  // namespace orvanel::auth
