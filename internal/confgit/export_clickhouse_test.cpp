#include <filesystem>

#include <gtest/gtest.h>

#include "internal/confgit/export.h"
#include "internal/state/clickhouse.h"
#include "internal/state/files.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

namespace fs = std::filesystem;

class ExportClickHouseIT : public testutil::StandInTest {
 protected:
  ExportClickHouseIT() : StandInTest("confgit") {}
};

// The same documents in the shared table export to the same tree as from files.
TEST_F(ExportClickHouseIT, EveryFixtureGivesTheFilesTree) {
  state::ClickHouseOptions o;
  auto ch = state::OpenClickHouse(ctx_, *client_, db_, o);
  ASSERT_TRUE(ch) << ch.error().message();
  for (const char* group :
       {"inputs", "accounts", "agents", "searches", "cluster", "lookups", "outbound", "records"}) {
    testutil::TempDir dir("confgit");
    fs::copy(testutil::SourcePath(std::string("internal/confgit/testdata/") + group + "/data"),
             dir.path(), fs::copy_options::recursive);
    auto files = state::OpenFiles(dir.path());
    ASSERT_TRUE(files);
    ASSERT_TRUE(state::Sync(**files, **ch)) << group;
    auto want = Export(**files);
    auto got = Export(**ch);
    ASSERT_TRUE(want && got) << group;
    EXPECT_EQ(got->files, want->files) << group;
    EXPECT_GT(got->files.size(), 1u) << group;
  }
  EXPECT_TRUE((*ch)->Close());
}

TEST_F(ExportClickHouseIT, ParseErrorsNameTheDocument) {
  auto ch = state::OpenClickHouse(ctx_, *client_, db_, state::ClickHouseOptions{});
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->Write("inputs.json", "[{\"id\": \"a\"}, {\"id\": \"a\"}]", "*"));
  auto t = Export(**ch);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "inputs: \"a\" twice");
  EXPECT_TRUE((*ch)->Close());
}

}  // namespace
}  // namespace orvanel::confgit
