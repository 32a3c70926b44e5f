// The root helper as the engine and the commands reach it: one JSON request
// line on its Unix socket, one JSON answer line back.
//
//   HelperClient h{HelperSocket(root)};
//   auto msg = h.Tune(ctx, {{"ORVANEL_SEARCH_TIMEOUT", "300"}});
//   if (!msg && Is(msg.error(), kErrHelperNotRunning)) ...   // 503
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
// The overrides file the helper writes (LimitOverrides, ValidateLimitOverrides).
#include "internal/install/limitsfile.h"

namespace orvanel::install {

inline constexpr base::Kind kErrHelperNotRunning{"helper_not_running",
                                                 "the orvanel-helper service is not running", base::Category::kUnavailable};
inline constexpr base::Kind kErrHelperRefused{
    "helper_refused", "refused: the helper answers only the engine's user and root; run the command with sudo"};

struct HelperRequest {
  std::string Action;
  std::string Unit;
  int Lines = 0;
  std::string Data;
};

struct HelperResponse {
  bool OK = false;
  std::string Output;
  std::string Error;
};

struct HelperClient {
  std::string SocketPath;

  // One exchange; an answer that is not OK is no error (except the refusal).
  base::Result<HelperResponse> Do(const base::Context& ctx, const HelperRequest& req) const;
  // Writes the overrides (an empty value drops one) and schedules a tune run;
  // gives the helper's message.
  base::Result<std::string> Tune(const base::Context& ctx, const std::map<std::string, std::string>& overrides) const;
};

// <root>/run/orvanel/helper.sock
std::string HelperSocket(std::string_view root);
// <root>/etc/orvanel/engine.local.env
std::string EngineLocalEnv(std::string_view root);

}  // namespace orvanel::install
