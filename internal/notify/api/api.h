// The mail settings routes: GET and PUT /api/mail and POST /api/mail/test,
// all for "settings.write"; the test is a costly call (the budget).
//
//   notify::api::Register(router, {.Mail = mailStore, .Audit = srv.auditor()});
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}
namespace orvanel::notify {
class MailStore;
}

namespace orvanel::notify::api {

struct Deps {
  // Absent (an engine without a data directory): every route answers 404.
  std::shared_ptr<MailStore> Mail;
  std::shared_ptr<const server::Auditor> Audit;
  // The engine host's name for the test message; the system's when unset.
  std::function<std::string()> Hostname;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::notify::api
