// The audit log: one JSON line per change, sign-in and refused request, in
// <data>/audit/audit.jsonl. Writing never fails the caller; a line that cannot
// be written goes to OnError.
//
//   auto audit = auth::NewAudit(dataDir);
//   audit->OnError = [&](const base::Error& e) { log.Error("audit log write failed", e); };
//   auth::Log(audit.get(), {.Event = "login", .Actor = name, .Via = "session", .OK = true});
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include <absl/time/clock.h>

#include "internal/base/text.h"
#include "internal/json/json.h"

namespace orvanel::auth {

struct AuditEvent {
  base::Time Time = base::ZeroTime();  // zero: the log's clock
  std::string Event;
  std::string Actor;
  std::string Via;
  std::string IP;
  std::string Target;
  bool OK = false;
  std::string Error;
  std::string RequestID;
  std::map<std::string, json::Value> Details;
};
ORV_JSON(AuditEvent, F("time", &AuditEvent::Time), F("event", &AuditEvent::Event),
         F("actor", &AuditEvent::Actor, kOmitEmpty), F("via", &AuditEvent::Via, kOmitEmpty),
         F("ip", &AuditEvent::IP, kOmitEmpty), F("target", &AuditEvent::Target, kOmitEmpty),
         F("ok", &AuditEvent::OK), F("error", &AuditEvent::Error, kOmitEmpty),
         F("request_id", &AuditEvent::RequestID, kOmitEmpty),
         F("details", &AuditEvent::Details, kOmitEmpty))

// <dataDir>/audit/audit.jsonl
std::string AuditPath(const std::string& dataDir);

class Audit {
 public:
  // An empty path writes nothing.
  explicit Audit(std::string path) : path_(std::move(path)) {}
  Audit(const Audit&) = delete;
  Audit& operator=(const Audit&) = delete;
  ~Audit();

  void Log(AuditEvent event);
  const std::string& Path() const { return path_; }

  std::function<base::Time()> Now = [] { return absl::Now(); };
  std::function<void(const base::Error&)> OnError;

 private:
  void fail(const base::Error& err);
  bool openLocked();
  void closeLocked();

  const std::string path_;
  std::mutex mu_;  // one append at a time
  // The file the path named when last looked at; guarded by mu_. Each record
  // first looks whether the path still names it: one renamed by logrotate or
  // removed is let go and the path opened anew.
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Moves a legacy <dataDir>/audit.jsonl into audit/ when that can be done in
// one step. Cannot fail.
std::unique_ptr<Audit> NewAudit(const std::string& dataDir);

// Log through an audit log that may not be configured.
inline void Log(Audit* audit, AuditEvent event) {
  if (audit != nullptr) audit->Log(std::move(event));
}

}  // namespace orvanel::auth
