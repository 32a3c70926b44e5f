// The GeoIP routes over a whole engine on a loopback port, loading into the
// ClickHouse stand-in and answering iplocation through POST /api/search.
#include "internal/geoip/api/api.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "internal/routes/testengine_test.h"
#include "internal/schema/events.h"
#include "internal/search/api/api.h"
#include "internal/testutil/clickhouse.h"

namespace orvanel::geoip::api {
namespace {

using server::testing::Response;

// Returns standard output only. A non-zero exit fails the test with the command in the message,
// but the output is still returned.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// A file that can't be opened gives an empty string, so a wrong fixture name shows up as an empty
// upload rather than an error here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using server::testing::Body;
using server::testing::Str;
// VmHWM is the peak resident size, so memory freed before the second reading still counts. For
// "VmHWM:  1234 kB" stoll skips the blanks, stops at the unit and gives 1234. Without the line the
// result is 0.
int64_t PeakRSSKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return 0;
}

// An engine with its own generated fixtures and, given a ClickHouse, a database under a unique
// name, so that tests sharing one server don't meet each other's tables or dictionaries.
struct Engine : routes::testing::Engine {
  std::shared_ptr<Manager> geo;
  std::optional<ch::Client> client;
  std::string db;
  testutil::TempDir fixtures{"geoip-api"};

  // On the ClickHouse given (the shared stand-in when there is one);
  // with_manager false: no GeoIP here.
  explicit Engine(bool with_manager = true, std::optional<ch::Client> on = testutil::StandIn())
      : routes::testing::Engine("orvanel-geoip") {
    Shell("python3 " + testutil::SourcePath("internal/geoip/testdata/gen.py").string() + " " + fixtures.path());
    routes::Areas areas;
    // Without a ClickHouse both client and db stay empty: the manager then has no nodes, but
    // uploads can still be staged.
    if (auto c = on) {
      client = *c;
      db = testutil::UniqueName("geoipapi_");
      auto ctx = base::Context::Background();
      (void)client->Exec(ctx, "DROP DATABASE IF EXISTS `" + db + "`");
      // The search area runs against this database too, so it gets the event schema before the
      // engine serves.
      for (const auto& s : schema::Statements(db)) (void)client->Exec(ctx, s);
      areas.Search->Client = client;
      areas.Search->Database = db;
    }
    // When this is skipped the GeoIP area keeps no manager, the case in which its routes answer
    // 404.
    if (with_manager) {
      geo = std::make_shared<Manager>();
      geo->State = st.get();
      geo->DB = db;
      geo->Dir = dir;
      auto c = client;
      // Takes a copy of the client and no search account, so the dictionaries have only the
      // engine's own client to be read with.
      geo->Nodes = [c] {
        if (!c) return std::vector<Node>{};
        return std::vector<Node>{{"local", c, std::nullopt}};
      };
      areas.GeoIP->GeoIP = geo;
    }
    Serve(std::move(areas));
  }
  // The order matters: Stop ends the requests that could start a load, Wait lets a background load
  // finish with the state and database it uses, and only then is the database dropped.
  ~Engine() override {
    Stop();
    if (geo) geo->Wait();
    if (client) (void)client->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db + "`");
  }

