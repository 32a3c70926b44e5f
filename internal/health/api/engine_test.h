// The health routes in an engine of their own, every guard let through.
#pragma once

#include <memory>
#include <string>

#include "internal/health/api/api.h"
#include "internal/logx/logx.h"
#include "internal/routes/host/host.h"
#include "internal/routes/routes.h"
#include "internal/server/testutil_test.h"

namespace orvanel::health::api::testing {

struct Engine {
  std::unique_ptr<server::Server> srv;
  explicit Engine(Deps d) {
    server::Config cfg;
    cfg.Version = "1.9.0";
    cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    routes::Areas areas;
    *areas.Health = std::move(d);
    routes::host::Fill(areas);  // the host's answers, as the serve command hands them in
    srv = routes::New(std::move(cfg), std::move(areas));
    srv->SetGuardCheck([](const server::guard&, const server::Handler& inner, server::ResponseWriter& w,
                          server::Request& r) { inner(w, r); });
  }
  server::testing::MemoryWriter Do(const std::string& method, const std::string& path) {
    server::testing::MemoryWriter w;
    auto r = server::testing::MakeRequest(method, path);
    srv->ServeHTTP(w, r);
    return w;
  }
  server::testing::MemoryWriter Get(const std::string& path) { return Do("GET", path); }
};

}  // namespace orvanel::health::api::testing
