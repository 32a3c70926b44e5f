// The threat-intelligence routes under /api/intel: the state of the feeds
// and of the active build, the preset catalogue, the match overview, the
// indicator browser, checks of any value, the feed wizard's sample read and
// TAXII discovery, the allowlist, the matching settings, builds on demand
// and the progress of running work, and the feed and list routes
// (feeds.h). Every route is registered, also without a manager, and then
// answers 404.
//
//   intel::api::Register(router, {.Intel = manager, .Audit = srv.auditor(),
//                                 .Background = [&](auto fn) { srv.goBackground(std::move(fn)); }});
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/context.h"
#include "internal/intel/manager.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/server/handler.h"

namespace orvanel::server {
class Auditor;
}

namespace orvanel::intel::api {

struct Deps {
  std::shared_ptr<Manager> Intel;  // absent: every route answers 404
  std::shared_ptr<const server::Auditor> Audit;
  // Runs work that outlives the request on the server's background context.
  std::function<void(std::function<void(base::Context)>)> Background;
  std::shared_ptr<logx::Logger> Log;  // absent: the manager's
  // The built-in detection: brought in step with the settings and the active
  // build after a change by the named account, and its view for GET
  // /api/intel (null when there is none). Either may be absent.
  std::function<void(std::string_view by)> Changed;
  std::function<json::Value()> DetectionView;
};

void Register(server::Router& router, Deps deps);

}  // namespace orvanel::intel::api
