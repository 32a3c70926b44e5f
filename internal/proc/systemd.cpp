#include "internal/proc/systemd.h"

#include <fmt/format.h>

#include "internal/proc/proc.h"

namespace orvanel::proc {

std::string SystemdRefusal(const base::Context& ctx) {
  auto run = Run(ctx, {"systemctl", "is-system-running"}, {.merge_stderr = true});
  if (!run) return "systemctl cannot be run: " + run.error().message();
  // The state is the last line; what comes before it says why.
  std::string said, state;
  size_t start = 0;
  const std::string& out = run->out;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) {
      if (!said.empty()) said += "; ";
      said += line;
      state = line;
    }
    start = end + 1;
  }
  // degraded: a unit failed, and systemd starts the rest as ever.
  for (std::string_view ok : {"running", "degraded", "starting", "initializing"}) {
    if (state == ok) return "";
  }
  if (said.empty()) return fmt::format("systemctl is-system-running ended with {} and said nothing", run->ExitText());
  return "systemctl is-system-running: " + said;
}

}  // namespace orvanel::proc
