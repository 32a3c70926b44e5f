/*
 * Drives the retention routes through a test server and checks the answers together with their
 * side effects: the stored policy, the audit entries and the "applying" flag. Most of it runs
 * without ClickHouse, because the routes to read and replace the policy work from the store and
 * the reconciler. The fixture at the end runs against a real client and covers the status and
 * preview queries. Within a test the order of requests matters, since each one sees the policy and
 * audit entries left by those before it.
 */
#include "internal/retention/api/api.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/retention/reconcile.h"
#include "internal/retention/store.h"
#include "internal/routes/testengine_test.h"
#include "internal/schema/events.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::retention {
namespace {

// Builds store, reconciler and server in that order, each needing the one before. Passing on =
// false leaves the reconciler out of the routes, which turns them off.
struct Engine : routes::testing::Engine {
  std::unique_ptr<Store> store;
  std::shared_ptr<Reconciler> rec;
  Engine(bool on, std::optional<ch::Client> client, std::string db,
         std::function<std::string()> no_export = nullptr)
      : routes::testing::Engine("orvanel-retention") {
    store = std::move(*OpenStore(*st));
    // The reconciler needs a client even in tests without ClickHouse, so it gets one for a local
    // port where no server is expected.
    auto c = client ? *client : *ch::Client::Open("http://127.0.0.1:1", "");
    rec = New(*store, c, db, std::make_shared<logx::Logger>(sink, false, logx::Level::kDebug));
    routes::Areas areas;
    if (on) areas.Retention->Reconciler = rec;
    areas.Retention->NoExport = std::move(no_export);
    Serve(std::move(areas), [&](server::Config& cfg) {
      // Without a client the server's config stays unset, so only the reconciler holds the
      // placeholder.
      if (client) cfg.Client = client;
      cfg.Database = db;
    });
  }
};

using server::testing::Body;
// A missing key and a value that is not a string both give "", so comparing with "" also checks
// that an answer has no error.
std::string Str(const json::Value& v, std::string_view key) {
  const auto* f = v.Find(key);
  return f && f->is_string() ? f->AsString() : "";
}

// Reads the audit events afresh on each call, so a test can count entries between requests.
std::vector<json::Value> Updates(Engine& e) {
  std::vector<json::Value> out;
  for (auto& ev : e.AuditEvents()) {
    if (Str(ev, "event") == "retention.update") out.push_back(ev);
  }
  return out;
}

TEST(RetentionRoutes, OffAnswers404) {
  Engine e(false, std::nullopt, "orvanel");
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/retention"}, {"PUT", "/api/retention"}, {"POST", "/api/retention/preview"}}) {
    // PUT and POST carry a valid JSON body, so the 404 cannot be confused with a decoding error.
    auto r = e.Do(method, path, method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Str(Body(r), "error"), "retention is off") << path;
  }
}

