#include "internal/storage/api/api.h"

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/routes/testengine_test.h"

namespace orvanel::storage::api {
namespace {

TEST(StorageAPI, WithoutClickHouseTheReportIsAnErrorKey) {
  routes::testing::Engine e("orvanel-storage-api");
  e.SignIn("vic", "Vic", "user");
  e.Serve(routes::Areas{});
  auto got = e.Do("GET", "/api/storage");
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = json::Parse(got.body);
  ASSERT_TRUE(v) << got.body;
  EXPECT_EQ(v->Find("error")->AsString(), "ClickHouse is not configured in this engine");
  EXPECT_EQ(v->Find("status"), nullptr);
  ASSERT_NE(v->Find("added"), nullptr);
  EXPECT_EQ(json::Encode(*v->Find("added")), "[]");
  EXPECT_EQ(json::Encode(*v->Find("tiers")), "[]");
  EXPECT_FALSE(v->Find("on_policy")->AsBool());
  EXPECT_EQ(e.Do("GET", "/api/storage", "", "vic").status, 403);
}

}  // namespace
}  // namespace orvanel::storage::api
