// The collectors' set-up end to end: the route makes the input and applies
// Vector's configuration, the Vector stand-in runs what was written, and an
// agent's batch sent right after lands in the ClickHouse stand-in, though
// the engine remembered "not set up" a moment before.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/deploy/api/testing_test.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/pipeline_test.h"
#include "internal/testutil/vector.h"
#include "internal/vector/runner.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;

class AgentSetupIT : public ingest::testing::PipelineTest {
 protected:
  AgentSetupIT() : PipelineTest("orvanel_agentsetup_") {}
  void SetUp() override {
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
    OpenPipeline();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::shared_ptr<ingest::Store>(std::move(*ingest::NewStore(dir_ / "data")));
    store_->Key = secrets::Generate();
    metrics_ = testutil::FreePort();
    std::filesystem::create_directories(dir_ / "vector-data");
    auto v = std::make_shared<ingest::api::VectorSettings>();
    v->OutDir = dir_ / "vector";
    v->Password = password_;
    v->Render.ClickHouseEndpoint = base_;
    v->Render.ClickHouseDatabase = db_;
    v->Render.ClickHouseTable = "events";
    v->Render.ClickHouseUser = user_.empty() ? "default" : user_;
    v->Render.DataDir = dir_ / "vector-data";
    v->Render.ConfigDir = v->OutDir;
    v->Render.MetricsAddress = "127.0.0.1:" + std::to_string(metrics_);
    v->Find = []() -> base::Result<vector::Runner> { return vector::Installed(); };
    v->LogFile = dir_ / "vector.log";
    engine_ = std::make_unique<Engine>(store_, [this, v](routes::Areas& a) {
      a.Inputs->Store = store_;
      a.Inputs->Vector = v;
      a.Inputs->ProbePorts = false;
      a.InputsArea = &area_;
    });
  }
  void TearDown() override {
    engine_.reset();
    vector_.reset();
    DropPipeline();
  }

  testutil::TempDir dir_{"agents-setup-it"};
  std::shared_ptr<ingest::Store> store_;
  std::shared_ptr<ingest::api::Area> area_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::unique_ptr<Engine> engine_;
  int metrics_ = 0;
};

TEST_F(AgentSetupIT, ABatchLandsRightAfterTheSetUp) {
  std::string cred = engine_->Enroll("set-up-host");
  // Before: not set up, and the engine remembers so for a while.
  auto before = engine_->Events(cred, "{\"r\":\"early\"}\n");
  EXPECT_EQ(before.status, 503) << before.body;

  // The set-up takes a pair outside the ephemeral range, so no outgoing
  // connection takes the Vector side before Vector binds it. Another test's
  // engine on this machine makes the same set-up and may take the same pair
  // in between (one host runs one engine; the tests run several): only
  // that is set up again.
  server::testing::Response setup;
  for (int attempt = 0;; ++attempt) {
    setup = engine_->Do("POST", "/api/agents/setup");
    ASSERT_EQ(setup.status, 200) << setup.body;
    vector_ = std::make_unique<testutil::VectorService>(dir_ / "vector/vector.yaml", dir_ / "vector.log");
    if (vector_->Start(metrics_)) break;
    ASSERT_TRUE(attempt < 3 && vector_->Log().find("Address already in use") != std::string::npos) << vector_->Log();
    vector_.reset();
    ASSERT_TRUE(store_->RemoveInput(ingest::kAgentsInput));
  }
  auto answer = json::Parse(setup.body);
  ASSERT_TRUE(answer && answer->Find("vector_port")) << setup.body;
  ASSERT_TRUE(testutil::WaitPort(static_cast<int>(answer->Find("vector_port")->AsInt64().value_or(0)))) << vector_->Log();

  std::string lines;
  for (int i = 0; i < 5; ++i) lines += fmt::format("{{\"r\":\"after set-up {}\"}}\n", i);
  auto r = engine_->Events(cred, lines);
  ASSERT_EQ(r.status, 200) << r.body << vector_->Log();
  EXPECT_TRUE(Eventually([&] { return Rows("host = 'set-up-host'") == 5; })) << vector_->Log();
  EXPECT_EQ(Rows("_raw = 'early'"), 0);
}

}  // namespace
}  // namespace orvanel::deploy::api
