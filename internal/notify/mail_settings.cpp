/*
 * Checks, stores and hands out the SMTP settings, keeping a clear copy in memory and a document in
 * the state store whose password is sealed when a key is present. Reads and changes take mu_, let
 * refresh pick up a newer document, then copy set_ or replace it through apply, which saves and
 * rolls back on failure. refresh, apply and save expect mu_ to be held already. Sending works on a
 * copy of the settings, so mu_ is not held during the SMTP exchange.
 */
#include "internal/notify/mail_settings.h"

#include <absl/time/clock.h>
#include <fmt/ranges.h>

#include "internal/base/unicode.h"
#include "internal/egress/urls/urls.h"
#include "internal/logx/logx.h"
#include "internal/mailaddr/mailaddr.h"
#include "internal/notify/message.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::notify {

namespace {

constexpr absl::Duration kRecheck = absl::Seconds(2);

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

const std::vector<std::string>& Securities() {
  static const std::vector<std::string> kinds = {"starttls", "tls", "none"};
  return kinds;
}

// Edits s in place, so callers must go on with the same object they passed in. The order matters:
// the port default depends on the security, which has to be lowercased and defaulted first.
base::Status Validate(MailSettings& s) {
  s.Host = Trimmed(s.Host);
  s.Username = Trimmed(s.Username);
  s.From = Trimmed(s.From);
  s.Security = base::ToLower(base::TrimSpace(s.Security));
  if (s.Host.empty()) {
    // Without a host, leftover sender or login fields are refused rather than dropped. A port or
    // security alone is cleared: port 25 with "tls" becomes 0 and empty, and the call succeeds.
    if (!s.From.empty() || !s.Username.empty() || !s.Password.empty()) return base::Fail("the SMTP host is required");
    s.Port = 0;
    s.Security.clear();
    return base::kOk;
  }
  // An IPv6 literal, bracketed as in a URL or bare, is kept bare: the client
  // brackets it before the port.
  std::string_view bare = s.Host;
  // The size test leaves "[]" as it is, so the character check below refuses it.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (auto ip = egress::ParseIP(bare); ip && !ip->v4) {
    s.Host = std::string(bare);
  } else if (s.Host.find_first_of(" /:[]") != std::string::npos) {
    return base::Fail("the SMTP host is a host name or address, without a port or a scheme");
  }
  if (s.Security.empty()) s.Security = "starttls";
  const auto& kinds = Securities();
  if (std::find(kinds.begin(), kinds.end(), s.Security) == kinds.end()) {
    return base::Failf("security must be {}", fmt::join(kinds, ", "));
  }
  // Only 0 asks for the default: 465 for tls, 25 for none, 587 for starttls. A port of -1 is kept
  // and fails the range check.
  if (s.Port == 0) s.Port = s.Security == "tls" ? 465 : s.Security == "none" ? 25 : 587;
  if (s.Port < 1 || s.Port > 65535) return base::Fail("the port must be 1 to 65535");
  if (s.From.empty()) return base::Fail("the sender address (from) is required");
  if (auto a = mailaddr::Parse(s.From); !a) return base::Failf("from: {}", a.error().message());
  if (!s.Password.empty() && s.Username.empty()) return base::Fail("a password needs a username");
  return base::kOk;
}

MailStore::MailStore(std::shared_ptr<state::Store> st, secrets::Key key, std::shared_ptr<logx::Logger> log)
    : Now([] { return absl::Now(); }), st_(std::move(st)), key_(std::move(key)), log_(std::move(log)) {}

// Fills *out only once both the read and the opening of the password have succeeded, so a failed
// reload leaves the caller's settings untouched. The returned version belongs with those settings
// and must be stored beside them.
base::Result<std::string> MailStore::load(MailSettings* out) {
  MailSettings s;
  auto version = state::ReadJSON(*st_, kMailDoc, &s);
  if (!version) return base::Wrap(std::move(version).error(), kMailDoc);
  if (!s.Password.empty()) {
    auto plain = key_.Open(kMailPasswordLabel, s.Password);
    if (!plain) return base::Wrapf(std::move(plain).error(), "{}: the password", kMailDoc);
    s.Password = std::move(*plain);
  }
  *out = std::move(s);
  return version;
}

base::Result<std::shared_ptr<MailStore>> OpenMailStore(std::shared_ptr<state::Store> st, secrets::Key key,
                                                       std::shared_ptr<logx::Logger> log) {
  auto m = std::make_shared<MailStore>(std::move(st), std::move(key), std::move(log));
  // The raw document is examined first because load hands back an opened password, which no longer
  // shows whether it was stored clear. A failed read or parse here just leaves the flag false;
  // load decides whether opening fails.
  auto raw = m->st_->Read(kMailDoc);
  bool clear_password = false;
  if (raw) {
    MailSettings peek;
    if (!raw->data.empty() && json::Unmarshal(raw->data, &peek)) {
      clear_password = !peek.Password.empty() && !secrets::IsSealed(peek.Password);
    }
  }
  std::lock_guard lock(m->mu_);
  auto version = m->load(&m->set_);
  if (!version) return base::Fail(std::move(version).error());
  m->version_ = *version;
  m->checked_ = m->Now();
  if (clear_password && m->key_.present()) {
    if (auto st = m->save(); !st) {
      return base::Wrapf(std::move(st).error(), "{}: encrypting the stored password", kMailDoc);
    }
  }
  return m;
}

