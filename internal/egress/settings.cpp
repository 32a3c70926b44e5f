#include "internal/egress/settings.h"

#include <absl/strings/ascii.h>
#include <absl/time/clock.h>

#include <set>

#include "internal/base/unicode.h"
#include "internal/egress/route.h"
#include "internal/state/json_helpers.h"
#include "internal/state/store.h"

namespace orvanel::egress {
namespace {

absl::Time Millis(absl::Time t) { return absl::FromUnixMillis(absl::ToUnixMillis(t)); }

std::string CleanNote(std::string_view note) {
  std::string out;
  for (size_t i = 0; i < note.size();) {
    size_t w = 0;
    char32_t r = base::DecodeRune(note.substr(i), &w);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0)) {
      out.push_back(' ');
    } else {
      out.append(note.substr(i, w));
    }
    i += w;
  }
  if (out.size() > 200) {
    out.resize(200);
    // Drop a character the cut broke.
    size_t start = out.size();
    while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<unsigned char>(out[start - 1]) >= 0x80) {
      --start;
      if (!base::ValidUTF8(std::string_view(out).substr(start))) out.resize(start);
    }
  }
  return out;
}

}  // namespace

Settings DefaultSettings() {
  Settings s;
  s.Proxy.Mode = "environment";
  return s;
}

base::Result<egress::URL> ParseProxyURL(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.find("://") == std::string::npos) t = "http://" + t;
  auto u = ParseURL(t);
  if (!u) return base::Fail("the proxy URL does not parse");
  if (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5") {
    return base::Failf("the proxy URL's scheme is {}: http, https or socks5", base::Quote(u->scheme));
  }
  if (u->has_user) return base::Fail("the proxy URL holds credentials: put the user name and password in their own fields");
  if (u->host.empty()) return base::Fail("the proxy URL names no host");
  if ((!u->path.empty() && u->path != "/") || !u->query.empty() || !u->fragment.empty()) {
    return base::Fail("the proxy URL is a scheme, a host and a port, nothing more");
  }
  u->path.clear();
  u->host = AsciiLower(u->host);
  return u;
}

base::Status Settings::Validate(absl::Time now) {
  ORV_CHECK(Allow.Validate());
  ORV_CHECK(Policy.Validate());
  Proxy.Mode = AsciiLower(base::TrimSpace(Proxy.Mode));
  if (Proxy.Mode.empty()) Proxy.Mode = "environment";
  if (Proxy.Mode != "environment" && Proxy.Mode != "manual" && Proxy.Mode != "off") {
    return base::Failf("the mode is {}", "environment, manual, off");
  }
  Proxy.URL = std::string(base::TrimSpace(Proxy.URL));
  Proxy.Username = std::string(base::TrimSpace(Proxy.Username));
  if (!Proxy.URL.empty()) {
    auto u = ORV_TRY(ParseProxyURL(Proxy.URL));
    Proxy.URL = u.String();
  }
  if (Proxy.Mode == "manual" && Proxy.URL.empty()) return base::Fail("the manual mode needs the proxy's URL");
  if (!Proxy.Password.empty() && Proxy.Username.empty()) return base::Fail("a proxy password needs a user name");
  if (Proxy.Username.find_first_of(":\r\n") != std::string::npos) {
    return base::Fail("the proxy user name holds a colon or a line break");
  }
  auto np = ORV_TRY(parseNoProxy(Proxy.NoProxy, true));
  Proxy.NoProxy = std::move(np.texts);
  if (base::TrimSpace(CABundle).empty()) {
    CABundle.clear();
  } else {
    auto certs = ORV_TRY(ParseBundle(CABundle, now));
    CABundle = EncodeBundle(certs);
  }
  return base::kOk;
}

Store::Store(state::Store& docs, secrets::Key key) : Now([] { return absl::Now(); }), docs_(docs), key_(std::move(key)) {}

base::Result<Store::Read> Store::read() {
  auto version = ORV_TRY(docs_.Stat(kSettingsDoc));
  if (version.empty()) return Read{};
  auto doc = docs_.Read(kSettingsDoc);
  if (!doc) {
    auto again = docs_.Stat(kSettingsDoc);
    if (again && again->empty()) return Read{};
    return base::Fail(std::move(doc).error());
  }
  Read out;
  if (!doc->data.empty()) {
    if (auto st = json::Unmarshal(doc->data, &out.settings); !st) {
      return base::Wrap(std::move(st).error(), "not valid JSON");
    }
  }
  out.version = std::move(doc->version);
  return out;
}

