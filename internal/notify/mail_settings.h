// The engine's one SMTP server: its settings, their checks, the document
// "mail.json" that keeps them (the password sealed with the master key), and
// the one store per process through which the API, the sender, the
// configuration history, the inbox and the scheduler read or change them.
//
//   auto mail = notify::OpenMailStore(store, key);
//   (*mail)->Set("admin", {.Host = "smtp.example.com", .From = "Alerts <a@example.com>"});
//   (*mail)->Send(ctx, {"ann@example.com"}, "Subject", "Body\n", {});
//
// A change saved by another engine or command on the same state store is seen
// within about two seconds: the store looks at the document's version at most
// that often and reloads it when it moved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/secrets/secrets.h"

namespace orvanel::logx {
class Logger;
}
namespace orvanel::state {
class Store;
}

namespace orvanel::notify {

inline constexpr std::string_view kMailDoc = "mail.json";
inline constexpr std::string_view kMailPasswordLabel = "mail.password";

struct MailSettings {
  std::string Host;  // empty: email is off
  int64_t Port = 0;  // 0 before validation: the security's default
  std::string Security;
  std::string Username;
  std::string Password;  // clear in memory; sealed in the document when a key exists
  std::string From;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;
};
ORV_JSON(MailSettings, F("host", &MailSettings::Host), F("port", &MailSettings::Port),
         F("security", &MailSettings::Security), F("username", &MailSettings::Username, kOmitEmpty),
         F("password", &MailSettings::Password, kOmitEmpty), F("from", &MailSettings::From),
         F("updated_at", &MailSettings::UpdatedAt), F("updated_by", &MailSettings::UpdatedBy, kOmitEmpty))

// The security kinds in the order the API offers them.
const std::vector<std::string>& Securities();

// Trims and fills defaults as it checks; the first failure is the error.
base::Status Validate(MailSettings& s);
inline bool Configured(const MailSettings& s) { return !s.Host.empty(); }

// The settings as an administrator sees them; never the password.
struct MailView {
  std::string Host;
  int64_t Port = 0;
  std::string Security;
  std::string Username;
  std::string From;
  bool PasswordSet = false;
  bool Configured = false;
  base::Time UpdatedAt = base::kZeroTime;
  std::string UpdatedBy;
};
ORV_JSON(MailView, F("host", &MailView::Host), F("port", &MailView::Port), F("security", &MailView::Security),
         F("username", &MailView::Username, kOmitEmpty), F("from", &MailView::From),
         F("password_set", &MailView::PasswordSet), F("configured", &MailView::Configured),
         F("updated_at", &MailView::UpdatedAt), F("updated_by", &MailView::UpdatedBy, kOmitEmpty))

// One file carried by a message.
struct Attachment {
  std::string Name;
  std::string ContentType;  // empty: "application/octet-stream"
  std::string Data;
};

class MailStore {
 public:
  MailStore(std::shared_ptr<state::Store> st, secrets::Key key, std::shared_ptr<logx::Logger> log);

  MailView View();
  bool Configured();
  // Validates a copy, keeps the stored password when the new one is empty and
  // the username is unchanged, stamps and writes the document.
  base::Status Set(std::string_view user, MailSettings s);
  // As Set for settings from the configuration history, which never holds a
  // password; true when the password has to be entered again.
  base::Result<bool> Restore(std::string_view user, MailSettings s);

  base::Status Send(const base::Context& ctx, const std::vector<std::string>& to, std::string_view subject,
                    std::string_view body, const std::vector<Attachment>& attachments);
  base::Status SendCc(const base::Context& ctx, const std::vector<std::string>& to,
                      const std::vector<std::string>& cc, std::string_view subject, std::string_view body,
                      const std::vector<Attachment>& attachments);

  // The clock; the system clock unless a test sets another.
  std::function<base::Time()> Now;

  // A copy with the clear password, for the sender.
  MailSettings settings();

 private:
  friend base::Result<std::shared_ptr<MailStore>> OpenMailStore(std::shared_ptr<state::Store>, secrets::Key,
                                                                std::shared_ptr<logx::Logger>);
  // Reads the document into set_ (password opened); the version read.
  base::Result<std::string> load(MailSettings* out);
  // Writes set_; holds mu_.
  base::Status save();
  // Reloads set_ when the document's version moved; at most every 2 seconds.
  void refresh();
  base::Status apply(std::string_view user, MailSettings s);

  const std::shared_ptr<state::Store> st_;
  const secrets::Key key_;
  const std::shared_ptr<logx::Logger> log_;

  std::mutex mu_;
  MailSettings set_;             // guarded by mu_
  std::string version_;          // guarded by mu_: of the document set_ came from
  base::Time checked_ = base::kZeroTime;  // guarded by mu_: the last Stat
};

// Opens the store: reads "mail.json" once, opens a sealed password, and seals
// a clear one at once when a key exists. log may be null.
base::Result<std::shared_ptr<MailStore>> OpenMailStore(std::shared_ptr<state::Store> st, secrets::Key key,
                                                       std::shared_ptr<logx::Logger> log = nullptr);

// The SMTP dialogue with settings that need not be stored. log, when given,
// hears of a QUIT that failed after the server took the message.
base::Status SendCc(const base::Context& ctx, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                    const MailSettings& s, std::string_view subject, std::string_view body,
                    const std::vector<Attachment>& attachments, const logx::Logger* log = nullptr);

// The whole message, headers and body, with CRLF line ends.
std::string MessageCc(std::string_view from, const std::vector<std::string>& to, const std::vector<std::string>& cc,
                      std::string_view subject, std::string_view body, base::Time t,
                      const std::vector<Attachment>& attachments);

}  // namespace orvanel::notify