base::Status MailStore::save() {
  // Seals a copy, since set_ must keep the clear password that settings() gives to the sender.
  MailSettings copy = set_;
  if (!copy.Password.empty() && key_.present()) {
    auto sealed = key_.Seal(kMailPasswordLabel, copy.Password);
    if (!sealed) return base::Fail(std::move(sealed).error());
    copy.Password = std::move(*sealed);
  }
  auto v = state::WriteJSON(*st_, kMailDoc, copy, state::kAnyVersion);
  if (!v) return base::Fail(std::move(v).error());
  version_ = *v;
  return base::kOk;
}

void MailStore::refresh() {
  base::Time now = Now();
  // The second condition covers a clock that was set back: with checked_ at 100 s and now at 40 s
  // the difference is -60 s, which alone would suppress every look until the clock caught up.
  if (now - checked_ < kRecheck && now >= checked_) return;
  // Stamped before the look, so a failing Stat or load also waits two seconds before it is
  // repeated.
  checked_ = now;
  auto v = st_->Stat(kMailDoc);
  if (!v || *v == version_) return;
  MailSettings fresh;
  auto read = load(&fresh);
  if (!read) {
    // Keep mailing through what we had; the next look tries again.
    if (log_) log_->Warn("notify: reloading the mail settings failed", {{"error", read.error()}});
    // version_ stays at the old value, so the next Stat still finds a difference and load runs
    // again.
    return;
  }
  set_ = std::move(fresh);
  version_ = *read;
}

MailSettings MailStore::settings() {
  std::lock_guard lock(mu_);
  refresh();
  return set_;
}

MailView MailStore::View() {
  // settings() locks mu_ itself and the mutex is not recursive, so this method must not hold it.
  MailSettings s = settings();
  return MailView{.Host = s.Host,
                  .Port = s.Port,
                  .Security = s.Security,
                  .Username = s.Username,
                  .From = s.From,
                  .PasswordSet = !s.Password.empty(),
                  .Configured = notify::Configured(s),
                  .UpdatedAt = s.UpdatedAt,
                  .UpdatedBy = s.UpdatedBy};
}

bool MailStore::Configured() { return notify::Configured(settings()); }

base::Status MailStore::apply(std::string_view user, MailSettings s) {
  // Cut to whole milliseconds, the precision written to the document, so that memory and a later
  // reload agree.
  s.UpdatedAt = absl::FromUnixMillis(absl::ToUnixMillis(Now()));
  s.UpdatedBy = std::string(user);
  MailSettings old = std::move(set_);
  std::string old_version = version_;
  // save writes from set_, so the new settings go in first and the old ones are put back if the
  // write fails.
  set_ = std::move(s);
  if (auto st = save(); !st) {
    set_ = std::move(old);
    version_ = std::move(old_version);
    return st;
  }
  checked_ = Now();
  return base::kOk;
}

base::Status MailStore::Set(std::string_view user, MailSettings s) {
  ORV_CHECK(Validate(s));
  std::lock_guard lock(mu_);
  refresh();
  // The test for a non-empty username stops two empty ones from counting as a match. Validate has
  // already trimmed s.Username, so " u" still matches "u".
  if (s.Password.empty() && !s.Username.empty() && s.Username == set_.Username) s.Password = set_.Password;
  return apply(user, std::move(s));
}

base::Result<bool> MailStore::Restore(std::string_view user, MailSettings s) {
  ORV_CHECK(Validate(s));
  std::lock_guard lock(mu_);
  refresh();
  bool again = false;
  if (!s.Host.empty() && !s.Username.empty()) {
    if (s.Host == set_.Host && s.Username == set_.Username && !set_.Password.empty()) {
      s.Password = set_.Password;
    } else {
      // Also reached when host and username match but no password is stored, as there is nothing
      // to fill in.
      again = true;
    }
  }
  ORV_CHECK(apply(user, std::move(s)));
  return again;
}

base::Status MailStore::Send(const base::Context& ctx, const std::vector<std::string>& to, std::string_view subject,
                             std::string_view body, const std::vector<Attachment>& attachments) {
  return SendCc(ctx, to, {}, subject, body, attachments);
}

base::Status MailStore::SendCc(const base::Context& ctx, const std::vector<std::string>& to,
                               const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                               const std::vector<Attachment>& attachments) {
  MailSettings s = settings();
  return sendMessage(ctx, to, cc, s, subject, body, attachments, Now(), log_.get());
}

}  // namespace orvanel::notify