  // The length is given apart from any body, so a test can announce more bytes than it sends.
  std::string Head(const std::string& method, const std::string& target, size_t length,
                   const std::string& type = "application/octet-stream") {
    return method + " " + target + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n" +
           "Cookie: orvanel_session=" + cookies["alice"] + "\r\nX-Orvanel-Client: web\r\n" + "Content-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  // A connection that can't be made gives a default Response, which then fails the caller's check
  // of the status.
  Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& type = "application/octet-stream") {
    int fd = server::testing::Dial(addr);
    if (fd < 0) return {};
    server::testing::SendAll(fd, Head(method, target, body.size(), type) + body);
    Response r = server::testing::ReadResponse(fd);
    ::close(fd);
    return r;
  }
  Response Upload(const std::string& target, const std::string& file) {
    return Send("POST", target, ReadFile(fixtures / file));
  }
  // Turns the GeoIP audit events into lines of event, target and, unless ok is true, "failed". An
  // empty target leaves two blanks, as in "geoip.remove  failed".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : AuditEvents()) {
      std::string ev = e.Find("event")->AsString();
      if (!ev.starts_with("geoip.")) continue;
      const auto* target = e.Find("target");
      out.push_back(ev + " " + (target && target->is_string() ? target->AsString() : "") +
                    (e.Find("ok") && e.Find("ok")->AsBool() ? "" : " failed"));
    }
    return out;
  }
  // The first cell of the first row as text. A failed query and an empty result both give "", so a
  // count is compared with "0", which neither can produce. Needs a client.
  std::string One(const std::string& sql) {
    auto r = client->Query(base::Context::Background(), sql);
    if (!r || r->rows.empty()) return "";
    const auto& v = r->rows[0][0];
    return v.is_text() ? std::string(v.text()) : v.String();
  }
};

// The last path has a well-formed id, which shows that the missing manager is reported before the
// id is looked up.
TEST(GeoIPAPI, WithoutAManagerEveryRouteSaysSo) {
  Engine e(false);
  for (auto [method, target] : {std::pair<std::string, std::string>{"GET", "/api/geoip"},
                                {"POST", "/api/geoip/uploads"},
                                {"DELETE", "/api/geoip"},
                                {"POST", "/api/geoip/uploads/0123456789abcdef/load"}}) {
    auto r = e.Send(method, target);
    EXPECT_EQ(r.status, 404) << method << " " << target;
    EXPECT_EQ(Str(Body(r), "error"),
              "no GeoIP database can be loaded here: the engine has no state store or ClickHouse");
  }
}

TEST(GeoIPAPI, StagingWithoutClickHouse) {
  Engine e;
  auto view = e.Send("GET", "/api/geoip");
  ASSERT_EQ(view.status, 200) << view.body;
  // No load has run yet, so the key is absent, while database is there as null.
  EXPECT_EQ(view.body.find("\"load\""), std::string::npos);
  EXPECT_TRUE(Body(view).Find("database")->is_null());
  // 4294967296 is 1 << 32, the limit in bytes.
  EXPECT_EQ(Body(view).Find("max_bytes")->AsInt64(), 4294967296);

  // No name: staged as "upload"; the zip is still known by its content.
  auto up = e.Upload("/api/geoip/uploads", "GeoLite2-City-CSV_20240507.zip");
  ASSERT_EQ(up.status, 201) << up.body;
  json::Value b = Body(up);
  EXPECT_EQ(Str(*b.Find("upload"), "file"), "upload");
  EXPECT_TRUE(b.Find("replaces")->is_null());
  std::string id = Str(*b.Find("upload"), "id");
  auto staged = e.Send("GET", "/api/geoip/uploads/" + id);
  ASSERT_EQ(staged.status, 200);
  EXPECT_EQ(Body(staged).Find("upload")->Find("rows")->AsInt64(), 6);
  EXPECT_EQ(e.Send("DELETE", "/api/geoip/uploads/" + id).status, 204);
  // Discarding is not repeatable: the id is unknown after the first time.
  EXPECT_EQ(e.Send("DELETE", "/api/geoip/uploads/" + id).status, 404);
  // A malformed id answers like an unknown one, not as a bad request.
  EXPECT_EQ(e.Send("GET", "/api/geoip/uploads/not-an-id").status, 404);

  // An archive that is readable but of the wrong edition is refused while staging, before any
  // load.
  auto wrong = e.Upload("/api/geoip/uploads?name=asn.zip", "GeoLite2-ASN-CSV_20240507.zip");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_EQ(Str(Body(wrong), "kind"), "invalid");
  EXPECT_EQ(Str(Body(wrong), "error"),
            "this is a MaxMind ASN edition; iplocation needs the City edition (GeoLite2 City, CSV)");
  EXPECT_TRUE(e.Events().empty());  // staging is not audited

  auto del = e.Send("DELETE", "/api/geoip");
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(Str(Body(del), "error"), "no GeoIP database is loaded");
  // Unlike staging, a removal is audited even when there was nothing to remove; the target is then
  // empty.
  EXPECT_EQ(e.Events(), std::vector<std::string>{"geoip.remove  failed"});
}

