#include <algorithm>

#include "internal/auth/store.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::auth {

base::Result<std::string> Store::CreateSessionSSO(std::string_view user, std::string_view ip,
                                                  std::string_view userAgent,
                                                  const std::optional<SessionSSO>& sso) {
  std::string secret = ORV_TRY(randomSecret(32));
  std::lock_guard lock(mu_);
  refresh();
  const base::Time now = Now();
  auth::Session s;
  s.Hash = hashSecret(secret);
  s.User = std::string(user);
  s.CreatedAt = now;
  s.ExpiresAt = now + SessionTTL;
  s.LastSeen = now;
  s.IP = std::string(ip);
  s.UserAgent = std::string(userAgent);
  s.SSO = sso;
  // The hash of a secret just drawn names no document anyone has written.
  const std::string data = ORV_TRY(state::Marshal(s));
  auto version = ORV_TRY(st_->WriteFresh(sessionDoc(s.Hash), data));
  versions_[sessionDoc(s.Hash)] = std::move(version);
  cacheSession(s);
  gcSessions(now);
  return secret;
}

base::Result<std::string> Store::CreateSession(std::string_view user, std::string_view ip,
                                               std::string_view userAgent) {
  return CreateSessionSSO(user, ip, userAgent, std::nullopt);
}

base::Result<auth::User> Store::Session(std::string_view secret, auth::Access* access) {
  // Hashing and the file system calls run before mu_: a check that finds
  // nothing changed holds the lock only to look at the in-memory lists.
  const std::string hash = hashSecret(secret);
  const docVersions seen = statDocs();
  const base::Result<std::string> sessionVersion = st_->Stat(sessionDoc(hash));
  std::lock_guard lock(mu_);
  refresh(seen);
  const base::Time now = Now();
  // A missing document stats as "": no shortcut on a version that is not there.
  if (sessionVersion && !sessionVersion->empty() && !ended_.contains(hash)) {
    const checkedCall* c = cachedCheck(credential::kSession, hash, now);
    if (c != nullptr && c->SessionVersion == *sessionVersion) {
      if (access != nullptr) *access = c->Access;
      return c->User;
    }
  }
  auto s = lookupSession(hash, &sessionVersion);
  if (!s || !(s->ExpiresAt > now) || now - s->LastSeen > SessionIdle) {
    if (s) (void)removeDead(hash);
    return base::Fail(kErrNotSignedIn);
  }
  const auth::User* u = find(s->User);
  if (u == nullptr || u->Disabled) {
    // The view of the accounts may be a poll behind another engine that has
    // just made or enabled this one: look at the store now, before ending a
    // session that is good everywhere else.
    if (auto listed = st_->ListVersions(kUsersDoc); listed) {
      refresh(statDocs());
      u = find(s->User);
    } else {
      report("reading the accounts again", listed.error());
    }
  }
  if (u != nullptr && !u->Disabled) {
    if (now - s->LastSeen > absl::Minutes(1)) {
      // Written over the version read only: another engine may have ended
      // the session meanwhile, and the write must not bring it back.
      s->LastSeen = now;
      const std::string doc = sessionDoc(hash);
      if (auto v = state::WriteJSON(*st_, doc, *s, versions_[doc]); v) {
        cacheSession(*s);
        versions_[doc] = *std::move(v);
      } else if (base::Is(v.error(), state::kErrDocumentChanged)) {
        // Ended, or another engine wrote its own last-seen time: read again.
        forgetSession(hash);
        s = lookupSession(hash);
        if (!s) return base::Fail(kErrNotSignedIn);
      } else {
        report("saving the session's last-seen time", v.error());
      }
    }
    checkedCall c;
    c.SessionVersion = versions_[sessionDoc(hash)];
    // Until the next last-seen write, which also ends an idle session or
    // one past its lifetime no later than the full check would.
    c.Until = std::min({s->LastSeen + absl::Minutes(1), s->LastSeen + SessionIdle, s->ExpiresAt});
    c.User = withLogin(*u);
    c.Access = accessOf(*u);
    if (access != nullptr) *access = c.Access;
    auth::User out = c.User;
    rememberCheck(credential::kSession, hash, std::move(c));
    return out;
  }
  if (auto st = removeSession(hash); !st) {
    report("removing a session of a gone or disabled account", st.error());
  }
  return base::Fail(kErrNotSignedIn);
}