Loaded Store::Load() {
  auto r = read();
  if (!r) return Loaded{DefaultSettings(), "", std::move(r).error().Wrapped(kSettingsDoc)};
  Loaded out{std::move(r->settings), std::move(r->version), std::nullopt};
  if (out.settings.Proxy.Mode.empty()) out.settings.Proxy.Mode = "environment";
  std::string& pw = out.settings.Proxy.Password;
  if (pw.starts_with(secrets::kSealedPrefix)) {
    auto plain = key_.Open(kLabelProxyPassword, pw);
    if (!plain) {
      pw.clear();
      base::Error e(kErrPasswordUndecryptable,
                    fmt::format("{}: {}", kErrPasswordUndecryptable.message, plain.error().message()));
      out.err = std::move(e);
    } else {
      pw = std::move(*plain);
    }
  }
  return out;
}

std::string Store::Version() {
  auto v = docs_.Stat(kSettingsDoc);
  return v ? *v : "";
}

base::Result<std::string> Store::write(std::string_view expected, const Settings& s) {
  Settings doc = s;
  if (!doc.Proxy.Password.empty()) {
    if (!key_.present()) {
      return base::Fail(base::Error(secrets::kErrNoMasterKey).Wrapped("the proxy password cannot be stored"));
    }
    doc.Proxy.Password = ORV_TRY(key_.Seal(kLabelProxyPassword, doc.Proxy.Password));
  }
  return state::WriteJSON(docs_, kSettingsDoc, doc, expected);
}

base::Result<Store::Saved> Store::Set(std::string_view actor, const Settings& given,
                                      const std::optional<std::string>& password,
                                      const std::optional<egress::Allow>& allow,
                                      const std::optional<egress::Policy>& policy, std::string_view expected) {
  std::lock_guard lock(mu_);
  absl::Time now = Now();
  Loaded cur = Load();
  bool undecryptable = cur.err && cur.err->Is(kErrPasswordUndecryptable);
  Settings next;
  next.Proxy = given.Proxy;
  next.CABundle = given.CABundle;
  if (password) {
    next.Proxy.Password = *password;
  } else if (undecryptable) {
    return base::Fail(cur.err->WithMessage(cur.err->message() + "; give the password again"));
  } else if (!base::TrimSpace(given.Proxy.Username).empty() &&
             EqualFoldASCII(base::TrimSpace(given.Proxy.Username), cur.settings.Proxy.Username)) {
    next.Proxy.Password = cur.settings.Proxy.Password;
  } else {
    next.Proxy.Password.clear();
  }
  if (!allow && cur.err && !undecryptable) return base::Fail(*cur.err);
  next.Allow = allow ? ResolveAllow(cur.settings.Allow, *allow) : cur.settings.Allow;
  if (policy) {
    next.Policy = *policy;
    next.Policy.Kept = keptOf(cur.settings.Policy.Kept, policy->Kept);
  } else {
    next.Policy = cur.settings.Policy;
  }
  ORV_CHECK(next.Validate(now));
  next.Updated = Millis(now);
  next.UpdatedBy = std::string(actor);
  auto version = ORV_TRY(write(expected, next));
  return Saved{std::move(next), std::move(version)};
}

base::Result<bool> Store::Restore(std::string_view actor, const Settings& given) {
  std::lock_guard lock(mu_);
  absl::Time now = Now();
  Loaded cur = Load();
  Settings next = given;
  next.Proxy.Password.clear();
  bool again = false;
  if (!next.Proxy.Username.empty()) {
    bool keep = !cur.err && !cur.settings.Proxy.Password.empty() &&
                next.Proxy.Username == cur.settings.Proxy.Username && next.Proxy.URL == cur.settings.Proxy.URL;
    if (keep) {
      next.Proxy.Password = cur.settings.Proxy.Password;
    } else {
      again = true;
    }
  }
  std::string bundle = std::move(next.CABundle);
  next.CABundle.clear();
  if (auto st = next.Validate(now); !st) return base::Fail(std::move(st).error());
  next.CABundle = std::move(bundle);
  next.Updated = Millis(now);
  next.UpdatedBy = std::string(actor);
  ORV_CHECK(write(state::kAnyVersion, next));
  return again;
}

namespace {
struct MigrationsDoc {
  std::vector<std::string> migrations;
};
ORV_JSON(MigrationsDoc, F("migrations", &MigrationsDoc::migrations))
}  // namespace

base::Result<Store::Migrations> Store::migrations() {
  Migrations out;
  out.version = ORV_TRY(docs_.Stat(kMigrationsDoc));
  if (out.version.empty()) return out;
  auto doc = ORV_TRY(docs_.Read(kMigrationsDoc));
  if (!doc.data.empty()) {
    MigrationsDoc m;
    if (auto st = json::Unmarshal(doc.data, &m); !st) {
      return base::Wrapf(std::move(st).error(), "{}: not valid JSON", kMigrationsDoc);
    }
    out.names = std::move(m.migrations);
  }
  out.version = std::move(doc.version);
  return out;
}

