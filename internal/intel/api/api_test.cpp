// The intel routes over a whole engine on a loopback port: the manager over
// the engine's state store and the ClickHouse stand-in, feeds served by a
// loopback HTTP server, every answer, log line and audit line checked for
// the feeds' secrets.
#include "internal/intel/api/api.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/intel/api/internal.h"
#include "internal/intel/httpd_testing.h"
#include "internal/intel/sightings.h"
#include "internal/routes/testengine_test.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/deadline.h"

namespace orvanel::intel::api {
namespace {

using server::testing::Response;

using server::testing::Body;
using server::testing::Str;
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m && m->is_number() ? m->AsInt64().value_or(-1) : -1;
}
const json::Value& At(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.is_object() ? v.Find(key) : nullptr;
  return m ? *m : null;
}

constexpr std::string_view kSecret = "S3CR3T-KEY-98765";

struct Route {
  std::string method, path, body;
  bool write;
};
const std::vector<Route>& AllRoutes() {
  static const std::vector<Route> routes = {
      {"GET", "/api/intel", "", false},
      {"GET", "/api/intel/presets", "", false},
      {"GET", "/api/intel/overview", "", false},
      {"GET", "/api/intel/indicators", "", false},
      {"GET", "/api/intel/indicator?value=1.2.3.4", "", false},
      {"POST", "/api/intel/check", R"({"values": ["1.2.3.4"]})", false},
      {"POST", "/api/intel/feeds", R"({"feed": {"name": "x", "kind": "list"}})", true},
      {"GET", "/api/intel/feeds/x", "", false},
      {"PUT", "/api/intel/feeds/x", "{}", true},
      {"DELETE", "/api/intel/feeds/x", "", true},
      {"POST", "/api/intel/feeds/x/refresh", "", true},
      {"GET", "/api/intel/feeds/x/list", "", false},
      {"POST", "/api/intel/feeds/x/list", "{}", true},
      {"GET", "/api/intel/progress/_build", "", false},
      {"POST", "/api/intel/preview", "{}", true},
      {"POST", "/api/intel/taxii/discover", "{}", true},
      {"GET", "/api/intel/allowlist", "", false},
      {"PUT", "/api/intel/allowlist", R"({"entries": []})", true},
      {"POST", "/api/intel/allowlist/preview", R"({"entries": []})", true},
      {"GET", "/api/intel/settings", "", false},
      {"PUT", "/api/intel/settings", "{}", true},
      {"POST", "/api/intel/build", "", true},
  };
  return routes;
}

TEST(IntelAPI, WithoutAManagerEveryRouteAnswers404AfterTheGuard) {
  struct Engine : routes::testing::Engine {
    Engine() : routes::testing::Engine("orvanel-intel-none") {
      SignIn("rita", "Rita", "readonly");
      Serve(routes::Areas{});
    }
  } e;
  ASSERT_EQ(AllRoutes().size(), 22u);
  for (const Route& rt : AllRoutes()) {
    SCOPED_TRACE(rt.method + " " + rt.path);
    Response r = e.Do(rt.method, rt.path, rt.body);
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(Str(Body(r), "error"), "threat intelligence needs a state store and ClickHouse");
    EXPECT_EQ(Str(Body(r), "kind"), "not_found");
    EXPECT_EQ(e.Do(rt.method, rt.path, rt.body, "rita").status, rt.write ? 403 : 404);
  }
}

TEST(IntelAPI, AuditURLKeepsNoKeyOrPassword) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://feed.example/list.txt", "https://feed.example/list.txt"},
      {"https://feed.example:8443/api/v1/ips?apikey=abc123&x=1#frag", "https://feed.example:8443/api/v1/ips"},
      {"http://bob:hunter22@taxii.example/taxii2/", "http://taxii.example/taxii2/"},
      {"https://feed.example/x.csv?key={key}", "https://feed.example/x.csv"},
      {"not a url ?token=zzz", "not a url "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(auditURL(c.in), c.want) << c.in;
}

TEST(IntelAPI, SplitList) {
  EXPECT_EQ(splitList(" ip, domain,,  ,sha256 "), (std::vector<std::string>{"ip", "domain", "sha256"}));
  EXPECT_TRUE(splitList("").empty());
}

// A feed source on loopback: "/ips.txt" lists three values, "/key" wants
// the secret in its query, "/big" lists 150 addresses.
std::string FeedBody(const testing::Req& r) {
  if (r.target.starts_with("/ips.txt")) {
    return testing::Reply(200, "OK", "198.51.100.7\n203.0.113.9\nevil.example.com\n");
  }
  if (r.target.starts_with("/other.txt")) return testing::Reply(200, "OK", "192.0.2.77\n");
  if (r.target.starts_with("/key")) {
    if (r.target.find(std::string(kSecret)) == std::string::npos) return testing::Reply(403, "Forbidden", "");
    return testing::Reply(200, "OK", "keyed.example.net\n");
  }
  return testing::Reply(404, "Not Found", "");
}

class IntelAPIIT : public ::testing::Test {
 protected:
  struct Engine : routes::testing::Engine {
    std::shared_ptr<Manager> m;
    std::optional<ch::Client> client;
    std::string db;
    std::shared_ptr<std::atomic<int64_t>> shift = std::make_shared<std::atomic<int64_t>>(0);
    // Holds every reach for ClickHouse while closed, so a test can tell work
    // the answer waited for from work left running behind it. A reach that
    // waits out the deadline marks the gate, which then holds nothing more,
    // so a fault fails the test rather than hanging it.
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      bool closed = false, overdue = false;
      int reached = 0;
      void Pass() {
        std::unique_lock l(mu);
        if (!closed) return;
        ++reached;
        cv.notify_all();
        if (overdue) return;
        if (!cv.wait_for(l, testutil::kWait, [&] { return !closed; })) overdue = true;
      }
      void Close() {
        std::lock_guard l(mu);
        closed = true;
        overdue = false;
        reached = 0;
      }
      // Waits for a reach while closed; then opens. False: none came, or one
      // waited out the deadline (the caller sat on the held work).
      bool OpenAfterReach() {
        std::unique_lock l(mu);
        const bool held = cv.wait_for(l, std::chrono::seconds(120), [&] { return reached > 0; }) && !overdue;
        closed = false;
        cv.notify_all();
        return held;
      }
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    Engine() : routes::testing::Engine("orvanel-intel-api") {
      SignIn("rita", "Rita", "readonly");
      client = testutil::StandIn();
      if (!client) return;
      db = testutil::UniqueName("intelapi_");
      auto ctx = base::Context::Background();
      (void)client->Exec(ctx, "DROP DATABASE IF EXISTS `" + db + "`");
      (void)client->Exec(ctx, "CREATE DATABASE `" + db + "`");
      m = std::make_shared<Manager>();
      m->State = st.get();
      m->DB = db;
      m->Key = secrets::Generate();
      m->Logger = logx::New(sink, "text");
      m->Allow = [](const egress::IP&) { return true; };  // the feeds are on loopback
      m->Now = [s = shift] { return absl::Now() + absl::Seconds(s->load()); };
      m->Nodes = [c = *client, g = gate] {
        g->Pass();
        return std::vector<Node>{{"local", c, std::nullopt}};
      };
      routes::Areas areas;
      areas.Intel = m;
      Serve(std::move(areas));
    }
    ~Engine() override {
      Stop();
      m.reset();  // waits for its refreshes
      if (client) (void)client->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
    }
    // The progress record once there is one and it no longer runs.
    json::Value Settled(const std::string& id) {
      json::Value p;
      for (testutil::Deadline d; d.Before();) {
        Response r = Do("GET", "/api/intel/progress/" + id);
        p = Body(r);
        if (r.status == 200 && Str(p, "state") != "running") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return p;
    }
    std::vector<std::string> Events(std::string_view prefix) {
      std::vector<std::string> out;
      for (const auto& ev : AuditEvents()) {
        std::string name = Str(ev, "event");
        if (!name.starts_with(prefix)) continue;
        const std::string target = Str(ev, "target");
        out.push_back(name + " " + (target == "<absent>" ? "" : target) +
                      (Str(ev, "error") == "<absent>" ? "" : " failed"));
      }
      return out;
    }
  };

