// The support service stand-in (standins/support/server.py) for the tests:
// started on a free port with a script file the test fills, stopped at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>

#include "internal/egress/egress.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support::testing {

class SupportService {
 public:
  explicit SupportService(const testutil::TempDir& dir) : script_(dir / "script.json") {
    Script("{}");
    port_ = testutil::FreePort();
    pid_ = testutil::Spawn({"python3", testutil::SourcePath("standins/support/server.py").string(), "--port",
                            std::to_string(port_), "--script", script_},
                           {.out = dir / "support.log"});
    up_ = testutil::WaitPort(port_);
  }
  ~SupportService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // a blocked SIGTERM may be inherited from the test
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/support/cases"; }
  void Script(const std::string& json) { std::ofstream(script_, std::ios::trunc) << json; }
  json::Value State() const {
    auto r = egress::Client("support", std::chrono::seconds(10))
                 ->Do(base::Context::Background(), {.url = "http://127.0.0.1:" + std::to_string(port_) + "/_state"});
    if (!r) return json::Value();
    auto doc = json::Parse(r->body);
    return doc ? *doc : json::Value();
  }
  // How many requests of a kind ("sync", "reply") came; -1 when unknown.
  int Count(std::string_view kind) const {
    json::Value st = State();
    const json::Value* c = st.Find("counts");
    const json::Value* n = c ? c->Find(kind) : nullptr;
    return n ? static_cast<int>(n->AsInt64().value_or(-1)) : -1;
  }

 private:
  std::string script_;
  int port_ = -1;
  pid_t pid_ = -1;
  bool up_ = false;
};

}  // namespace orvanel::support::testing