base::Result<bool> Store::Migrated(std::string_view name) {
  auto m = ORV_TRY(migrations());
  return std::find(m.names.begin(), m.names.end(), name) != m.names.end();
}

base::Result<Store::Migration> Store::Migrate(std::string_view name, const std::vector<AllowEntry>& entries,
                                              std::string_view actor) {
  std::lock_guard lock(mu_);
  auto m = ORV_TRY(migrations());
  if (std::find(m.names.begin(), m.names.end(), name) != m.names.end()) return Migration{};
  Migration out;
  if (!entries.empty()) out.added = ORV_TRY(keep(entries, actor));
  m.names.emplace_back(name);
  ORV_CHECK(state::WriteJSON(docs_, kMigrationsDoc, MigrationsDoc{m.names}, m.version));
  out.done = true;
  return out;
}

base::Result<std::vector<std::string>> Store::keep(const std::vector<AllowEntry>& entries, std::string_view actor) {
  Loaded cur = Load();
  if (cur.err) return base::Fail(*cur.err);
  Settings next = cur.settings;
  std::set<std::string> have;
  for (const auto& e : next.Policy.Internal) {
    std::string n;
    if (normalizeInternalMatch(e.Match, &n)) have.insert(n);
  }
  std::vector<std::string> added;
  for (const auto& e : entries) {
    std::string n;
    if (!normalizeInternalMatch(e.Match, &n) || have.contains(n)) continue;
    if (next.Policy.Internal.size() >= 256) break;
    next.Policy.Internal.push_back({n, CleanNote(e.Note)});
    next.Policy.Kept.push_back(n);
    added.push_back(n);
    have.insert(n);
  }
  if (added.empty()) return added;
  ORV_CHECK(next.Policy.Validate());
  next.Updated = Millis(Now());
  next.UpdatedBy = std::string(actor);
  ORV_CHECK(write(cur.version, next));
  return added;
}

View ViewOf(const Settings& s, std::string_view version, absl::Time now) {
  View v;
  v.Mode = s.Proxy.Mode.empty() ? "environment" : s.Proxy.Mode;
  v.URL = s.Proxy.URL;
  v.Username = s.Proxy.Username;
  v.PasswordSet = !s.Proxy.Password.empty();
  v.NoProxy = s.Proxy.NoProxy;
  v.CABundle = s.CABundle;
  v.CAs = DescribeBundle(s.CABundle, now);
  v.Allow = s.Allow;
  if (v.Allow.Mode.empty()) v.Allow.Mode = "off";
  v.Policy = s.Policy;
  if (v.Policy.Private.empty()) v.Policy.Private = "monitor";
  v.Updated = s.Updated;
  v.UpdatedBy = s.UpdatedBy;
  v.Version = std::string(version);
  return v;
}

json::Value Public(const Settings& s) {
  json::Value out = json::Value::NewObject();
  out.Set("mode", s.Proxy.Mode);
  if (!s.Proxy.URL.empty()) out.Set("url", s.Proxy.URL);
  if (!s.Proxy.Username.empty()) out.Set("username", s.Proxy.Username);
  if (!s.Proxy.NoProxy.empty()) out.Set("no_proxy", json::ToValue(s.Proxy.NoProxy));
  json::Value sums = json::Value::NewArray();
  for (const auto& ca : DescribeBundle(s.CABundle, absl::Now())) sums.Push(ca.SHA256);
  if (sums.size() > 0) out.Set("ca_sha256", std::move(sums));
  if ((!s.Allow.Mode.empty() && s.Allow.Mode != "off") || !s.Allow.Hosts.empty()) {
    json::Value a = json::Value::NewObject();
    a.Set("mode", s.Allow.Mode);
    json::Value hosts = json::Value::NewArray();
    for (const auto& h : s.Allow.Hosts) hosts.Push(h.Match);
    a.Set("hosts", std::move(hosts));
    out.Set("allow", std::move(a));
  }
  if (!s.Policy.Private.empty() || !s.Policy.Internal.empty()) {
    json::Value p = json::Value::NewObject();
    p.Set("private", s.Policy.Private.empty() ? "monitor" : s.Policy.Private);
    json::Value internal = json::Value::NewArray();
    for (const auto& e : s.Policy.Internal) internal.Push(e.Match);
    p.Set("internal", std::move(internal));
    if (!s.Policy.Kept.empty()) p.Set("kept", json::ToValue(s.Policy.Kept));
    out.Set("policy", std::move(p));
  }
  json::SortKeys(&out);
  return out;
}

}  // namespace orvanel::egress