  void SetUp() override {
    e = std::make_unique<Engine>();
    if (!e->client) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  }

  std::unique_ptr<Engine> e;
  testing::Server feeds{FeedBody};
  std::vector<std::string> answers;  // every answer body, for the secret check

  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& who = "alice") {
    Response r = e->Do(method, target, body, who);
    answers.push_back(r.body);
    return r;
  }
  std::string Feed(std::string_view name, std::string_view path, bool wait = true, std::string extra = "") {
    Response r = Do("POST", "/api/intel/feeds",
                    fmt::format(R"({{"feed": {{"name": "{}", "kind": "url", "url": "{}{}", "format": "text",
                                   "enabled": true, "confidence": 90{}}}, "wait": {}}})",
                                name, feeds.base(), path, extra, wait ? "true" : "false"));
    EXPECT_EQ(r.status, 201) << r.body;
    return Str(At(Body(r), "feed"), "id");
  }
};

TEST_F(IntelAPIIT, AnEmptyEngine) {
  json::Value v = Body(Do("GET", "/api/intel"));
  EXPECT_EQ(At(v, "feeds").size(), 0u);
  EXPECT_TRUE(At(v, "feeds").is_array());
  EXPECT_EQ(json::Encode(At(v, "fields")), json::Encode(At(v, "default_fields")));
  EXPECT_TRUE(At(v, "auto").AsBool());
  EXPECT_TRUE(At(v, "build").is_null());
  EXPECT_TRUE(At(v, "can_edit").AsBool());
  EXPECT_FALSE(At(Body(Do("GET", "/api/intel", "", "rita")), "can_edit").AsBool());
  EXPECT_EQ(Int(At(v, "settings"), "min_confidence"), 50);

  // The catalogue, and the feed made from a preset: the later in name order.
  for (std::string name : {"Zeta copy", "Alpha copy"}) {
    Response made = Do("POST", "/api/intel/feeds",
                       R"({"feed": {"name": ")" + name + R"(", "kind": "preset", "preset": "tor-exits", "enabled": false}})");
    ASSERT_EQ(made.status, 201) << made.body;
  }
  json::Value presets = Body(Do("GET", "/api/intel/presets"));
  EXPECT_EQ(At(presets, "presets").size(), 9u);
  EXPECT_EQ(Str(At(presets, "added"), "tor-exits"), "tor-exits");  // "Zeta copy" came first and took the id
  EXPECT_EQ(Str(At(Body(Do("GET", "/api/intel/feeds/tor-exits-2")), "feed"), "name"), "Alpha copy");
  const json::Value page = Body(Do("GET", "/api/intel"));
  EXPECT_EQ(Str(At(At(page, "feeds").items()[1], "preset_info"), "id"), "tor-exits");

  Response p = Do("GET", "/api/intel/progress/_build");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(Str(Body(p), "error"), "nothing runs or ran for it on this engine");

  for (auto [hours, want] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 24}, {"2161", 24}, {"abc", 24}, {"2160", 2160}, {"1", 1}, {"", 24}}) {
    Response r = Do("GET", "/api/intel/overview?hours=" + hours);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Int(Body(r), "hours"), want) << hours;
  }

  // Checks: the values, then the text's pieces in order; none; more than 100.
  Response c = Do("POST", "/api/intel/check", R"({"values": ["1.2.3.4"], "text": "a.example, b.example;c.example\td.example"})");
  ASSERT_EQ(c.status, 200) << c.body;
  std::vector<std::string> inputs;
  const json::Value checked = Body(c);
  for (const auto& r : At(checked, "results").items()) inputs.push_back(Str(r, "input"));
  EXPECT_EQ(inputs, (std::vector<std::string>{"1.2.3.4", "a.example", "b.example", "c.example", "d.example"}));
  EXPECT_EQ(Int(Body(c), "max"), 100);
  Response none = Do("POST", "/api/intel/check", R"({"values": [], "text": " ,; "})");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Str(Body(none), "error"), "no values to check");
  std::string many = R"({"values": [)";
  for (int i = 0; i < 150; ++i) many += fmt::format("{}\"10.0.0.{}\"", i ? "," : "", i);
  Response lots = Do("POST", "/api/intel/check", many + "]}");
  EXPECT_EQ(At(Body(lots), "results").size(), 100u) << lots.body.substr(0, 300);
  Response big = Do("POST", "/api/intel/check",
                    R"({"text": ")" + std::string((1 << 20) + 1 - 12, 'a') + R"("})");
  EXPECT_EQ(big.status, 400);
  EXPECT_TRUE(Str(Body(big), "error").starts_with("bad request body: ")) << big.body;

  // 5001 allowlist entries: refused, nothing written, no build, audited.
  std::string entries = R"({"entries": [)";
  for (int i = 0; i < 5001; ++i) entries += fmt::format("{}{{\"value\": \"10.{}.{}.1\"}}", i ? "," : "", i / 250, i % 250);
  Response a = Do("PUT", "/api/intel/allowlist", entries + "]}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Str(Body(a), "error"), "at most 5000 allowlist entries");
  EXPECT_EQ(Str(Body(a), "kind"), "invalid");
  EXPECT_EQ(At(Body(Do("GET", "/api/intel/allowlist")), "entries").size(), 0u);
  EXPECT_EQ(Do("GET", "/api/intel/progress/_build").status, 404);
  EXPECT_EQ(e->Events("intel.allowlist"), (std::vector<std::string>{"intel.allowlist  failed"}));

  // A build of nothing is a success; a second while one runs is refused.
  Response b = Do("POST", "/api/intel/build");
  EXPECT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(Int(At(Body(b), "active"), "version"), 0);
  EXPECT_EQ(e->Events("intel.build"), (std::vector<std::string>{"intel.build "}));
  ASSERT_TRUE(e->m->begin(kBuildKey, "bob", "building"));
  Response busy = Do("POST", "/api/intel/build");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Str(Body(busy), "error"), "the feed is being refreshed; wait for it to finish");
}

