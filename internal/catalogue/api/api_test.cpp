#include "internal/catalogue/api/api.h"

#include <cstdlib>
#include <fstream>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/chsql/builder.h"
#include "internal/routes/routes.h"
#include "internal/routes/standin_test.h"
#include "internal/schema/events.h"
#include "internal/server/server.h"
#include "internal/server/testutil_test.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::catalogue::api {
namespace {

using server::testing::MemoryWriter;

TEST(Catalogue, AnyOfQuotesAndEscapesPatterns) {
  EXPECT_EQ(anyOf("index", {"web"}), "(`index` = 'web')");
  // The underscore is a wildcard in LIKE, so it is escaped once for the pattern, web\_%, and its
  // backslash once more for the string literal, web\\_%. The exact value is compared with = and
  // needs only its quote escaped.
  EXPECT_EQ(anyOf("index", {"web_*", "o'x"}), R"((`index` LIKE 'web\\_%' OR `index` = 'o\'x'))");
  EXPECT_EQ(anyOf("sourcetype", {"a%\\*"}), R"((`sourcetype` LIKE 'a\\%\\\\%'))");
  // Values are trimmed before the empty ones are dropped, so "  " goes too. A comma does not split
  // a value.
  EXPECT_EQ(clean({" web ", "*", "", "  ", "a,b"}), (std::vector<std::string>{"web", "a,b"}));
  EXPECT_TRUE(clean({"*"}).empty());
}

TEST(Catalogue, RowReaders) {
  // Positions 0 to 6 hold two texts, two floats, a time, a text that looks like a time, and a
  // null. Position 9, asked for below, lies past the end.
  ch::Row row{ch::Value("12"), ch::Value("x"), ch::Value(3.9), ch::Value(-3.9), ch::Value(absl::FromUnixSeconds(5)),
              ch::Value("2024-01-01 00:00:00"), ch::Value(nullptr)};
  EXPECT_EQ(asInt(row, 0), 12);
  EXPECT_EQ(asInt(row, 1), 0);
  EXPECT_EQ(asInt(row, 2), 3);
  EXPECT_EQ(asInt(row, 3), -3);
  EXPECT_EQ(asInt(row, 4), 0);
  EXPECT_EQ(asInt(row, 6), 0);
  EXPECT_EQ(asInt(row, 9), 0);
  EXPECT_EQ(asTime(row, 4), absl::FromUnixSeconds(5));
  // Text is not parsed into a time, however much it looks like one.
  EXPECT_FALSE(asTime(row, 5));
  EXPECT_FALSE(asTime(row, 9));
}

TEST(Catalogue, MemoKeepsOnlySuccess) {
  memo m;
  int loads = 0;
  std::function<base::Result<int>()> ok = [&]() -> base::Result<int> { return ++loads; };
  std::function<base::Result<int>()> bad = [&]() -> base::Result<int> {
    ++loads;
    return base::Fail("down");
  };
  // The first star opens the Result, the second the shared pointer to the cached value. The
  // returned number is the load count at the time of loading, so it tells which load an answer
  // came from.
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(60), false, ok), 1);
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(60), false, ok), 1);
  // Asking for a refresh runs the loader although the entry is young. The failure goes to the
  // caller, and this second load explains why the next success returns 3.
  EXPECT_FALSE(m.get<int>("k", std::chrono::seconds(60), true, bad));
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(60), false, ok), 1);  // the older entry stays
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(60), true, ok), 3);
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(0), false, ok), 4);  // as old as allowed: reloaded
  m.drop("k");
  EXPECT_EQ(**m.get<int>("k", std::chrono::seconds(60), false, ok), 5);
}

