#include "internal/health/api/api.h"
#include "internal/ingest/api/api.h"

namespace orvanel::health::api {

// systemd calls a stopped-but-not-dead Vector active, and a dev engine has no
// units at all: the row asks Vector itself, as `orvanel vector status` does.
EngineRows VectorRows(std::function<const ingest::api::Area*()> inputs) {
  if (!inputs) return nullptr;
  return [inputs](const base::Context& ctx) {
    std::vector<Check> rows;
    const ingest::api::Area* a = inputs();
    if (a == nullptr || !a->deps().Vector) return rows;
    vector::Liveness live = a->vectorLiveness(ctx);
    if (live.state == "ok") {
      rows.push_back({"vector", std::string(kOK), "Vector answers its health check", ""});
    } else if (live.state == "not_started") {
      rows.push_back({"vector", std::string(kSkip), "Vector is not started: no input needs it yet", ""});
    } else {
      rows.push_back({"vector", std::string(kFail),
                      "Vector does not answer its health check" + (live.error.empty() ? "" : ": " + live.error),
                      "orvanel vector status says why; orvanel service restart vector"});
    }
    return rows;
  };
}

}  // namespace orvanel::health::api
