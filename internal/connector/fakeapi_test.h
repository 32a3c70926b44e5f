// The paged fake API of testdata/fake_api.py on a port of its own, with an
// egress manager that trusts its CA and takes loopback as an internal
// service (the road an app installed with internal endpoints takes).
#pragma once

#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/connector/description.h"
#include "internal/egress/manager.h"
#include "internal/egress/peers_testing.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::connector::testing {

class FakeAPI {
 public:
  struct Opts {
    std::string bind = "127.0.0.1";  // a loopback address
    std::string moved_to;            // a base URL every API request is redirected to, with its path and query
  };
  FakeAPI() : FakeAPI(Opts{}) {}
  explicit FakeAPI(Opts o) : dir_("connector-api"), bind_(o.bind) {
    using egress::testing::Slurp;
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     testutil::SourcePath("internal/connector/testdata/fake_api.py").string(),
                                     "--port-file", dir_ / "port", "--ca-file", dir_ / "ca.pem", "--bind", o.bind};
    if (!o.moved_to.empty()) argv.insert(argv.end(), {"--moved-to", o.moved_to});
    // On another loopback address a port the system picks may be the number
    // of one of the engine's own on 127.0.0.1, which its egress refuses on
    // every loopback address: the number is held on 127.0.0.1 as well.
    if (o.bind != "127.0.0.1") {
      if (held_.port() <= 0) {
        why_ = "no port to hold on 127.0.0.1";
        return;
      }
      argv.insert(argv.end(), {"--port", std::to_string(held_.port())});
    }
    proc_.Start(argv, dir_ / "log");
    if (!egress::testing::WaitFile(dir_ / "port", std::chrono::seconds(10))) {
      why_ = "the fake API did not start: " + Slurp(dir_ / "log");
      if (why_.find("No module named 'cryptography'") != std::string::npos) why_ = "python3-cryptography is not installed";
      return;
    }
    port_ = std::stoi(Slurp(dir_ / "port"));
    auto src = std::make_shared<fixed>();
    src->s.Policy.Internal = {{"127.0.0.0/8", ""}};
    src->s.CABundle = Slurp(dir_ / "ca.pem");
    EXPECT_FALSE(m_.Use(src));
    control_ = egress::NewClient(m_.Transport("connectors"), std::chrono::seconds(60));
  }
  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string base() const { return "https://" + bind_ + ":" + std::to_string(port_); }
  std::shared_ptr<egress::RoundTripper> transport() { return m_.Transport("connectors"); }
  // The CA that issued its certificate.
  std::string ca() const { return egress::testing::Slurp(dir_ / "ca.pem"); }

  json::Value call(const std::string& path, const std::string& body = "") {
    auto r = control_->Do(egress::Internal(base::Context::Background()),
                          {.method = body.empty() ? "GET" : "POST", .url = base() + path, .body = body});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    auto v = json::Parse(r->body);
    return v ? *v : json::Value();
  }
  // n records "r0".. a step apart from first, each with a nested member.
  void Records(int n, absl::Time first, absl::Duration step) {
    json::Value list = json::Value::NewArray();
    for (int i = 0; i < n; i++) {
      json::Value r = json::Value::NewObject();
      r.Set("id", "r" + std::to_string(i));
      r.Set("published", absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", first + i * step, absl::UTCTimeZone()));
      r.Set("actor", json::Value(json::Value::Object{{"name", "a<&>"}, {"n", json::Value::Number("12345678901234567890")}}));
      list.Push(std::move(r));
    }
    call("/_records", json::Encode(list));
  }
  void Fail(const std::string& json_text) { call("/_fail", json_text); }
  void Reset() { call("/_reset", "{}"); }
  std::vector<json::Value> Requests() {
    json::Value v = call("/_requests");
    return v.is_array() ? v.items() : std::vector<json::Value>{};
  }

 private:
  struct fixed : egress::Source {
    egress::Settings s;
    egress::Loaded Load() override { return {s, "1", std::nullopt}; }
    std::string Version() override { return "1"; }
  };
  testutil::TempDir dir_;
  testutil::HeldPort held_;
  std::string bind_;
  egress::testing::Process proc_;
  int port_ = 0;
  std::string why_;
  egress::Manager m_;
  std::shared_ptr<egress::HttpClient> control_;
};

// A connector of the fake API at path with the given pagination, window and
// auth; a query auth key so that the tests see it masked.
inline std::string FeedSpecJSON(const std::string& path, const std::string& pagination,
                                const std::string& extra_request = "", const std::string& extra = "") {
  return R"({"name": "feed", "title": "Feed", "hosts": ["127.0.0.1"],
    "settings": [{"name": "port", "title": "Port", "type": "integer", "required": true},
                 {"name": "key", "title": "API key", "type": "secret", "required": true}],
    "auth": {"type": "query", "name": "api_key", "value": "{{key}}"},
    "request": {"url": "https://127.0.0.1:{{port}})" +
         path + R"(", "query": {"since": "{{window.start}}", "until": "{{window.end}}", "limit": "1000", "empty": "{{cursor}}"})" +
         extra_request + R"(},
    "pagination": )" + pagination +
         R"(,
    "records": {"time": "published", "id": "id"},
    "window": {"start": "1h", "overlap": "1m", "max": "24h"},
    "requests_per_minute": 600,
    "event": {"sourcetype": "feed:event", "host": "feed-{{port}}"})" +
         extra + "}";
}

}  // namespace orvanel::connector::testing