TEST(Catalogue, MemoSweepsWhatNobodyWouldBeServed) {
  memo m;
  base::Time t = absl::FromUnixSeconds(1000);
  // The clock reads t by reference, so adding to t moves time for the memo without waiting.
  m.clock = [&] { return t; };
  int loads = 0;
  std::function<base::Result<int>()> ok = [&]() -> base::Result<int> { return ++loads; };
  ASSERT_TRUE(m.get<int>("fields|a", std::chrono::seconds(60), false, ok));
  ASSERT_TRUE(m.get<int>("inputs-state", std::chrono::seconds(600), false, ok));
  t += absl::Seconds(90);
  // fields|a is past its 60 seconds and goes; the other is still young.
  ASSERT_TRUE(m.get<int>("fields|b", std::chrono::seconds(60), false, ok));
  EXPECT_EQ(m.size(), 2u);
  // Within a minute of the last sweep nothing is swept.
  t += absl::Seconds(30);
  // This is 30 seconds after the last sweep, so fields|c joins fields|b and inputs-state and
  // nothing is dropped.
  ASSERT_TRUE(m.get<int>("fields|c", std::chrono::seconds(60), false, ok));
  EXPECT_EQ(m.size(), 3u);
  // A key asked now with a longer age is judged by that age, and served.
  t += absl::Seconds(60);
  // fields|b is now 90 seconds old, past the 60 it was loaded with. It survives the sweep only
  // because the age asked for in this call counts, so its value 3 is served and the load count
  // stays at 4.
  EXPECT_EQ(**m.get<int>("fields|b", std::chrono::seconds(3600), false, ok), 3);
  EXPECT_EQ(loads, 4);
  EXPECT_EQ(m.size(), 2u);  // fields|c went, inputs-state stays
}

TEST(Catalogue, VisibleTo) {
  DataSources all;
  all.Indexes = {{.Name = "web", .Count = 5}, {.Name = "_internal", .Count = 7}};
  all.Events = 12;
  EXPECT_EQ(all.visibleTo({"*", "_*"}).Events, 12);
  // A plain "*" does not admit names that start with an underscore; those need "_*".
  DataSources v = all.visibleTo({"*"});
  ASSERT_EQ(v.Indexes.size(), 1u);
  EXPECT_EQ(v.Indexes[0].Name, "web");
  EXPECT_EQ(v.Events, 5);
  // Filtering returns a new value and leaves the full one as it was, so one answer can serve
  // callers with different rights.
  EXPECT_EQ(all.Events, 12);
}

// An engine started without ClickHouse: each route says so, none reaches
// for the client it does not have.
TEST(Catalogue, WithoutClickHouseEveryRouteSaysSo) {
  testutil::TempDir dir("orvanel-catalogue-noch");
  auto accounts = auth::Open(dir.path());
  ASSERT_TRUE(accounts) << accounts.error().message();
  std::shared_ptr<auth::Store> store = std::move(*accounts);
  ASSERT_TRUE(store->CreateUser("root", "", "admin", "correct-horse-battery-9", false));
  // An admin with a full token gets past the access checks, so that the 503 below can only be
  // about ClickHouse.
  auto token = store->CreateTokenWith("root", {.Name = "t", .Scope = "full"});
  ASSERT_TRUE(token);
  auto st = state::OpenFiles(dir.path() + "/state");
  ASSERT_TRUE(st) << st.error().message();
  server::Config cfg;
  cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
  cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
  cfg.BudgetPerMinute = -1;
  cfg.State = std::shared_ptr<state::Store>(std::move(*st));
  routes::Areas areas;
  areas.Accounts->Auth = store;
  auto srv = routes::New(std::move(cfg), std::move(areas));
  // With a client, deleting an index that nobody made answers 404, as the Indexes test shows. The
  // 503 here means the missing client is noticed first.
  for (auto [method, target] : {std::pair{"GET", "/api/fields"}, {"GET", "/api/datasources"}, {"GET", "/api/indexes"},
                                {"DELETE", "/api/indexes/web"}}) {
    MemoryWriter w;
    server::Request r = server::testing::MakeRequest(method, target);
    r.header.Add("Authorization", "Bearer " + token->Secret);
    srv->ServeHTTP(w, r);
    EXPECT_EQ(w.status, 503) << method << " " << target << ": " << w.body;
    EXPECT_NE(w.body.find("no ClickHouse is configured"), std::string::npos) << w.body;
  }
}

// The name is made once per process, so the tests of the fixture that run in one process share it.
const std::string kDB = testutil::UniqueName("catalogue_api_it_");
constexpr std::string_view kPassword = "correct-horse-battery-9";