TEST_F(IntelAPIIT, FeedsAndLists) {
  // Off: no refresh, no progress.
  Response off = Do("POST", "/api/intel/feeds",
                    R"({"feed": {"name": "Quiet", "kind": "url", "url": ")" + feeds.base() + R"(/ips.txt", "enabled": false}})");
  ASSERT_EQ(off.status, 201) << off.body;
  EXPECT_TRUE(At(Body(off), "list").is_null());
  EXPECT_EQ(Body(off).Find("progress"), nullptr);
  EXPECT_EQ(Str(At(At(Body(off), "feed"), "status"), "state"), "disabled");

  // Waited for: the indicators are in.
  std::string id = Feed("Blocklist", "/ips.txt");
  ASSERT_EQ(id, "blocklist");
  json::Value shown = Body(Do("GET", "/api/intel/feeds/blocklist"));
  EXPECT_EQ(Int(At(At(shown, "feed"), "status"), "count"), 3);
  EXPECT_EQ(Body(Do("GET", "/api/intel/feeds/blocklist")).Find("list_size"), nullptr);

  // An unreachable source: the feed is added and the answer says why.
  Response down = Do("POST", "/api/intel/feeds",
                     R"({"feed": {"name": "Down", "kind": "url", "url": "http://127.0.0.1:1/x.txt", "enabled": true}, "wait": true})");
  EXPECT_EQ(down.status, 201) << down.body;
  EXPECT_NE(Str(Body(down), "error"), "<absent>");
  EXPECT_EQ(Str(At(At(Body(down), "feed"), "status"), "state"), "failing");

  // A list feed whose first items do not parse stays added.
  Response bad = Do("POST", "/api/intel/feeds",
                    R"({"feed": {"name": "Hand", "kind": "list", "enabled": true}, "list": {"text": "{not json", "format": "json"}})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Do("GET", "/api/intel/feeds/hand").status, 200);
  std::string text;
  for (int i = 0; i < 150; ++i) text += fmt::format("10.9.{}.{}\n", i / 100, i % 100);
  Response edit = Do("POST", "/api/intel/feeds/hand/list",
                     json::Encode(json::Value(json::Value::Object{{"text", text}, {"threat", "Botnet C2"}})));
  ASSERT_EQ(edit.status, 200) << edit.body;
  EXPECT_EQ(Int(At(Body(edit), "result"), "added"), 150);
  e->Settled("hand");
  e->shift->store(60);  // added a minute later
  Response pet = Do("POST", "/api/intel/feeds/hand/list", R"({"text": "pet.example.org", "threat": "phish"})");
  ASSERT_EQ(pet.status, 200) << pet.body;
  e->Settled("hand");
  e->shift->store(0);
  EXPECT_EQ(Int(Body(Do("GET", "/api/intel/feeds/hand")), "list_size"), 151);
  struct Page {
    std::string query;
    size_t items;
    int64_t total;
    std::string first;
  };
  for (const Page& p : std::vector<Page>{{"limit=0", 100, 151, "pet.example.org"},
                                         {"limit=1000", 151, 151, "pet.example.org"},
                                         {"offset=-5", 0, 151, ""},
                                         {"offset=151", 0, 151, ""},
                                         {"offset=150&limit=10", 1, 151, ""},
                                         {"q=BOTNET", 100, 150, ""},
                                         {"q=PHISH", 1, 1, "pet.example.org"},
                                         {"q=%20pet.example%20", 1, 1, "pet.example.org"}}) {
    json::Value v = Body(Do("GET", "/api/intel/feeds/hand/list?" + p.query));
    EXPECT_EQ(At(v, "items").size(), p.items) << p.query;
    EXPECT_EQ(Int(v, "total"), p.total) << p.query;
    if (!p.first.empty()) {
      EXPECT_EQ(Str(At(v, "items").items()[0], "value"), p.first) << p.query;
    }
  }
  EXPECT_EQ(At(Body(Do("GET", "/api/intel/feeds/nope/list")), "items").size(), 0u);
  Response notlist = Do("POST", "/api/intel/feeds/blocklist/list", R"({"text": "1.2.3.4"})");
  EXPECT_EQ(notlist.status, 400);
  EXPECT_EQ(Str(Body(notlist), "error"), "Blocklist is fetched from its source; only a list feed takes indicators by hand");

  // Changes: the confidence alone builds; a new address refreshes; a stale edit is refused.
  const size_t fetched = feeds.requests().size();
  Response conf = Do("PUT", "/api/intel/feeds/blocklist", R"({"confidence": 60})");
  ASSERT_EQ(conf.status, 200) << conf.body;
  EXPECT_FALSE(At(Body(conf), "refetch").AsBool());
  EXPECT_EQ(Str(e->Settled("_build"), "feed"), "_build");
  EXPECT_EQ(feeds.requests().size(), fetched);
  Response moved = Do("PUT", "/api/intel/feeds/blocklist", R"({"url": ")" + feeds.base() + R"(/other.txt"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_TRUE(At(Body(moved), "refetch").AsBool());
  EXPECT_EQ(Str(e->Settled("blocklist"), "state"), "done");
  EXPECT_EQ(feeds.requests().back().target, "/other.txt");
  Response stale = Do("PUT", "/api/intel/feeds/blocklist", R"({"confidence": 50, "updated_at": "2020-01-01T00:00:00Z"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(Str(Body(stale), "error"), "the feed changed since it was loaded; reload and try again");

  // The progress of the last refresh shows for ten minutes.
  e->shift->store(9 * 60);
  EXPECT_NE(At(Body(Do("GET", "/api/intel/feeds/blocklist")), "feed").Find("progress"), nullptr);
  e->shift->store(11 * 60);
  EXPECT_EQ(At(Body(Do("GET", "/api/intel/feeds/blocklist")), "feed").Find("progress"), nullptr);
  e->shift->store(0);

  // A refresh while one runs here.
  ASSERT_TRUE(e->m->begin("blocklist", "bob", "fetching"));
  Response twice = Do("POST", "/api/intel/feeds/blocklist/refresh?wait=1");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(Str(Body(twice), "error"), "the feed is being refreshed; wait for it to finish");
  e->m->setProgress("blocklist", Manager::end(nullptr));
  Response again = Do("POST", "/api/intel/feeds/blocklist/refresh?full=1");
  EXPECT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(Str(At(Body(again), "progress"), "state"), "running");
  EXPECT_EQ(Str(e->Settled("blocklist"), "state"), "done");
  EXPECT_EQ(Do("POST", "/api/intel/feeds/nope/refresh").status, 404);

  // Removal: a preview of five keys, then 202 while it runs.
  Response unknown = Do("DELETE", "/api/intel/feeds/nope?preview=1");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Str(Body(unknown), "error"), "no such feed");
  json::Value preview = Body(Do("DELETE", "/api/intel/feeds/blocklist?preview=1"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : preview.members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "feed", "indicators", "matches_30d", "only_here"}));
  EXPECT_EQ(Int(preview, "indicators"), 1);
  EXPECT_EQ(Do("GET", "/api/intel/feeds/blocklist").status, 200);
  // The answer does not wait for the removal's build: that build stays held
  // at ClickHouse until the answer came.
  e->gate->Close();
  Response gone = Do("DELETE", "/api/intel/feeds/blocklist");
  EXPECT_TRUE(e->gate->OpenAfterReach()) << "the removal's build did not run behind the answer";
  EXPECT_EQ(gone.status, 202) << gone.body;
  EXPECT_EQ(Str(At(Body(gone), "progress"), "phase"), "removing") << gone.body;
  EXPECT_EQ(Str(e->Settled("blocklist"), "state"), "done");
  EXPECT_EQ(Do("GET", "/api/intel/feeds/blocklist").status, 404);

  EXPECT_EQ(e->Events("intel.feed.delete"), (std::vector<std::string>{"intel.feed.delete blocklist"}));
  std::vector<std::string> updates = e->Events("intel.feed.update");
  EXPECT_EQ(updates, (std::vector<std::string>{"intel.feed.update blocklist", "intel.feed.update blocklist",
                                                "intel.feed.update blocklist failed"}));
  EXPECT_EQ(e->Events("intel.feed.create"),
            (std::vector<std::string>{"intel.feed.create quiet", "intel.feed.create blocklist",
                                      "intel.feed.create down", "intel.feed.create hand"}));
}

TEST_F(IntelAPIIT, NoSecretLeaves) {
  Response made = Do("POST", "/api/intel/feeds",
                     R"({"feed": {"name": "Keyed", "kind": "url", "url": ")" + feeds.base() +
                         R"(/key?k={key}", "enabled": true, "auth": {"kind": "key", "secret": ")" +
                         std::string(kSecret) + R"("}}, "wait": true})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(Int(At(At(Body(made), "feed"), "status"), "count"), 1) << made.body;
  EXPECT_TRUE(At(At(At(Body(made), "feed"), "auth"), "secret_set").AsBool());
  Do("GET", "/api/intel");
  Do("GET", "/api/intel/feeds/keyed");
  EXPECT_EQ(Do("PUT", "/api/intel/feeds/keyed", R"({"auth": {"kind": "key"}, "every": 3600})").status, 200);
  e->Settled("keyed");
  EXPECT_EQ(Do("POST", "/api/intel/feeds/keyed/refresh?wait=1").status, 200);
  // A wrong key: the source refuses, and the error does not repeat the key.
  EXPECT_EQ(Do("PUT", "/api/intel/feeds/keyed", R"({"auth": {"kind": "key", "secret": "WRONG-KEY-24680"}})").status,
            200);
  e->Settled("keyed");
  Response refused = Do("POST", "/api/intel/feeds/keyed/refresh?wait=1");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.body.find("WRONG-KEY-24680"), std::string::npos);
  // Keys pasted into addresses stay out of the audit log.
  Do("POST", "/api/intel/preview",
     R"({"feed": {"kind": "url", "url": ")" + feeds.base() + R"(/ips.txt?apikey=PASTED-KEY-555"}})");
  Do("POST", "/api/intel/taxii/discover",
     R"({"url": "http://reader:PASTED-PASS-777@127.0.0.1:1/taxii2/?token=PASTED-TOKEN-999"})");
  EXPECT_EQ(e->Events("intel.preview").size(), 1u);
  EXPECT_EQ(e->Events("intel.taxii.discover").size(), 1u);
  for (const auto& ev : e->AuditEvents()) {
    if (Str(ev, "event") == "intel.preview") {
      EXPECT_EQ(Str(ev, "target"), feeds.base() + "/ips.txt");
    }
    if (Str(ev, "event") == "intel.taxii.discover") {
      EXPECT_EQ(Str(ev, "target"), "http://127.0.0.1:1/taxii2/");
    }
  }
  std::string audit = e->Audit();
  std::string log = e->sink->Text();
  for (std::string_view s : {kSecret, std::string_view("WRONG-KEY-24680"), std::string_view("PASTED-KEY-555"),
                             std::string_view("PASTED-PASS-777"), std::string_view("PASTED-TOKEN-999"),
                             std::string_view("enc:v1:")}) {
    EXPECT_EQ(audit.find(s), std::string::npos) << s;
    EXPECT_EQ(log.find(s), std::string::npos) << s;
    if (s.starts_with("PASTED")) continue;  // the preview's own answer may repeat what was sent
    for (const auto& a : answers) EXPECT_EQ(a.find(s), std::string::npos) << s << " in " << a.substr(0, 300);
  }
}

