/*
 * Checks the Vector row against a listener that accepts connections but sends nothing, before and
 * after Vector's configuration file exists. The row function is built once and run twice, so the
 * change of answer comes from the state on disk.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/health/api/api.h"
#include "internal/ingest/api/api.h"
#include "internal/testutil/testutil.h"

namespace orvanel::health::api {
namespace {

// A Vector that is there but does not answer (stopped with SIGSTOP): its
// socket takes connections into the backlog and no byte comes back.
using Stalled = testutil::Listening;

TEST(VectorRows, NotStartedThenAVectorThatDoesNotAnswer) {
  testutil::TempDir dir{"vector-rows"};
  Stalled vector;
  auto v = std::make_shared<ingest::api::VectorSettings>();
  v->OutDir = dir.path() + "/vector";
  // Points at the silent listener, so a health request connects and then gets no answer.
  v->Render.APIAddress = "127.0.0.1:" + std::to_string(vector.port());
  std::filesystem::create_directories(v->OutDir);
  ingest::api::Area area(ingest::api::Deps{.Vector = v});
  auto rows = VectorRows([&area] { return &area; });
  auto ctx = base::Context::Background();

  auto before = rows(ctx);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].Status, "skip");
  EXPECT_EQ(before[0].Message, "Vector is not started: no input needs it yet");

  // The file's presence moves the row from "skip" to "fail": without it Vector counts as not
  // started, with it the silent listener counts as a failure.
  std::ofstream(v->OutDir + "/vector.yaml") << "sources: {}\n";
  auto after = rows(ctx);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Name, "vector");
  EXPECT_EQ(after[0].Status, "fail");
  EXPECT_TRUE(after[0].Message.starts_with("Vector does not answer its health check")) << after[0].Message;
  // Without a provider of the area there is no row function at all.
  EXPECT_EQ(VectorRows(nullptr), nullptr);
}

}  // namespace
}  // namespace orvanel::health::api
