/*
 * Checks one rule for engine addresses at three levels: the form check alone, a request through
 * RoundTrip, and an agent file read from disk. The first test pins the refusal's full text and the
 * other two search for parts of it, so a change of wording can break all three.
 */
#include "internal/agentd/http.h"

#include <fstream>

#include <gtest/gtest.h>

#include "internal/agentd/local.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agentd::http {
namespace {

// An engine in the clear only on this machine: the enrollment key and the
// agent's secret would otherwise cross a network unencrypted.
TEST(EngineURL, HTTPSAnywhereHTTPOnLoopbackOnly) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://engine.example:8443", true},
      {"https://10.0.0.5", true},
      {"http://127.0.0.1:8000", true},
      {"http://127.9.9.9:8000", true},
      {"http://[::1]:8000", true},
      {"http://localhost:8000", true},
      {"http://LOCALHOST", true},
      {"http://engine.example:8000", false},
      {"http://10.0.0.5:8000", false},
      {"http://[::ffff:10.0.0.5]:8000", false},
      {"http://127.0.0.1.example.com", false},
      {"ftp://127.0.0.1", false},
      {"engine.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(CheckEngineURL(c.url)), c.ok) << c.url;
  auto refused = CheckEngineURL("http://engine.example:8000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "http://engine.example:8000: an engine is reached in the clear (http://) only at a loopback address "
            "(127.0.0.1, ::1, localhost), so that the enrollment key and the agent's secret never cross a network "
            "unencrypted; give its https:// address");
}

// The refusal is told from a failed dial by its text, since either would give an error.
TEST(EngineURL, NoRequestLeavesForAnEngineInTheClearElsewhere) {
  // 192.0.2.1 is a documentation address: a dial would wait out the timeout.
  auto r = RoundTrip("http://192.0.2.1:9", {.method = "POST", .path = "/api/agent/v1/enroll",
                                           .headers = {{"Authorization", "Bearer qve_secret"}}},
                     {.timeout = std::chrono::seconds(30)});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("only at a loopback address"), std::string::npos) << r.error().message();
}

TEST(EngineURL, AgentJSONWithAnEngineInTheClearElsewhereIsRefused) {
  testutil::TempDir dir("agentjson");
  std::string path = dir / "agent.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // LoadAgentFile reads it.
  std::ofstream(path) << R"({"servers": ["http://127.0.0.1:8000"], "enroll_key": "qve_x"})";
  EXPECT_TRUE(LoadAgentFile(path));
  // Opening again truncates the first content. The bad address stands second, so a check of the
  // first server alone would miss it.
  std::ofstream(path) << R"({"servers": ["https://e.example", "http://e.example:8000"], "enroll_key": "qve_x"})";
  auto f = LoadAgentFile(path);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find(path + ": http://e.example:8000: an engine is reached in the clear"),
            std::string::npos)
      << f.error().message();
}

}  // namespace
}  // namespace orvanel::agentd::http
