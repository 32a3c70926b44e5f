// The HTTP transport under the round trippers (libcurl): pools of easy
// handles, one per round tripper, generation and internal flag, each keeping
// its handles' connections for the next request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/egress/manager.h"

namespace orvanel::egress {

struct Pool {
  std::shared_ptr<const config> cfg;
  std::string purpose;
  Options o;
  bool internal = false;
  std::string ca_file;  // the manager's base roots file, when set

  std::mutex mu;
  std::vector<void*> idle;  // guarded by mu; CURL easy handles
  bool closed = false;      // guarded by mu

  ~Pool();
  void CloseIdle();
};

std::shared_ptr<Pool> build(std::shared_ptr<const config> cfg, const std::string& purpose, const Options& o,
                            bool internal, std::string ca_file);

// One request on a pool.
struct Hop {
  const Request* req = nullptr;
  const URL* url = nullptr;
  std::optional<URL> proxy;       // none: direct
  std::vector<IP> pinned;         // direct calls: the addresses the dial may use
  std::string dial_host;          // direct calls: the host as the transport gives it
  int port = 0;
};

base::Result<Response> Send(Pool& pool, const base::Context& ctx, const Hop& hop);

// The judgement of one address of a direct call: the guard, then the policy.
base::Status judgeDial(const Pool& pool, std::string_view host, const IP& ip, int port);

}  // namespace orvanel::egress
