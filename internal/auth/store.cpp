/*
 * Keeps accounts, tokens and roles in memory as copies of versioned documents in a state::Store,
 * next to one document per session and one for last sign-in times. refresh compares the backend's
 * versions with versions_ and reloads what differs; save writes against the recorded version, so
 * another process's write is noticed instead of overwritten, and reloads on such a conflict.
 * Sessions are cached in sessions_ and ordered by their end in dying_, while ended_ holds those
 * whose document may still need removing. Answers of recent checks count only for the document
 * versions they were stored under. The helpers work on shared state and expect mu_ to be held,
 * except stamp, which takes it itself.
 */
#include "internal/auth/store.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/state/files.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::auth {

std::string sessionDoc(std::string_view hash) {
  return "sessions/" + std::string(hash) + ".json";
}

// Trims before measuring, so surrounding spaces do not use up the limit. If the limit falls on the
// second byte of a two-byte character, the cut moves back one byte and the whole character is
// dropped.
std::string SignInName(std::string_view name) {
  std::string_view trimmed = base::TrimSpace(name);
  if (trimmed.size() <= kMaxSignInNameBytes) return base::ToLower(trimmed);
  // Cut at a rune boundary; the marker makes the result longer than any
  // account name, so it never names one.
  size_t cut = kMaxSignInNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(trimmed[cut]) & 0xC0) == 0x80) --cut;
  return base::ToLower(trimmed.substr(0, cut)) + "...";
}

Store::Store(state::Store& st) : st_(&st) {}
Store::~Store() = default;

base::Result<std::unique_ptr<Store>> Store::OpenStore(state::Store& st) {
  // Declared before the lock, so an early return releases mu_ before the store that contains it is
  // destroyed.
  std::unique_ptr<Store> s(new Store(st));
  std::lock_guard lock(s->mu_);
  ORV_CHECK(s->load(kUsersDoc, &s->users_));
  ORV_CHECK(s->load(kTokensDoc, &s->tokens_));
  ORV_CHECK(s->loadRoles());
  ORV_CHECK(s->convertSessions());
  return s;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dataDir) {
  auto files = ORV_TRY(state::OpenFiles(dataDir));
  state::Store& st = *files;
  auto s = ORV_TRY(OpenStore(st));
  // OpenStore kept a pointer to the backend; handing over ownership here keeps that object alive
  // as long as the store.
  s->owned_ = std::move(files);
  s->dir_ = dataDir;
  return s;
}

void Store::report(std::string_view what, const base::Error& err) {
  if (OnError) OnError(err.Wrapped(what));
}

template <typename T>
base::Status Store::load(std::string_view name, T* into) {
  auto version = ORV_TRY(state::ReadJSON(*st_, name, into));
  // Recorded only after a successful read, so after a failure the old version stays and the next
  // refresh tries again.
  versions_[std::string(name)] = std::move(version);
  return base::kOk;
}

template <typename T>
base::Status Store::save(std::string_view name, const T& value) {
  // Dropped before the write and whatever its result, so no remembered answer outlives an
  // attempted change.
  forgetChecks();
  const std::string key(name);
  base::Result<std::string> written = [&] {
    // A list that holds nothing is written as null.
    if constexpr (requires { value.empty(); }) {
      if (value.empty()) return st_->Write(name, "null\n", versions_[key]);
    }
    return state::WriteJSON(*st_, name, value, versions_[key]);
  }();
  if (written) {
    versions_[key] = *std::move(written);
    return base::kOk;
  }
  // Another writer got in first. The reload can replace users_, tokens_ and roles_, so callers
  // must look accounts up again by name and must not roll back their edit. The error carries both
  // kinds, so a test for either one matches.
  if (base::Is(written.error(), state::kErrDocumentChanged)) {
    reload();
    base::Error err(kErrChanged, key + ": " + std::string(kErrChanged.message));
    err.Add(state::kErrDocumentChanged);
    return base::Fail(std::move(err));
  }
  return base::Fail(written.error());
}

// loadRoles lives with the roles.
template base::Status Store::load<rolesFile>(std::string_view, rolesFile*);

// withLogin answers with a Public() copy, so only its LastLogin is taken back into the account.
base::Status Store::saveUsers() {
  // users.json carries the last sign-in times too, brought up to date
  // whenever the accounts are written anyway.
  for (auto& u : users_) u.LastLogin = withLogin(u).LastLogin;
  return save(kUsersDoc, users_);
}
base::Status Store::saveTokens() { return save(kTokensDoc, tokens_); }
base::Status Store::saveRoles() { return save(kRolesDoc, roles_); }

