/*
 * Forwards the package's free functions to one process-wide Manager, so that callers share its
 * settings, policy and records.
 */
#include "internal/egress/egress.h"

namespace orvanel::egress {

Manager& Default() {
  // Never deleted, so round trippers still in use during process exit keep a valid pointer. The
  // language makes the first call initialise it exactly once, even when several threads arrive
  // together.
  static Manager* m = new Manager;  // lives as long as the process: round trippers point at it
  return *m;
}

std::shared_ptr<HttpClient> Client(std::string purpose, std::chrono::milliseconds timeout) {
  return Default().Client(std::move(purpose), timeout);
}

std::shared_ptr<RoundTripper> Transport(std::string purpose) { return Default().Transport(std::move(purpose)); }

std::shared_ptr<RoundTripper> TransportWith(std::string purpose, Options o) {
  return Default().Transport(std::move(purpose), std::move(o));
}

std::optional<base::Error> Use(std::shared_ptr<Source> src) { return Default().Use(std::move(src)); }

void SetAlwaysDirect(std::function<std::vector<std::string>()> fn) { Default().SetAlwaysDirect(std::move(fn)); }

base::Status Check(std::string_view purpose, std::string_view hostport) { return Default().Check(purpose, hostport); }
void SetLogger(std::shared_ptr<logx::Logger> l) { Default().SetLogger(std::move(l)); }
void SetProtectedPorts(std::function<Ports()> fn) { Default().SetProtectedPorts(std::move(fn)); }

}  // namespace orvanel::egress
