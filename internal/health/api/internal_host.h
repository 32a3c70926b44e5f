// The host routes of the health area (host.cpp), registered by Register.
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "internal/health/api/api.h"

namespace orvanel::health::api {

// The status sweep in flight, shared by the callers that arrive during it.
class hostState {
 public:
  json::Value report(const Deps& d);

 private:
  std::mutex mu_;
  std::shared_future<json::Value> running_;  // guarded by mu_; invalid: none
};

void registerHost(server::Router& router, std::shared_ptr<const Deps> d);

}  // namespace orvanel::health::api