TEST(GeoIPAPI, BodiesOverTheLimitAndBrokenBodies) {
  Engine e;
  // Over 4 GiB by its length: refused before the body is read.
  int fd = server::testing::Dial(e.addr);
  // Announces one byte over the limit and sends only a few, so an engine that waited for the body
  // would not answer.
  server::testing::SendAll(fd, e.Head("POST", "/api/geoip/uploads?name=big.csv", (size_t{1} << 32) + 1) + "1.0.0.0,");
  auto r = server::testing::ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(Str(Body(r), "error"), "the file is larger than 4 GiB");
  EXPECT_EQ(Str(Body(r), "kind"), "limit");

  // A body that stops short: "receiving the file", nothing left behind.
  fd = server::testing::Dial(e.addr);
  // Announces 10 MiB, sends 1 MiB and closes the sending side, so the engine meets the end of
  // input early while the reply can still come back.
  server::testing::SendAll(fd, e.Head("POST", "/api/geoip/uploads?name=x.csv", 10 << 20) + std::string(1 << 20, 'a'));
  ::shutdown(fd, SHUT_WR);
  r = server::testing::ReadResponse(fd);
  ::close(fd);
  // The engine may also drop the connection without a reply, which reads as status 0; only a reply
  // that did arrive is checked.
  if (r.status != 0) {
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(Str(Body(r), "error").starts_with("receiving the file: ")) << r.body;
  }
  std::error_code ec;
  int left = 0;
  // If the directory was never made, ec is set, the loop doesn't run and left stays 0, which
  // counts as nothing left behind.
  for (auto it = std::filesystem::directory_iterator(e.dir + "/geoip-uploads", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++left;
  }
  EXPECT_EQ(left, 0);
}

TEST(GeoIPAPI, AGibibyteUploadIsStreamedToDisk) {
  Engine e;
  constexpr size_t kSize = size_t{1} << 30;
  // Taken once the engine is up, so its start doesn't count towards the growth.
  int64_t before = PeakRSSKiB();
  int fd = server::testing::Dial(e.addr);
  server::testing::SendAll(fd, e.Head("POST", "/api/geoip/uploads?name=big.csv", kSize));
  std::string chunk(1 << 20, 'x');
  // Sends 1024 chunks of 1 MiB from one buffer. Test and engine share a process, so a whole body
  // held here would count against the limit as well.
  for (size_t sent = 0; sent < kSize; sent += chunk.size()) server::testing::SendAll(fd, chunk);
  auto r = server::testing::ReadResponse(fd, std::chrono::seconds(120));
  ::close(fd);
  EXPECT_EQ(r.status, 422) << r.body;  // a gibibyte of "x" is no GeoIP database
  int64_t grew = PeakRSSKiB() - before;
  // 64 * 1024 KiB is 64 MiB, a sixteenth of the body: room for buffers, but not for holding the
  // upload in memory.
  EXPECT_LT(grew, 64 * 1024) << "peak resident memory grew by " << grew << " KiB";
}

// Groups the tests that need a ClickHouse; each skips itself when none is given.
class GeoIPAPIIT : public ::testing::Test {};

TEST_F(GeoIPAPIIT, UploadLoadSearchReplaceRemove) {
  Engine e;
  if (!e.client) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  auto up = e.Upload("/api/geoip/uploads?name=GeoLite2-City-CSV_20240507.zip", "GeoLite2-City-CSV_20240507.zip");
  ASSERT_EQ(up.status, 201) << up.body;
  std::string id = Str(*Body(up).Find("upload"), "id");
  // Only wait=1 waits, so wait=0 starts the load in the background and answers 202.
  auto load = e.Send("POST", "/api/geoip/uploads/" + id + "/load?wait=0");
  ASSERT_EQ(load.status, 202) << load.body;
  EXPECT_EQ(Str(*Body(load).Find("load"), "state"), "running");
  // Waits for the background load, so the state read next is its final one and not a moment in
  // between.
  e.geo->Wait();
  auto view = Body(e.Send("GET", "/api/geoip"));
  EXPECT_EQ(Str(*view.Find("load"), "state"), "done");
  EXPECT_EQ(view.Find("database")->Find("version")->AsInt64(), 1);
  EXPECT_EQ(e.Send("GET", "/api/geoip/uploads/" + id).status, 404);  // discarded once loaded

  auto search = e.Send("POST", "/api/search",
                       R"({"query":"| makeresults | eval ip=\"1.0.0.9\" | iplocation ip | fields City Country lat lon"})",
                       "application/json");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_NE(search.body.find("South Brisbane"), std::string::npos) << search.body;
  EXPECT_NE(search.body.find("Australia"), std::string::npos);
  EXPECT_NE(search.body.find("-27.4748"), std::string::npos);

  // A load held at its start: a second one is busy meanwhile.
  std::promise<void> release;
  // The future is shared because the lambda holding it is copied into a std::function, which a
  // plain future would not allow.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> entered{false};
  auto c = e.client;
  // Replaced while no load runs. The load asks for its nodes early and stays blocked there until
  // release is set; entered tells the test that this point has been reached.
  e.geo->Nodes = [c, go, &entered] {
    entered = true;
    go.wait();
    return std::vector<Node>{{"local", c, std::nullopt}};
  };
  auto second = e.Upload("/api/geoip/uploads?name=dbip-city-lite-2024-05.csv.gz", "dbip-city-lite-2024-05.csv.gz");
  ASSERT_EQ(second.status, 201);
  // The upload's answer names the database a load would replace, here the first one.
  EXPECT_EQ(Body(second).Find("replaces")->Find("version")->AsInt64(), 1);
  std::string id2 = Str(*Body(second).Find("upload"), "id");
  ASSERT_EQ(e.Send("POST", "/api/geoip/uploads/" + id2 + "/load").status, 202);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto running = Body(e.Send("GET", "/api/geoip"));
  EXPECT_EQ(Str(*running.Find("load"), "state"), "running");
  EXPECT_EQ(Str(*running.Find("load"), "phase"), "reading");
  // The held load has not discarded its upload yet, so the id is still found and the refusal is
  // for being busy, not a 404.
  auto busy = e.Send("POST", "/api/geoip/uploads/" + id2 + "/load");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Str(Body(busy), "kind"), "busy");
  release.set_value();
  e.geo->Wait();
  // The held lambda refers to the local entered, so it is replaced before anything can call it
  // after this test's locals are gone.
  e.geo->Nodes = [c] { return std::vector<Node>{{"local", c, std::nullopt}}; };
  // Only the second version's pair is left: a finished load also clears the dictionaries of the
  // one before it.
  EXPECT_EQ(e.One("SELECT arrayStringConcat(groupArray(name), ',') FROM (SELECT name FROM system.dictionaries "
                  "WHERE database = '" + e.db + "' ORDER BY name)"),
            "geoip_v2_loc,geoip_v2_net");

  // check=1 stages only; the upload loads later by its id and waits.
  auto check = e.Send("PUT", "/api/geoip?check=1&name=dbip-city.csv", ReadFile(e.fixtures / "dbip-city.csv"));
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(Body(check).Find("database"), nullptr);
  std::string id3 = Str(*Body(check).Find("upload"), "id");
  auto waited = e.Send("POST", "/api/geoip/uploads/" + id3 + "/load?wait=1");
  ASSERT_EQ(waited.status, 200) << waited.body;
  // Version 3 follows 2 directly: neither the refused busy load nor the check-only upload used up
  // a number.
  EXPECT_EQ(Body(waited).Find("database")->Find("version")->AsInt64(), 3);

  // Reserved networks only: refused, nothing of its version left.
  auto reserved = e.Send("PUT", "/api/geoip?name=dbip-reserved.csv", ReadFile(e.fixtures / "dbip-reserved.csv"));
  EXPECT_EQ(reserved.status, 500);
  EXPECT_EQ(Str(Body(reserved), "error"), "the file has no networks with a location");
  EXPECT_EQ(e.One("SELECT count() FROM system.dictionaries WHERE database = '" + e.db + "' AND name LIKE 'geoip_v4%'"),
            "0");
  // The table is looked at as well as the dictionaries, since rows are written before any
  // dictionary is made.
  EXPECT_EQ(e.One("SELECT count() FROM `" + e.db + "`.`geoip` WHERE version = 4"), "0");

  auto removed = e.Send("DELETE", "/api/geoip");
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The failed load of version 4 left version 3 active, so that is the one removed.
  EXPECT_EQ(Body(removed).Find("removed")->Find("version")->AsInt64(), 3);
  // In order: the first load, the second, its busy repeat, the one waited for, the reserved file
  // and the removal. The uploads and the check=1 request add nothing.
  EXPECT_EQ(e.Events(), (std::vector<std::string>{
                            "geoip.load MaxMind GeoLite2 City", "geoip.load DB-IP IP to City Lite",
                            "geoip.load DB-IP IP to City Lite failed", "geoip.load DB-IP IP to City Lite",
                            "geoip.load DB-IP IP to City Lite failed", "geoip.remove DB-IP IP to City Lite"}));
  auto none = e.Send("POST", "/api/search", R"({"query":"| makeresults | eval ip=\"1.0.0.9\" | iplocation ip"})",
                     "application/json");
  EXPECT_NE(none.body.find("iplocation needs a GeoIP database, and none is loaded"), std::string::npos) << none.body;
}

