// The collection agent against the engine itself: it enrolls with a key the
// administration API made, checks in and runs the configuration the engine
// resolves for it. Skipped while this engine answers the agent routes, or
// the enrollment-key route, with 404 (not in the build yet).
#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/agentd/agent.h"
#include "internal/agentd/http.h"
#include "internal/json/json.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;

int StatusOf(const std::string& answer) { return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0; }

std::string BodyOf(const std::string& answer) {
  auto p = answer.find("\r\n\r\n");
  return p == std::string::npos ? "" : answer.substr(p + 4);
}

TEST(AgentEngine, EnrollsAndChecksInWithTheEngine) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testing::KeyedShell sh("agente2e");
  std::string token = testing::adminToken(sh.data);
  ASSERT_FALSE(token.starts_with("error: ")) << token;
  testing::ServedEngine served(sh);
  ASSERT_TRUE(served.listening()) << testing::Slurp(served.log);
  std::string probe = testing::Exchange(
      served.port,
      "POST /api/agent/v1/enroll HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}");
  if (StatusOf(probe) == 404) GTEST_SKIP() << "this engine has no agent routes yet";

  std::string body = R"({"name":"e2e","days":1,"max_uses":1})";
  std::string made = testing::Exchange(
      served.port, "POST /api/agent-keys HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
  if (StatusOf(made) == 404) GTEST_SKIP() << "this engine has no enrollment-key route yet";
  ASSERT_EQ(StatusOf(made), 201) << made;
  json::Value v;
  ASSERT_TRUE(json::Unmarshal(BodyOf(made), &v));
  const json::Value* value = v.Find("value");
  ASSERT_NE(value, nullptr) << made;

  agentd::AgentFile f;
  f.servers = {"http://127.0.0.1:" + std::to_string(served.port)};
  f.enroll_key = value->AsString();
  std::string agent_json = sh.dir / "agent.json";
  ASSERT_TRUE(agentd::SaveAgentFile(agent_json, f));
  agentd::RunOptions o;
  o.agent_file = agent_json;
  o.state_dir = sh.dir / "agent-state";
  o.install_root = sh.dir / "agent-opt";
  o.checkin_every = 300ms;
  agentd::Agent a(o);
  auto name = a.EnsureEnrolled();
  ASSERT_TRUE(name) << name.error().message();
  // A second use of a one-use key is refused with the engine's sentence.
  agentd::RunOptions o2 = o;
  o2.state_dir = sh.dir / "agent-state-2";
  agentd::Agent b(o2);
  auto again = b.EnsureEnrolled();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("enrollment key is not valid"), std::string::npos)
      << again.error().message();

  std::stop_source stop;
  std::jthread run([&] { (void)a.Run(stop.get_token()); });
  // Checked in: its state holds the status of an answered check-in.
  bool checked = false;
  for (testutil::Deadline d; !checked && d.Before();) {
    checked = !agentd::ReadText(o.state_dir + "/status.json").empty();
    std::this_thread::sleep_for(50ms);
  }
  stop.request_stop();
  run = {};
  EXPECT_TRUE(checked) << testing::Slurp(served.log);
}

}  // namespace
}  // namespace orvanel::cmd
