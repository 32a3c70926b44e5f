#include "internal/auth/store.h"

namespace orvanel::auth {

base::Result<auth::User> Store::Authenticate(std::string_view rawName, std::string_view password,
                                             std::string_view source) {
  // Capped first: the name keys the lockout table and the audit line.
  const std::string name = SignInName(rawName);
  std::optional<auth::User> account;
  {
    std::lock_guard lock(mu_);
    refresh();
    if (const auth::User* u = find(name)) account = *u;
  }
  const base::Time now = Now();
  const bool local = account && account->Local();
  const std::string stamp = local ? account->PasswordHash : "";

  // The attempt counts as a failure before its hash is checked, so that
  // attempts in parallel never have more judged than the limit allows.
  if (!lock_.reserve(name, stamp, source, MaxFailures, Lockout, now)) {
    return base::Fail(kErrTooManyFailedLogins);
  }
  // The hash runs without the store's lock; an unknown name costs one full
  // hash too.
  auto matched = local ? verifyPassword(stamp, password) : verifyDummy(password);
  if (!matched) {
    lock_.release(name, source, MaxFailures);  // not judged: the hashing gate was full
    return base::Fail(std::move(matched).error());
  }

  if (local && *matched) {
    std::lock_guard lock(mu_);
    refresh();
    const auth::User* u = find(name);
    if (u == nullptr || !u->Local() || u->PasswordHash != stamp) {
      return base::Fail(kErrInvalidLogin);  // the password changed meanwhile
    }
    if (u->Disabled) {
      lock_.release(name, source, MaxFailures);
      return base::Fail(kErrDisabled);
    }
    lock_.succeed(name, source, now);
    const auth::User found = *u;
    recordLogin(found.Name, now);
    return withLogin(found);
  }
  return base::Fail(kErrInvalidLogin);
}

base::Status Store::CheckLockout(std::string_view rawName, std::string_view source) {
  const std::string name = SignInName(rawName);
  if (lock_.locked(name, stamp(name), source, Now())) return base::Fail(kErrTooManyFailedLogins);
  return base::kOk;
}

void Store::RecordFailure(std::string_view rawName, std::string_view source) {
  const std::string name = SignInName(rawName);
  lock_.fail(name, stamp(name), source, MaxFailures, Lockout, Now());
}

base::Time Store::LockedUntil(std::string_view rawName, std::string_view source) {
  const std::string name = SignInName(rawName);
  return lock_.lockedUntil(name, stamp(name), source, Now());
}

}  // namespace orvanel::auth