std::optional<auth::User> Store::SessionAtOnce(std::string_view secret, auth::Access* access) {
  if (!st_->StatsAtOnce()) return std::nullopt;
  const std::string hash = hashSecret(secret);
  const docVersions seen = statDocs();
  const base::Result<std::string> sessionVersion = st_->Stat(sessionDoc(hash));
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // A document changed since (or unreadable): Session reloads it first.
  if (!current(seen)) return std::nullopt;
  // As Session's own shortcut: the same session document, not ended here,
  // within the time the last full check allows.
  if (!sessionVersion || sessionVersion->empty() || ended_.contains(hash)) return std::nullopt;
  const checkedCall* c = cachedCheck(credential::kSession, hash, Now());
  if (c == nullptr || c->SessionVersion != *sessionVersion) return std::nullopt;
  if (access != nullptr) *access = c->Access;
  return c->User;
}

std::optional<auth::Session> Store::EndSession(std::string_view secret, base::Status* removed) {
  std::lock_guard lock(mu_);
  refresh();
  const std::string hash = hashSecret(secret);
  auto s = lookupSession(hash);
  auto st = removeSession(hash);
  if (!st) {
    // Refused from now on in this engine, whatever the store still holds.
    ended_.insert(hash);
    report("removing a session after a logout", st.error());
  }
  if (removed) *removed = std::move(st);
  return s;
}

void Store::DeleteSession(std::string_view secret) { EndSession(secret); }

int Store::EndSSOSessions(std::string_view provider, std::string_view nameID,
                          const std::vector<std::string>& sessionIndexes) {
  std::lock_guard lock(mu_);
  refresh();
  auto all = allSessions();
  if (!all) {
    report("listing sessions for a single logout", all.error());
    return 0;
  }
  int ended = 0;
  for (const auto& s : *all) {
    if (!s.SSO || s.SSO->Provider != provider || s.SSO->NameID != nameID) continue;
    if (!sessionIndexes.empty() &&
        std::find(sessionIndexes.begin(), sessionIndexes.end(), s.SSO->SessionIndex) ==
            sessionIndexes.end()) {
      continue;
    }
    if (auto st = removeSession(s.Hash); !st) {
      report("ending a session for a single logout", st.error());
    }
    ++ended;
  }
  return ended;
}

void Store::dropSessions(const std::string& user) {
  auto all = allSessions();
  if (!all) {
    report("listing sessions to end " + user + "'s", all.error());
  } else {
    for (const auto& s : *all) {
      if (s.User != user) continue;
      if (auto st = removeSession(s.Hash); !st) {
        report("ending " + user + "'s session", st.error());
      }
    }
  }
  std::vector<std::string> cached;
  for (const auto& [hash, s] : sessions_) {
    if (s.User == user) cached.push_back(hash);
  }
  for (const auto& hash : cached) forgetSession(hash);
}

void Store::gcSessions(base::Time now) {
  std::vector<std::string> due;
  for (auto it = dying_.begin(); it != dying_.end() && it->first <= now; ++it) due.push_back(it->second);
  for (const auto& hash : due) {
    // Read again: another engine may have used it since. A removal refused
    // as the document moved on reads and judges the newer one.
    for (int tries = 0; tries < 3; ++tries) {
      auto s = lookupSession(hash);
      if (!s || (s->ExpiresAt > now && !(now - s->LastSeen > SessionIdle))) break;
      if (!removeDead(hash)) break;
    }
  }
}

bool Store::removeDead(const std::string& hash) {
  // Only the version judged dead: one another engine used since, which this
  // store's view may not show yet, stays.
  const std::string doc = sessionDoc(hash);
  const std::string version = versions_[doc];
  forgetSession(hash);
  auto st = st_->Remove(doc, version.empty() ? state::kAnyVersion : std::string_view(version));
  if (st) return false;
  if (base::Is(st.error(), state::kErrDocumentChanged)) return true;
  report("removing an expired session", st.error());
  return false;
}

void Store::SweepSessions() {
  auto names = st_->List("sessions/");
  if (!names) {
    std::lock_guard lock(mu_);
    report("listing sessions to remove the expired", names.error());
    return;
  }
  // The unknown ones are read many at a time outside the lock (one statement
  // per slice on ClickHouse) and taken in under it, so sign-ins and checks go on.
  constexpr size_t kTurn = 1024;
  for (size_t i = 0; i < names->size(); i += kTurn) {
    const auto turn = std::span(*names).subspan(i, std::min(kTurn, names->size() - i));
    std::vector<std::string> unknown;
    {
      std::lock_guard lock(mu_);
      unknown = uncachedSessions(turn);
    }
    if (unknown.empty()) continue;
    auto read = st_->ReadMany(unknown);
    std::lock_guard lock(mu_);
    takeSessions(std::move(read));
  }
  std::lock_guard lock(mu_);
  gcSessions(Now());
}

}  // namespace orvanel::auth