namespace {
// statDocs, refresh and current pair versions with names by position, so the order here and there
// must agree.
constexpr std::array<std::string_view, 3> kAccountDocs = {kUsersDoc, kTokensDoc, kRolesDoc};
}  // namespace

Store::docVersions Store::statDocs() {
  return {st_->Stat(kAccountDocs[0]), st_->Stat(kAccountDocs[1]), st_->Stat(kAccountDocs[2])};
}

void Store::refresh() { refresh(statDocs()); }

void Store::refresh(const docVersions& seen) {
  // A version taken before mu_ that differs from ours (another process wrote,
  // or this one did meanwhile) only costs a reload of the current document.
  for (size_t i = 0; i < kAccountDocs.size(); ++i) {
    std::string_view name = kAccountDocs[i];
    const auto& version = seen[i];
    if (!version) {
      // A failed check keeps the copy in memory, so a backend outage is reported but does not
      // empty the store.
      report(fmt::format("checking {}", name), version.error());
      continue;
    }
    if (*version != versions_[std::string(name)]) reloadOne(name);
  }
}

// Unlike refresh, a failed check counts as not current here, and nothing is loaded or added to
// versions_.
bool Store::current(const docVersions& seen) {
  for (size_t i = 0; i < kAccountDocs.size(); ++i) {
    // As refresh reads it: a version never recorded is "".
    auto ours = versions_.find(std::string(kAccountDocs[i]));
    if (!seen[i] || *seen[i] != (ours == versions_.end() ? std::string() : ours->second)) return false;
  }
  return true;
}

void Store::reloadOne(std::string_view name) {
  forgetChecks();
  base::Status st;
  if (name == kUsersDoc) {
    // Read into a separate list, so a document that fails halfway cannot damage the accounts in
    // use.
    std::vector<auth::User> fresh;
    st = load(name, &fresh);
    if (st) users_ = std::move(fresh);
  } else if (name == kTokensDoc) {
    std::vector<auth::Token> fresh;
    st = load(name, &fresh);
    if (st) tokens_ = std::move(fresh);
  } else if (name == kRolesDoc) {
    // loadRoles takes no target and works on roles_ itself, so the old value is saved first and
    // put back on failure.
    rolesFile previous = roles_;
    st = loadRoles();
    if (!st) roles_ = std::move(previous);
  } else {
    return;
  }
  if (!st) report(fmt::format("reloading {}", name), st.error());
}

void Store::reload() {
  reloadOne(kUsersDoc);
  reloadOne(kTokensDoc);
  reloadOne(kRolesDoc);
}

// The pointer goes into users_ and dies when the list is reloaded, grows or shrinks.
auth::User* Store::find(std::string_view name) {
  std::string n = NormName(name);
  for (auto& u : users_) {
    if (u.Name == n) return &u;
  }
  return nullptr;
}

// Takes mu_ itself, so call it without the lock. Unknown and non-local accounts give "", the same
// value Authenticate passes to the lockout table for them.
std::string Store::stamp(std::string_view name) {
  std::lock_guard lock(mu_);
  const auth::User* u = find(name);
  if (u == nullptr || !u->Local()) return "";
  return u->PasswordHash;
}

int Store::activeAdmins() const {
  return static_cast<int>(std::count_if(users_.begin(), users_.end(), [](const auth::User& u) {
    return u.Local() && !u.Disabled && u.Role == "admin";
  }));
}

// ---- session documents ----

std::optional<auth::Session> Store::lookupSession(const std::string& hash,
                                                 const base::Result<std::string>* seen) {
  const std::string doc = sessionDoc(hash);
  if (ended_.contains(hash)) {
    // The hash leaves ended_ once its document is gone, either removed now or found absent, which
    // shows as an empty version. A failed Stat becomes "x", so it does not pass for absent and the
    // removal is tried again later.
    if (st_->Remove(doc) || st_->Stat(doc).value_or("x").empty()) ended_.erase(hash);
    return std::nullopt;
  }
  auto cached = sessions_.find(hash);
  if (cached != sessions_.end()) {
    // A caller that has already fetched the version passes it in and saves a Stat; it is used for
    // cached sessions only.
    auto version = seen != nullptr ? *seen : st_->Stat(doc);
    if (!version) {
      report("checking " + doc, version.error());
      // When the backend cannot be asked, a known session goes on working from the cache.
      return cached->second;
    }
    // The document is gone, so the session was ended elsewhere.
    if (version->empty()) {
      forgetSession(hash);
      return std::nullopt;
    }
    if (*version == versions_[doc]) return cached->second;
  }
  auth::Session fresh;
  auto version = state::ReadJSON(*st_, doc, &fresh);
  if (!version) {
    report("reading " + doc, version.error());
    if (cached != sessions_.end()) return cached->second;
    return std::nullopt;
  }
  // The hash inside the document must match the one in its name; otherwise the session is treated
  // as absent.
  if (!version->empty() && fresh.Hash == hash) {
    cacheSession(fresh);
    versions_[doc] = *std::move(version);
    return fresh;
  }
  forgetSession(hash);
  return std::nullopt;
}