// A real install's ClickHouse refuses `default`, and an engine may have no
// search account: its dictionaries sign in as the engine's own account, so
// the load and iplocation work there too.
TEST_F(GeoIPAPIIT, LoadsAndAnswersWhereDefaultIsRefusedAndNoSearchAccount) {
  const std::string run = testutil::SourcePath("standins/clickhouse/run").string();
  if (!testutil::StandIn()) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE is not set";
  testutil::TempDir dir("geoip-own-ch");
  testutil::HeldPort held;
  const int port = held.port();
  pid_t pid = testutil::Spawn({run, "--port", std::to_string(port), "--path", dir / "ch", "--user", "orvanel:0wn-pw"},
                              {.out = dir / "standin.log"});
  // Declared before the engine, so it is destroyed after it: the engine's destructor still needs
  // this server to drop its database. waitpid then reaps the child.
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  ASSERT_TRUE(testutil::WaitPort(port)) << ReadFile(dir / "standin.log");
  const std::string url = fmt::format("http://127.0.0.1:{}", port);
  auto ctx = base::Context::Background();
  // Checks the premise first: if the default account could sign in, the load below would prove
  // nothing about which account is used.
  ASSERT_FALSE(ch::Client::Open(url, "")->As("default", "").Exec(ctx, "SELECT 1")) << "default must be refused here";
  Engine e(true, ch::Client::Open(url, "")->As("orvanel", "0wn-pw"));
  auto up = e.Upload("/api/geoip/uploads?name=GeoLite2-City-CSV_20240507.zip", "GeoLite2-City-CSV_20240507.zip");
  ASSERT_EQ(up.status, 201) << up.body;
  // With wait=1 a dictionary that can't sign in fails this very request, so a 200 already shows
  // that the node was loaded.
  auto load = e.Send("POST", "/api/geoip/uploads/" + Str(*Body(up).Find("upload"), "id") + "/load?wait=1");
  ASSERT_EQ(load.status, 200) << load.body;
  auto search = e.Send("POST", "/api/search",
                       R"({"query":"| makeresults | eval ip=\"1.0.0.9\" | iplocation ip | fields City Country"})",
                       "application/json");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_NE(search.body.find("South Brisbane"), std::string::npos) << search.body;
}

}  // namespace
}  // namespace orvanel::geoip::api
