// The operations steps over HTTP: GET /api/ops (the catalogue, whether the
// root helper answers here, the recent jobs), POST /api/ops (start a step
// through the root helper) and GET /api/ops/{id}?offset=N (a job with its
// output from byte N). The engine never reads a job's files itself.
//
//   ops::api::Register(router, std::make_shared<ops::api::Deps>(ops::api::Deps{.Root = root, .Audit = a}));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ops/client.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::ops::api {

struct Deps {
  std::string Root;  // the installation root; empty: "/"
  std::shared_ptr<const server::Auditor> Audit;
  // Told of every step the helper was asked to start (job: the started
  // job's id, none when it did not start), so that an upgrade or rollback
  // becomes the signed-in users' notice; empty: nobody is told.
  std::function<void(const std::string& op, const Params& params, const std::string* job,
                     const std::string& actor)>
      NoticeForOp;

  Client opsClient() const;
};

// "upgrades.run" for release steps and those named upgrade*; else
// "operations.run".
std::string opCapability(const Op& op);

void Register(server::Router& router, std::shared_ptr<const Deps> d);

}  // namespace orvanel::ops::api