void Store::forgetSession(const std::string& hash) {
  // Session documents are not among the versions in checkVersions, so a remembered answer for this
  // session has to be erased by hand.
  checked_.erase(checkKey(credential::kSession, hash));
  if (auto it = sessions_.find(hash); it != sessions_.end()) {
    // Must come before the erase from sessions_, because the key in dying_ is computed from the
    // cached record.
    dying_.erase({deathOf(it->second), hash});
    sessions_.erase(it);
  }
  versions_.erase(sessionDoc(hash));
}

base::Time Store::deathOf(const auth::Session& s) const {
  // Idle is "more than SessionIdle since the last use": dead from the next tick on.
  return std::min(s.ExpiresAt, s.LastSeen + SessionIdle + absl::Nanoseconds(1));
}

// Stores the session but not its version: callers set versions_ themselves, or the next
// lookupSession reads the document again.
void Store::cacheSession(const auth::Session& s) {
  auto [it, added] = sessions_.try_emplace(s.Hash, s);
  if (!added) {
    // A new LastSeen moves the death time, so the old entry is removed while the old record can
    // still tell its key.
    dying_.erase({deathOf(it->second), s.Hash});
    it->second = s;
  }
  dying_.insert({deathOf(s), s.Hash});
}

// Undoes sessionDoc: "sessions/ab12.json" gives "ab12". The name must start with "sessions/", as
// the prefix is cut off unchecked.
std::string Store::sessionHash(std::string_view doc) {
  doc.remove_prefix(std::string_view("sessions/").size());
  if (doc.ends_with(".json")) doc.remove_suffix(5);
  return std::string(doc);
}

std::vector<std::string> Store::uncachedSessions(std::span<const std::string> docs) {
  std::vector<std::string> out;
  for (const std::string& doc : docs) {
    const std::string hash = sessionHash(doc);
    if (ended_.contains(hash)) {
      (void)lookupSession(hash);  // tries its removal again
    } else if (!sessions_.contains(hash)) {
      out.push_back(doc);
    }
  }
  return out;
}

void Store::takeSessions(base::Result<std::vector<state::Named>> read) {
  if (!read) {
    report("reading sessions", read.error());
    return;
  }
  for (state::Named& d : *read) {
    const std::string hash = sessionHash(d.name);
    // Learnt or ended here since it was picked: what this store did is newer.
    if (sessions_.contains(hash) || ended_.contains(hash) || d.doc.data.empty()) continue;
    auth::Session s;
    if (auto st = state::detail::DecodeDocument(d.name, d.doc.data, &s); !st) {
      report("reading " + d.name, st.error());
      // One unreadable document is reported and skipped; the rest are still taken.
      continue;
    }
    if (s.Hash != hash) continue;
    cacheSession(s);
    versions_[d.name] = std::move(d.doc.version);
  }
}

base::Result<std::vector<auth::Session>> Store::allSessions() {
  auto names = ORV_TRY(st_->List("sessions/"));
  // Reads the unknown sessions in one batch, so the loop below finds them cached and mainly has to
  // check versions.
  takeSessions(st_->ReadMany(uncachedSessions(names)));
  std::vector<auth::Session> out;
  for (const std::string& name : names) {
    if (auto s = lookupSession(sessionHash(name))) out.push_back(*std::move(s));
  }
  return out;
}

base::Result<std::string> Store::saveSession(const auth::Session& s) {
  // Written whatever version is stored, so the last writer wins. The caller takes the returned
  // version into versions_.
  return state::WriteJSON(*st_, sessionDoc(s.Hash), s, state::kAnyVersion);
}

// The cache is cleared even if the removal fails. The document then still exists, and
// lookupSession would load it again unless the hash is in ended_.
base::Status Store::removeSession(const std::string& hash) {
  forgetSession(hash);
  return st_->Remove(sessionDoc(hash));
}