// A secret on an engine without a master key is the installation's fault to
// mend, not the feed's: 503 with where the key goes.
TEST_F(IntelAPIIT, ASecretWithoutAMasterKeyIsUnavailable) {
  e->m->Key = secrets::Key();
  Response r = Do("POST", "/api/intel/feeds",
                  R"({"feed": {"name": "Keyed", "kind": "url", "url": ")" + feeds.base() +
                      R"(/key?k={key}", "enabled": true, "auth": {"kind": "key", "secret": ")" +
                      std::string(kSecret) + R"("}}, "wait": true})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(Str(Body(r), "kind"), "unavailable") << r.body;
  EXPECT_NE(Str(Body(r), "error").find("ORVANEL_MASTER_KEY"), std::string::npos) << r.body;
}

TEST_F(IntelAPIIT, BodiesAtTheirLimits) {
  ASSERT_EQ(Feed("Blocklist", "/ips.txt"), "blocklist");
  // A JSON text of exactly n bytes.
  auto sized = [](size_t n) { return R"({"text": ")" + std::string(n - 12, 'a') + R"("})"; };
  struct Case {
    std::string method, path;
    bool large;  // 64 MiB
  };
  for (const Case& c : std::vector<Case>{{"POST", "/api/intel/check", false},
                                         {"POST", "/api/intel/taxii/discover", false},
                                         {"PUT", "/api/intel/allowlist", false},
                                         {"POST", "/api/intel/allowlist/preview", false},
                                         {"PUT", "/api/intel/settings", false},
                                         {"PUT", "/api/intel/feeds/blocklist", false},
                                         {"POST", "/api/intel/preview", true},
                                         {"POST", "/api/intel/feeds", true},
                                         {"POST", "/api/intel/feeds/blocklist/list", true}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    Response broken = Do(c.method, c.path, "{not json");
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(Str(Body(broken), "error").starts_with("bad request body: ")) << broken.body;
    Response over = Do(c.method, c.path, sized((1 << 20) + 1));
    EXPECT_EQ(Str(Body(over), "error").starts_with("bad request body: "), !c.large) << over.body.substr(0, 200);
  }
}

TEST_F(IntelAPIIT, MatchesFollowTheCallersIndexes) {
  ASSERT_TRUE(e->accounts->CreateRole("alice", auth::RoleDef{.Name = "fw-only", .Capabilities = {"search"},
                                                             .Indexes = {"fw"}}));
  ASSERT_TRUE(e->accounts->CreateRole("alice", auth::RoleDef{.Name = "blind", .Capabilities = {"search"}}));
  e->SignIn("fred", "Fred", "fw-only");
  e->SignIn("nell", "Nell", "blind");
  ASSERT_EQ(Feed("Blocklist", "/ips.txt"), "blocklist");
  const base::Time now = absl::Now();
  std::vector<Sighting> seen;
  for (std::string index : {"fw", "fw", "web"}) {
    seen.push_back({.Time = now - absl::Minutes(5), .Indicator = "198.51.100.7", .Type = "ip", .Field = "src_ip",
                    .Entity = "host=a", .Index = index, .Feeds = "blocklist", .Confidence = 90, .Count = 1,
                    .First = now, .Last = now, .Rule = "intel-match"});
  }
  ASSERT_TRUE(e->m->Record(base::Context::Background(), seen));
  struct Case {
    std::string who;
    int64_t matched;
  };
  for (const Case& c : std::vector<Case>{{"alice", 3}, {"fred", 2}, {"nell", 0}}) {
    SCOPED_TRACE(c.who);
    Response page = Do("GET", "/api/intel", "", c.who);
    ASSERT_EQ(page.status, 200) << page.body;
    const json::Value v = Body(page);
    EXPECT_EQ(Int(At(v, "feeds").items()[0], "matched"), c.matched);
    EXPECT_EQ(Int(At(Body(Do("GET", "/api/intel/feeds/blocklist", "", c.who)), "feed"), "matched"), c.matched);
    Response o = Do("GET", "/api/intel/overview?hours=2", "", c.who);
    ASSERT_EQ(o.status, 200) << o.body;
    EXPECT_EQ(Int(Body(o), "matches"), c.matched);
    Response one = Do("GET", "/api/intel/indicator?value=198.51.100.7", "", c.who);
    ASSERT_EQ(one.status, 200) << one.body;
    EXPECT_EQ(Int(At(Body(one), "seen"), "total"), c.matched);
    EXPECT_NE(At(Body(one), "verdict").Find("match"), nullptr);
  }
}

}  // namespace
}  // namespace orvanel::intel::api