// The route table over the stand-in with four indexes inserted in many
// batches, so that the table has many parts.
class CatalogueIT : public routes::testing::StandinTest {
 protected:
  CatalogueIT() : StandinTest(kDB, "orvanel-catalogue-api") {}
  void SetUp() override {
    // Parts stay apart so that counting has several to go through.
    OpenStandin({fmt::format("SYSTEM STOP MERGES {}.`events`", chsql::Quote(kDB))});
    // A skip or fatal failure inside OpenStandin ends only that function. Without this return
    // SetUp would go on and use a client that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto ctx = base::Context::Background();
    base::Time now = absl::Now();
    const char* indexes[] = {"web", "auth", "fw", "_internal", "web_x", "webax"};
    // Event number n, counted from 1 to 60, is 5 * n minutes old, so the newest is 5 minutes and
    // the oldest 5 hours old, well inside the default 24 hours. Shifting the index by the batch
    // number gives each of the six indexes exactly ten events, the figure most counts below rest
    // on.
    for (int batch = 0; batch < 6; ++batch) {
      std::vector<std::string> rows;
      for (int i = 0; i < 10; ++i) {
        std::string t =
            absl::FormatTime("%Y-%m-%d %H:%M:%E3S", now - absl::Minutes(5 * (batch * 10 + i + 1)), absl::UTCTimeZone());
        std::string index = indexes[(batch + i) % 6];
        // Only events in auth carry "user". The Fields test relies on this to see whether ann is
        // shown fields from an index she may not read.
        std::string field = index == "auth" ? "user" : "status";
        // Doubled braces are literal braces to fmt. The field name with a backtick is there to
        // test the quoting of names taken from a request.
        rows.push_back(fmt::format(
            R"({{"_time":"{}","_indextime":"{}","index":"{}","host":"h{}","source":"s{}","sourcetype":"st{}",)"
            R"("_raw":"event {}","fields":{{"{}":"v{}","we`ird":1}}}})",
            t, t, index, i % 3, i % 2, i % 2, i, field, i % 4));
      }
      // One insert per batch, with merges stopped, leaves several parts for the counting to work
      // through.
      ASSERT_TRUE(client->Insert(ctx, chsql::Quote(kDB) + ".`events`", rows));
    }
    auto st = state::OpenFiles(dir.path() + "/state");
    ASSERT_TRUE(st) << st.error().message();
    server::Config cfg;
    cfg.Audit = std::shared_ptr<auth::Audit>(auth::NewAudit(dir.path()));
    cfg.Logger = logx::New(std::make_shared<logx::MemorySink>(), "text");
    cfg.BudgetPerMinute = -1;
    cfg.Client = *client;
    cfg.Database = std::string(kDB);
    cfg.State = std::shared_ptr<state::Store>(std::move(*st));
    routes::Areas areas;
    areas.Accounts->Auth = accounts;
    // The smallest bound makes one computation stop before all parts are counted, which lets the
    // Indexes test watch "counted" grow.
    areas.Catalogue->CountBound = 1;
    srv = routes::New(std::move(cfg), std::move(areas));
    for (auto [name, role] : {std::pair{"ann", "user"}, {"root", "admin"}}) {
      ASSERT_TRUE(accounts->CreateUser(name, "", role, std::string(kPassword), false));
    }
    auth::UserUpdate up;
    // The outer optional says that the setting is to change, the inner one holds the new list.
    up.Indexes = std::optional<std::vector<std::string>>(std::vector<std::string>{"web"});
    ASSERT_TRUE(accounts->Update("ann", up));
  }

  // Sends one request as the given account and checks the status without stopping the test. A body
  // that is not JSON, such as the empty one of a 204, comes back as a default Value.
  json::Value call(const std::string& method, const std::string& target, const std::string& who, int want,
                   std::string body = "") {
    MemoryWriter w;
    server::Request r = Signed(method, target, who, "full", std::move(body));
    srv->ServeHTTP(w, r);
    EXPECT_EQ(w.status, want) << method << " " << target << ": " << w.body;
    auto v = json::Parse(w.body);
    return v ? *v : json::Value();
  }

  // Gives an empty list for anything but an array. Each entry must have the key, since Find's
  // result is used without a check.
  std::vector<std::string> names(const json::Value& list, std::string_view key = "name") {
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& e : list.items()) out.push_back(e.Find(key)->AsString());
    }
    return out;
  }

  std::unique_ptr<server::Server> srv;
};

TEST_F(CatalogueIT, Fields) {
  json::Value all = call("GET", "/api/fields", "root", 200);
  EXPECT_EQ(all.Find("sample")->AsInt64(), 50);  // _internal left out
  auto fields = names(*all.Find("fields"));
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 3),
            (std::vector<std::string>{"host", "source", "sourcetype"}));
  EXPECT_NE(std::find(fields.begin(), fields.end(), "user"), fields.end());

  // ann reads only web, so ten events are sampled and "user", found only in auth, must not show.
  json::Value web = call("GET", "/api/fields", "ann", 200);
  EXPECT_EQ(web.Find("sample")->AsInt64(), 10);
  auto annFields = names(*web.Find("fields"));
  EXPECT_EQ(std::find(annFields.begin(), annFields.end(), "user"), annFields.end());

  // web_* matches web_x, never webax
  EXPECT_EQ(call("GET", "/api/fields?index=web_*", "root", 200).Find("sample")->AsInt64(), 10);
  // The bare "*" is dropped instead of widening the scope: web, web_x and webax give 30, where all
  // ordinary indexes would give 50.
  EXPECT_EQ(call("GET", "/api/fields?index=web*&index=*", "root", 200).Find("sample")->AsInt64(), 30);
  // A platform index is left out by default but answers when root asks for it by name.
  EXPECT_EQ(call("GET", "/api/fields?index=_internal", "root", 200).Find("sample")->AsInt64(), 10);

  json::Value host = call("GET", "/api/fields?index=web&field=host", "root", 200);
  EXPECT_EQ(host.Find("sample")->AsInt64(), 10);
  EXPECT_EQ(host.Find("values")->items().size(), 3u);
  // %60 is an encoded backtick. All events carry this field, so anything below 50 would mean the
  // name was quoted wrongly on its way into the SQL.
  json::Value odd = call("GET", "/api/fields?field=we%60ird", "root", 200);
  EXPECT_EQ(odd.Find("sample")->AsInt64(), 50);
  EXPECT_EQ(call("GET", "/api/fields?field=nothere", "root", 200).Find("sample")->AsInt64(), 0);
  // A range that ends before it starts is an empty answer, not a bad request.
  EXPECT_EQ(call("GET", "/api/fields?earliest=-1m&latest=-2h", "root", 200).Find("sample")->AsInt64(), 0);

  EXPECT_EQ(call("GET", "/api/fields?tz=Mars/Base", "root", 400).Find("error")->AsString(),
            "unknown time zone \"Mars/Base\"; use an IANA name such as Europe/Berlin");
  EXPECT_TRUE(call("GET", "/api/fields?earliest=bogus", "root", 400).Find("error")->AsString().starts_with("earliest: "));
}

TEST_F(CatalogueIT, DataSources) {
  for (std::string bad : {"0", "721", "-1", "abc"}) {
    EXPECT_EQ(call("GET", "/api/datasources?hours=" + bad, "root", 400).Find("error")->AsString(),
              "hours must be a number from 1 to 720");
  }
  call("GET", "/api/datasources?hours=720", "root", 200);
  // An empty value counts as not given and falls back to 24 hours.
  json::Value all = call("GET", "/api/datasources?hours=", "root", 200);
  EXPECT_EQ(all.Find("hours")->AsInt64(), 24);
  // Unlike the field summary, this overview includes _internal for an account that may read it,
  // hence 60 and not 50.
  EXPECT_EQ(all.Find("events")->AsInt64(), 60);
  auto list = names(*all.Find("indexes"));
  ASSERT_EQ(list.size(), 6u);
  // All six indexes hold ten events, so it is not a smaller count that puts the platform's own
  // index last.
  EXPECT_EQ(list.back(), "_internal");
  const json::Value& first = all.Find("indexes")->items()[0];
  // The trend has 24 buckets whatever the hours, so a request for 48 hours gets buckets of two
  // hours.
  EXPECT_EQ(first.Find("trend")->items().size(), 24u);
  EXPECT_TRUE(first.Find("sourcetypes")->items()[0].Find("last"));
  EXPECT_FALSE(first.Find("hosts")->items()[0].Find("last"));

  // root has just asked for the same 24 hours, so this also shows that an answer is cut down to
  // each caller's indexes.
  json::Value web = call("GET", "/api/datasources", "ann", 200);
  EXPECT_EQ(names(*web.Find("indexes")), std::vector<std::string>{"web"});
  EXPECT_EQ(web.Find("events")->AsInt64(), 10);
  // The user role reads "*" without "_*": _internal is left out.
  auth::UserUpdate up;
  // This sets the outer optional to an empty inner one: the account's own list is removed and the
  // role decides again. Leaving the outer one empty would change nothing.
  up.Indexes.emplace(std::nullopt);
  ASSERT_TRUE(accounts->Update("ann", up));
  json::Value role = call("GET", "/api/datasources", "ann", 200);
  EXPECT_EQ(role.Find("events")->AsInt64(), 50);
}

// Before the first load there is no events table: the catalogue holds
// nothing, which is not a failure, and nothing is kept that would hide the
// first events. A missing database and other ClickHouse errors still fail.
TEST_F(CatalogueIT, NoEventsTableYet) {
  auto ctx = base::Context::Background();
  std::string db = chsql::Quote(kDB);
  // Asks each reading route while there is no events table and expects a normal 200 with nothing
  // in it. Two of these requests are repeated word for word after the first insert, so an empty
  // answer kept in the memo would be caught there.
  auto empty = [&](const std::string& step) {
    SCOPED_TRACE(step);
    json::Value ds = call("GET", "/api/datasources?hours=48", "root", 200);
    EXPECT_EQ(ds.Find("hours")->AsInt64(), 48);
    EXPECT_EQ(ds.Find("buckets")->AsInt64(), 24);
    EXPECT_EQ(ds.Find("events")->AsInt64(), 0);
    EXPECT_TRUE(ds.Find("indexes")->items().empty());
    EXPECT_TRUE(ds.Find("checked_at"));
    json::Value f = call("GET", "/api/fields?index=web&earliest=-2h", "root", 200);
    EXPECT_EQ(f.Find("sample")->AsInt64(), 0);
    ASSERT_EQ(f.Find("index")->items().size(), 1u);
    EXPECT_EQ(f.Find("index")->items()[0].AsString(), "web");
    // With nothing to list, the member is absent instead of being an empty array.
    EXPECT_FALSE(f.Find("fields"));
    json::Value v = call("GET", "/api/fields?field=host", "ann", 200);
    EXPECT_EQ(v.Find("field")->AsString(), "host");
    EXPECT_FALSE(v.Find("values"));
    EXPECT_EQ(call("GET", "/api/indexes?refresh=1", "root", 200).Find("indexes")->items().size(), 0u);
  };
  ASSERT_TRUE(client->Exec(ctx, "DROP TABLE " + db + ".`events`"));
  empty("no table");

  // The first events count at once, although the empty answers came a moment ago.
  for (const auto& sql : schema::Statements(kDB)) ASSERT_TRUE(client->Exec(ctx, sql)) << sql;
  // One minute ago falls inside both windows asked for below, 48 hours and 2 hours.
  std::string t = absl::FormatTime("%Y-%m-%d %H:%M:%E3S", absl::Now() - absl::Minutes(1), absl::UTCTimeZone());
  std::vector<std::string> rows = {fmt::format(
      R"({{"_time":"{0}","_indextime":"{0}","index":"web","host":"h","source":"s","sourcetype":"st",)"
      R"("_raw":"first","fields":{{"status":"200"}}}})",
      t)};
  ASSERT_TRUE(client->Insert(ctx, db + ".`events`", rows));
  EXPECT_EQ(call("GET", "/api/datasources?hours=48", "root", 200).Find("events")->AsInt64(), 1);
  EXPECT_EQ(call("GET", "/api/fields?index=web&earliest=-2h", "root", 200).Find("sample")->AsInt64(), 1);

  // A table that is there but cannot answer is a failure.
  ASSERT_TRUE(client->Exec(ctx, "DROP TABLE " + db + ".`events`"));
  ASSERT_TRUE(client->Exec(ctx, "CREATE TABLE " + db + ".`events` (`x` UInt8) ENGINE = Memory"));
  // From here on each request uses a window not asked for before in this test, so a kept answer
  // cannot hide the error.
  EXPECT_TRUE(call("GET", "/api/datasources?hours=2", "root", 502).Find("error")->AsString().starts_with("ClickHouse: "));
  EXPECT_TRUE(call("GET", "/api/fields?earliest=-3h", "root", 502).Find("error")->AsString().starts_with("ClickHouse: "));
  ASSERT_TRUE(client->Exec(ctx, "DROP DATABASE " + db));
  // A missing table reads as an empty catalogue, but a missing database is reported as a failure.
  std::string gone = call("GET", "/api/datasources?hours=3", "root", 502).Find("error")->AsString();
  EXPECT_NE(gone.find("does not exist"), std::string::npos) << gone;
  call("GET", "/api/fields?earliest=-4h", "root", 502);
}

TEST_F(CatalogueIT, Indexes) {
  json::Value first = call("GET", "/api/indexes", "root", 200);
  // The totals are complete at once, although the count per index has covered only part of the
  // table, as "counted" between 0 and 1 shows.
  EXPECT_EQ(first.Find("totals")->Find("events")->AsInt64(), 60);
  double counted = *first.Find("counted")->AsDouble();
  EXPECT_GT(counted, 0);
  EXPECT_LT(counted, 1);
  // Each refresh counts further parts and keeps the earlier ones, so the share climbs to 1. The
  // limit of ten rounds turns a count that stalls into a failed check instead of an endless loop.
  for (int i = 0; i < 10 && counted < 1; ++i) {
    counted = *call("GET", "/api/indexes?refresh=1", "root", 200).Find("counted")->AsDouble();
  }
  EXPECT_EQ(counted, 1);
  json::Value full = call("GET", "/api/indexes", "root", 200);
  int64_t sum = 0;
  for (const auto& e : full.Find("indexes")->items()) sum += *e.Find("events")->AsInt64();
  EXPECT_EQ(sum, 60);
  EXPECT_EQ(names(*full.Find("indexes")).back(), "_internal");
  EXPECT_TRUE(full.Find("indexes")->items().back().Find("builtin")->AsBool());

  json::Value made = call("PUT", "/api/indexes/firewall", "root", 200, R"({"description":"  edge  "})");
  EXPECT_EQ(made.Find("description")->AsString(), "edge");
  EXPECT_EQ(made.Find("created_by")->AsString(), "root");
  // The new index holds no events and no refresh is asked for, yet it must be listed: a PUT has to
  // show in spite of the answer kept just before.
  json::Value listed = call("GET", "/api/indexes", "root", 200);
  bool found = false;
  for (const auto& e : listed.Find("indexes")->items()) {
    if (e.Find("name")->AsString() != "firewall") continue;
    found = true;
    EXPECT_TRUE(e.Find("made")->AsBool());
    EXPECT_FALSE(e.Find("readers")->items().empty());
  }
  EXPECT_TRUE(found);
  // A second PUT on the same name changes the entry instead of failing, and the audit log below
  // counts it as an update.
  call("PUT", "/api/indexes/firewall", "root", 200, R"({"description":"second"})");

  struct bad {
    std::string name, body, error;
  };
  // Each case is refused with 400. An empty error means that only the status is checked, and in
  // the last case the \n is a JSON escape, so the description really contains a line break.
  for (const auto& c : std::vector<bad>{
           {"_x", "{}", "_x: names that start with _ are the platform's own indexes"},
           {"Web", "{}",
            "bad index name \"Web\": lowercase letters, digits, _ and -, starting with a letter or digit, up to 63 "
            "characters"},
           {std::string(64, 'a'), "{}", ""},
           {"ok", fmt::format(R"({{"description":"{}"}})", std::string(301, 'x')),
            "the description is longer than 300 characters"},
           {"ok", R"({"description":"two\nlines"})", "the description is one line of text"},
       }) {
    std::string err = call("PUT", "/api/indexes/" + c.name, "root", 400, c.body).Find("error")->AsString();
    if (!c.error.empty()) {
      EXPECT_EQ(err, c.error);
    }
  }
  // Both limits are inclusive: 63 characters of name and 300 of description pass, while 64 and 301
  // were refused above.
  call("PUT", "/api/indexes/" + std::string(63, 'a'), "root", 200,
       fmt::format(R"({{"description":"{}"}})", std::string(300, 'x')));
  // web holds events but was never made through PUT, so there is no entry to delete.
  EXPECT_EQ(call("DELETE", "/api/indexes/web", "root", 404).Find("error")->AsString(),
            "no index web was made on the page");
  call("DELETE", "/api/indexes/firewall", "root", 204);
  call("GET", "/api/indexes", "ann", 403);

  // The audit log holds one JSON object per line; only events whose name starts with "index." are
  // counted.
  std::ifstream in(auth::AuditPath(dir.path()));
  std::map<std::string, int> events;
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (v && v->Find("event")->AsString().starts_with("index.")) events[v->Find("event")->AsString()]++;
  }
  // The two creations are firewall and the name of 63 letters.
  EXPECT_EQ(events["index.create"], 2);
  // Refused requests are logged too: one real update of firewall and the five bad PUTs make six.
  EXPECT_EQ(events["index.update"], 6);
  // One is the refused delete of web, the other the real one of firewall.
  EXPECT_EQ(events["index.delete"], 2);
}

}  // namespace
}  // namespace orvanel::catalogue::api