base::Status Store::convertSessions() {
  std::vector<auth::Session> list;
  auto version = ORV_TRY(state::ReadJSON(*st_, kLegacySessionsDoc, &list));
  if (version.empty()) return base::kOk;
  base::Time now = Now();
  for (const auto& s : list) {
    // A session expiring exactly now counts as expired and is not carried over.
    if (!(s.ExpiresAt > now) || s.Hash.empty()) continue;
    auto written = saveSession(s);
    if (!written) {
      // Stops before the old list is removed, so the next open converts it again; sessions already
      // written are simply written once more.
      return base::Wrapf(written.error(), "converting {}", kLegacySessionsDoc);
    }
    cacheSession(s);
    versions_[sessionDoc(s.Hash)] = *std::move(written);
  }
  return st_->Remove(kLegacySessionsDoc);
}

// ---- answers of recent checks ----

std::array<std::string, 4> Store::checkVersions() {
  // These are the recorded versions, not fresh ones from the backend, so a change made elsewhere
  // counts only after it has been loaded.
  return {versions_[std::string(kUsersDoc)], versions_[std::string(kTokensDoc)],
          versions_[std::string(kRolesDoc)], versions_[std::string(kLoginsDoc)]};
}

std::string Store::checkKey(credential kind, const std::string& hash) {
  // The prefix keeps a session and a token with equal hashes apart.
  return (kind == credential::kSession ? "s:" : "t:") + hash;
}

// The pointer is into checked_ and must not be kept past the next change to that table. An entry
// is already stale at the moment Until is reached.
const Store::checkedCall* Store::cachedCheck(credential kind, const std::string& hash, base::Time now) {
  auto it = checked_.find(checkKey(kind, hash));
  if (it == checked_.end()) return nullptr;
  if (!(now < it->second.Until) || it->second.Versions != checkVersions()) {
    checked_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void Store::rememberCheck(credential kind, const std::string& hash, checkedCall c) {
  // Only checks that succeeded land here, so the table holds live
  // credentials; the bound is for a flood of them all the same.
  if (checked_.size() >= 10000) checked_.clear();
  // Overwrites whatever versions the caller set, so the answer must come from the documents as
  // they are loaded at this point.
  c.Versions = checkVersions();
  checked_[checkKey(kind, hash)] = std::move(c);
}

// ---- last sign-in times ----

void Store::refreshLogins() {
  const std::string doc(kLoginsDoc);
  auto version = st_->Stat(doc);
  if (!version) {
    report("checking " + doc, version.error());
    return;
  }
  // The usual case: nobody has signed in elsewhere, and the check costs one Stat.
  if (*version == versions_[doc]) return;
  std::map<std::string, base::Time> fresh;
  auto read = state::ReadJSON(*st_, doc, &fresh);
  if (!read) {
    report("reading " + doc, read.error());
    return;
  }
  forgetChecks();
  logins_ = std::move(fresh);
  versions_[doc] = *std::move(read);
}

void Store::recordLogin(const std::string& name, base::Time at) {
  // Only other sign-ins write this document, so a lost race is simply tried
  // again on the fresh copy.
  const std::string doc(kLoginsDoc);
  base::Status last;
  // Each pass starts from the current document, so a sign-in saved by another process is merged,
  // not lost. Only a version conflict is tried again, five attempts in all; other errors end the
  // loop at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    refreshLogins();
    std::map<std::string, base::Time> next;
    for (const auto& [n, t] : logins_) {
      if (find(n) != nullptr) next.emplace(n, t);  // forget gone accounts
    }
    // Set after the filter, so this name is written even if find does not know it.
    next[name] = at;
    auto written = state::WriteJSON(*st_, doc, next, versions_[doc]);
    if (written) {
      forgetChecks();
      logins_ = std::move(next);
      versions_[doc] = *std::move(written);
      return;
    }
    last = base::Fail(written.error());
    if (!base::Is(written.error(), state::kErrDocumentChanged)) break;
  }
  // Reported, not returned: a sign-in goes through even when its time cannot be saved.
  report("saving the last login time", last.error());
}

// A recorded time of 10:00 is ignored for an account created at 11:00, while one equal to
// CreatedAt counts. A time no later than the account's own LastLogin changes nothing.
auth::User Store::withLogin(const auth::User& u) const {
  auth::User p = u.Public();
  auto it = logins_.find(u.Name);
  // A time from before the account was made belongs to a deleted namesake.
  if (it != logins_.end() && it->second > p.LastLogin && !(it->second < p.CreatedAt)) {
    p.LastLogin = it->second;
  }
  return p;
}

}  // namespace orvanel::auth
