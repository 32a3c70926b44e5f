// A connector end to end: an unsigned app installed over the engine's API
// with its internal endpoints acknowledged, its input polled by the
// "connectors" loop of `orvanel serve` through real HTTPS peers, and its
// events read back through the search API.
#include <absl/strings/str_replace.h>
#include <absl/time/clock.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cmd/orvanel/served_it_test.h"
#include "internal/connector/fakeapi_test.h"

namespace orvanel::cmd {
namespace {

using namespace std::chrono_literals;
using connector::testing::FakeAPI;
using testing::Answer;
using testing::Eventually;
using testing::Slurp;

constexpr std::string_view kKey = "s3cretkey";

// The API behind a front that moved it: the front (127.0.0.1) answers every
// request with a 302 to the same path and query on the API (127.0.0.2),
// another of the connector's hosts.
class ConnectorIT : public testing::ServedIT {
 protected:
  ConnectorIT() : ServedIT("connector", "orvanel-connectors", "connectors") {}

  void BeforeServe() override {
    api_ = std::make_unique<FakeAPI>(FakeAPI::Opts{.bind = "127.0.0.2"});
    if (!api_->ok()) GTEST_SKIP() << api_->why();
    front_ = std::make_unique<FakeAPI>(FakeAPI::Opts{.moved_to = api_->base()});
    ASSERT_TRUE(front_->ok()) << front_->why();
    for (auto* peer : {api_.get(), front_.get()}) {
      std::string file = sh_->dir / ("ca-" + std::to_string(peer->port()) + ".pem");
      std::ofstream(file) << peer->ca();
      run({"egress", "ca", "add", file});
    }
  }

  // The connector status GET /api/connectors/status serves for the input.
  json::Value Status(const std::string& input) {
    Answer a = Call("GET", "/api/connectors/status");
    const json::Value* all = a.json.Find("connectors");
    const json::Value* st = all ? all->Find(input) : nullptr;
    return st ? *st : json::Value();
  }

  std::unique_ptr<FakeAPI> api_, front_;
};

TEST_F(ConnectorIT, AQueryKeyStaysOnTheHostItWasGivenFor) {
  absl::Time first = absl::Now() - absl::Minutes(20);
  api_->Records(3, first, absl::Minutes(1));

  std::string spec = absl::StrReplaceAll(connector::testing::FeedSpecJSON("/events", R"({"type": "link"})"),
                                         {{R"("hosts": ["127.0.0.1"])", R"("hosts": ["127.0.0.1", "127.0.0.2"])"}});
  std::string app = R"({"format": 1, "name": "feed", "version": "1.0.0", "title": "Feed", "description": "The fake API.",
      "publisher": "Acme", "connectors": [)" + spec + "]}";
  Answer refused = Call("POST", "/api/apps/install", R"({"document": )" + app + R"(, "unsigned": true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Str(refused.json, "kind"), "internal_endpoints") << refused.body;
  Answer installed =
      Call("POST", "/api/apps/install", R"({"document": )" + app + R"(, "unsigned": true, "internal_endpoints": true})");
  ASSERT_EQ(installed.status, 200) << installed.body;
  Answer input = Call("POST", "/api/inputs",
                      R"({"id": "feed-in", "type": "connector", "enabled": true, "connector": "feed/feed",
                          "settings": {"port": ")" + std::to_string(front_->port()) +
                          R"("}, "secrets": {"key": ")" + std::string(kKey) + R"("}})");
  ASSERT_EQ(input.status, 201) << input.body;

  // The loop takes the input up within its 15 s round; the poll follows the
  // redirect to the API, which answers the three records.
  json::Value st;
  EXPECT_TRUE(Eventually(
      [&] {
        st = Status("feed-in");
        return Str(st, "state") == "failed" || (st.Find("events") && st.Find("events")->AsInt64() == 3);
      }))
      << json::Encode(st) << "\n" << Slurp(log_);
  EXPECT_EQ(Str(st, "state"), "waiting") << json::Encode(st);
  EXPECT_EQ(Str(st, "error"), "") << json::Encode(st);
  EXPECT_EQ(Str(st, "app"), "feed");
  std::string events = "sourcetype=feed:event host=feed-" + std::to_string(front_->port()) + " | stats count";
  EXPECT_TRUE(Eventually([&] { return SearchCount(events) == 3; }))
      << SearchCount("sourcetype=feed:event | stats count") << "\n" << Slurp(log_);

  // The front was given the key; the API it sent the poll on got the rest
  // of the query, and nowhere the key.
  auto front = front_->Requests();
  ASSERT_FALSE(front.empty());
  EXPECT_EQ(Str(*front[0].Find("query"), "api_key"), kKey) << json::Encode(front[0]);
  auto got = api_->Requests();
  ASSERT_FALSE(got.empty());
  for (const auto& r : got) {
    EXPECT_EQ(Str(r, "path"), "/events");
    EXPECT_FALSE(Str(*r.Find("query"), "since").empty()) << json::Encode(r);
    EXPECT_EQ(json::Encode(r).find(kKey), std::string::npos) << json::Encode(r);
  }
  EXPECT_EQ(Call("GET", "/api/connectors/status").body.find(kKey), std::string::npos);
  EXPECT_EQ(Slurp(log_).find(kKey), std::string::npos);
}

}  // namespace
}  // namespace orvanel::cmd