TEST(RetentionRoutes, PutValidatesAuditsAndKicks) {
  Engine e(true, std::nullopt, "orvanel");
  // Over 1 MiB, and not JSON: nothing audited.
  auto big = e.Do("PUT", "/api/retention", "{\"default_days\": 1, \"x\": \"" + std::string(1 << 20, 'a') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(Str(Body(big), "error").starts_with("bad request body: ")) << big.body;
  auto bad = e.Do("PUT", "/api/retention", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Str(Body(bad), "error").starts_with("bad request body: ")) << bad.body;
  EXPECT_TRUE(Updates(e).empty());

  auto before = e.store->Policy();
  auto invalid = e.Do("PUT", "/api/retention", R"({"default_days": -1})");
  EXPECT_EQ(invalid.status, 400);
  std::string sentence = Str(Body(invalid), "error");
  EXPECT_FALSE(sentence.empty());
  // A refused policy must leave the stored one untouched.
  EXPECT_EQ(*e.store->Policy(), *before);
  // Unlike the two undecodable bodies above, a decoded but invalid policy is audited, with the
  // same sentence the client received.
  ASSERT_EQ(Updates(e).size(), 1u);
  EXPECT_NE(json::Encode(Updates(e)[0]).find(sentence), std::string::npos) << json::Encode(Updates(e)[0]);
  // No kick: the status is not "applying".
  auto got = e.Do("GET", "/api/retention");
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(Body(got).Find("applying")->AsBool());

  // The key "unknown" must not cause a refusal.
  auto ok = e.Do("PUT", "/api/retention", R"({"default_days": 90, "indexes": {"web": 30}, "unknown": 1})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto v = Body(ok);
  EXPECT_TRUE(v.Find("applying")->AsBool());  // the kick waits: no loop runs here
  EXPECT_FALSE(v.Find("in_sync")->AsBool());
  EXPECT_EQ(v.Find("policy")->Find("default_days")->AsInt64(), 90);
  EXPECT_EQ(e.store->Policy()->Indexes.at("web"), 30);
  auto updates = Updates(e);
  // One entry from the invalid request and one from this one.
  ASSERT_EQ(updates.size(), 2u);
  std::string text = json::Encode(updates[1]);
  // The entry must describe both the new policy and the one it replaced.
  EXPECT_NE(text.find(Policy{.DefaultDays = 90, .Indexes = {{"web", 30}}}.Describe()), std::string::npos) << text;
  EXPECT_NE(text.find(before->Describe()), std::string::npos) << text;
}

// While no export can be made, a policy that begins to export an index is
// refused with the reason; one that keeps an export it has, or drops one,
// goes through.
TEST(RetentionRoutes, AnExportThatCannotHappenIsRefused) {
  std::string why = "no backup target: exports go to the backup target (orvanel backup target set)";
  // The callback captures why by reference, so the test switches exports off and on by changing
  // the string, without a new engine.
  Engine e(true, std::nullopt, "orvanel", [&why] { return why; });
  auto refused = e.Do("PUT", "/api/retention", R"({"default_days": 90, "export": ["web", "app"]})");
  EXPECT_EQ(refused.status, 409) << refused.body;
  // The indexes are named in sorted order, although the request lists web first.
  EXPECT_EQ(Str(Body(refused), "error"), "app, web cannot be exported: " + why);
  EXPECT_EQ(Str(Body(refused), "kind"), "conflict");
  EXPECT_TRUE(e.store->Policy()->Export.empty());
  ASSERT_EQ(Updates(e).size(), 1u);
  // The refusal is audited with its reason, and the policy above stays without exports.
  EXPECT_NE(json::Encode(Updates(e)[0]).find("cannot be exported"), std::string::npos);

  // An empty reason means that exports are possible.
  why.clear();
  auto ok = e.Do("PUT", "/api/retention", R"({"default_days": 90, "export": ["web"]})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(e.store->Policy()->Export, std::vector<std::string>{"web"});

  why = "no backup target: exports go to the backup target (orvanel backup target set)";
  // web is exported already, so changing only the days passes although why is set again.
  auto kept = e.Do("PUT", "/api/retention", R"({"default_days": 30, "export": ["web"]})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  auto more = e.Do("PUT", "/api/retention", R"({"default_days": 30, "export": ["web", "app"]})");
  EXPECT_EQ(more.status, 409) << more.body;
  // Only app is named, because web does not begin to be exported here.
  EXPECT_EQ(Str(Body(more), "error"), "app cannot be exported: " + why);
  // Leaving "export" out clears the list; dropping an export needs no backup target.
  auto dropped = e.Do("PUT", "/api/retention", R"({"default_days": 30})");
  EXPECT_EQ(dropped.status, 200) << dropped.body;
  EXPECT_TRUE(e.store->Policy()->Export.empty());
}

class RetentionRoutesIT : public testutil::StandInTest {
 protected:
  RetentionRoutesIT() : StandInTest("it_retention_api") {}
};

TEST_F(RetentionRoutesIT, StatusAndPreview) {
  // The preview counts rows in the events table, so the schema must exist before the first
  // request.
  for (const auto& sql : schema::StatementsOn(db_, false)) ASSERT_TRUE(client_->Exec(ctx_, sql)) << sql;
  Engine e(true, client_, db_);
  auto got = e.Do("GET", "/api/retention");
  ASSERT_EQ(got.status, 200) << got.body;
  // No error field means that the status queries succeeded.
  EXPECT_EQ(Str(Body(got), "error"), "") << got.body;
  EXPECT_EQ(Body(got).Find("mutations_running")->AsInt64(), 0);

  // An empty body previews the stored policy; an invalid one counts nothing.
  auto stored = e.Do("POST", "/api/retention/preview");
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The table was just created and holds no rows, so the count is 0.
  EXPECT_EQ(Body(stored).Find("events")->AsInt64(), 0);
  auto invalid = e.Do("POST", "/api/retention/preview", R"({"policy": {"default_days": -1}})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  auto given = e.Do("POST", "/api/retention/preview", R"({"policy": {"default_days": 7}})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_TRUE(Body(given).Find("whole_days")->AsBool());
}

}  // namespace
}  // namespace orvanel::retention
