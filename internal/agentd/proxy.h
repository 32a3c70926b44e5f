// How the agent reaches the engine: the setting it wants (its group's, or
// its own from agent.json: "" for the service's environment, "system",
// "none" or a proxy URL), and the fallback to its own setting, then to
// going direct, while the wanted one cannot reach the engine; the wanted
// one is tried again after five minutes. Report says all of it at check-in.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "internal/agent/config.h"
#include "internal/agent/messages.h"
#include "internal/agentd/http.h"

namespace orvanel::agentd {

// One way out: the use as reported and the proxy URL ("" direct).
struct ProxyChoice {
  agent::ProxyUse use;
  std::string url;
};

// The choice a setting makes for reaching host; mode as a group writes it,
// from "group" or "".
ProxyChoice Choose(std::string_view mode, std::string_view url, std::string_view from, const std::string& host);
// The local setting of agent.json as a choice.
ProxyChoice ChooseLocal(std::string_view local, const std::string& host);
// HTTPS_PROXY (or https_proxy) of /etc/environment, the machine's setting
// for services.
std::string SystemProxy(const std::string& environment_file = "/etc/environment");

class Proxies {
 public:
  // The route for the next requests.
  http::ProxyRoute Route(const std::string& local, const std::optional<agent::Proxy>& group,
                         const std::string& host);
  // Whether the last check-in reached the engine (and why not).
  void Outcome(bool reached, const std::string& error = "");
  agent::ProxyReport Report();

 private:
  std::mutex mu_;
  ProxyChoice wanted_;    // guarded by mu_
  ProxyChoice fallback_;  // guarded by mu_
  bool falling_ = false;  // guarded by mu_
  bool using_fallback_ = false;  // guarded by mu_
  std::string error_;     // guarded by mu_
  std::chrono::system_clock::time_point retry_at_{};  // guarded by mu_
};

}  // namespace orvanel::agentd
