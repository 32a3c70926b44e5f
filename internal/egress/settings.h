// The outbound settings of an installation ("egress.json" in the state
// store): the proxy, the extra trusted CA bundle, the allow-list and the
// address policy; their validation, the store that seals the proxy password,
// and the forms shown to people and written into audit details.
//
//   egress::Store store(docs, key);
//   auto loaded = store.Load();                          // settings even on error
//   auto saved = store.Set("alice", s, "pw", {}, {}, loaded.version);
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/egress/allow.h"
#include "internal/egress/ca.h"
#include "internal/egress/policy.h"
#include "internal/egress/urls/urls.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

namespace orvanel::state {
class Store;
}

namespace orvanel::egress {

inline constexpr std::string_view kSettingsDoc = "egress.json";
inline constexpr std::string_view kMigrationsDoc = "egress-migrations.json";
// The label the proxy password is sealed under; part of the stored format.
inline constexpr std::string_view kLabelProxyPassword = "egress.proxy.password";

inline constexpr base::Kind kErrPasswordUndecryptable{"proxy_password_undecryptable",
                                                      "the proxy password could not be decrypted"};

struct Proxy {
  std::string Mode;  // "environment", "manual" or "off"
  std::string URL;
  std::string Username;
  std::string Password;  // plain in memory, sealed in the document
  std::vector<std::string> NoProxy;
};
ORV_JSON(Proxy, F("mode", &Proxy::Mode), F("url", &Proxy::URL, kOmitEmpty),
         F("username", &Proxy::Username, kOmitEmpty), F("password", &Proxy::Password, kOmitEmpty),
         F("no_proxy", &Proxy::NoProxy, kOmitEmpty))

struct Settings {
  egress::Proxy Proxy;
  std::string CABundle;
  egress::Allow Allow;
  egress::Policy Policy;
  absl::Time Updated = base::kZeroTime;
  std::string UpdatedBy;

  // Checks and normalises in place; the first problem.
  base::Status Validate(absl::Time now);
};
ORV_JSON(Settings, F("proxy", &Settings::Proxy), F("ca_bundle", &Settings::CABundle, kOmitEmpty),
         F("allow", &Settings::Allow, kOmitEmpty), F("policy", &Settings::Policy, kOmitEmpty),
         F("updated", &Settings::Updated), F("updated_by", &Settings::UpdatedBy, kOmitEmpty))

// Mode "environment" and nothing else.
Settings DefaultSettings();

// A proxy URL in canonical form (scheme, host, port), or why not.
base::Result<egress::URL> ParseProxyURL(std::string_view text);

// What a load gives: the settings that apply, also with an error.
struct Loaded {
  Settings settings;
  std::string version;
  std::optional<base::Error> err;
};

// Where the manager reads its settings from.
class Source {
 public:
  virtual ~Source() = default;
  virtual Loaded Load() = 0;
  // Changes whenever the settings do; "" when it cannot tell.
  virtual std::string Version() = 0;
};

class Store : public Source {
 public:
  Store(state::Store& docs, secrets::Key key);

  Loaded Load() override;
  std::string Version() override;

  struct Saved {
    Settings settings;
    std::string version;
  };
  // The proxy part and CA bundle come from s; the password, allow-list and
  // policy change only when given.
  base::Result<Saved> Set(std::string_view actor, const Settings& s, const std::optional<std::string>& password,
                          const std::optional<egress::Allow>& allow, const std::optional<egress::Policy>& policy,
                          std::string_view expected);
  // Puts back recorded settings over whatever is there; true when the proxy
  // password must be given again.
  base::Result<bool> Restore(std::string_view actor, const Settings& s);
  base::Result<bool> Migrated(std::string_view name);
  struct Migration {
    std::vector<std::string> added;
    bool done = false;
  };
  base::Result<Migration> Migrate(std::string_view name, const std::vector<AllowEntry>& entries,
                                  std::string_view actor);

  std::function<absl::Time()> Now;

 private:
  struct Read {
    Settings settings;
    std::string version;
  };
  base::Result<Read> read();
  base::Result<std::string> write(std::string_view expected, const Settings& s);
  struct Migrations {
    std::vector<std::string> names;
    std::string version;
  };
  base::Result<Migrations> migrations();
  base::Result<std::vector<std::string>> keep(const std::vector<AllowEntry>& entries, std::string_view actor);

  state::Store& docs_;
  const secrets::Key key_;
  std::mutex mu_;  // one read-change-write at a time
};

struct View {
  std::string Mode;
  std::string URL;
  std::string Username;
  bool PasswordSet = false;
  std::vector<std::string> NoProxy;
  std::string CABundle;
  std::vector<CA> CAs;
  egress::Allow Allow;
  egress::Policy Policy;
  absl::Time Updated = base::kZeroTime;
  std::string UpdatedBy;
  std::string Version;
};
ORV_JSON(View, F("mode", &View::Mode), F("url", &View::URL, kOmitEmpty), F("username", &View::Username, kOmitEmpty),
         F("password_set", &View::PasswordSet), F("no_proxy", &View::NoProxy), F("ca_bundle", &View::CABundle, kOmitEmpty),
         F("cas", &View::CAs), F("allow", &View::Allow), F("policy", &View::Policy), F("updated", &View::Updated),
         F("updated_by", &View::UpdatedBy, kOmitEmpty), F("version", &View::Version))

View ViewOf(const Settings& s, std::string_view version, absl::Time now);
// The settings without any secret, for audit details (keys sorted).
json::Value Public(const Settings& s);

}  // namespace orvanel::egress
