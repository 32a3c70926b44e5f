// The engine end to end for the ...IT suites: `orvanel serve` on a database
// of its own over the ClickHouse and Vector stand-ins, with one HEC input
// the engine's own senders post to, and its HTTP API called as an admin.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/proc/proc.h"
#include "internal/testutil/deadline.h"
#include "internal/testutil/vector.h"

namespace orvanel::cmd::testing {

struct Answer {
  int status = 0;
  std::string body;
  json::Value json;
};

// Whether ok() holds within the budget, asked every 100 ms: the tests' wait
// unless a case needs more, which a loaded machine needs whatever the case
// expects.
template <typename F>
bool Eventually(F ok, std::chrono::milliseconds budget = testutil::kWait) {
  return testutil::WaitUntil(ok, budget, std::chrono::milliseconds(100));
}

class ServedIT : public ::testing::Test {
 protected:
  // name: the folders' and database's mark; hec_input and hec_token: the
  // HEC input Vector listens on for the engine, and its token's name.
  ServedIT(std::string name, std::string hec_input, std::string hec_token)
      : name_(std::move(name)), hec_input_(std::move(hec_input)), hec_token_(std::move(hec_token)) {}

  void SetUp() override {
    const char* ch = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    if (!ch || !*ch) GTEST_SKIP() << "ORVANEL_TEST_CLICKHOUSE not set";
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
    std::string user = testutil::Env("ORVANEL_TEST_CLICKHOUSE_USER"), pw = testutil::Env("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    if (user.empty()) user = "default";
    std::string dsn = ch;
    dsn.insert(dsn.find("://") + 3, user + ":" + pw + "@");

    auto client = ch::Client::Open(dsn, "");
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    sh_ = std::make_unique<KeyedShell>(name_);
    db_ = testutil::UniqueName("it_" + name_ + "_");
    const std::string& dir = sh_->dir.path();
    engine_port_ = engine_held_.port();
    int hec = testutil::FreePortPair(), metrics = metrics_held_.port();
    auto& env = sh_->env;
    env["ORVANEL_CH_DSN"] = dsn;
    env["ORVANEL_VECTOR_BINARY"] = testutil::VectorBinary();
    env["ORVANEL_VECTOR_CONFIG"] = dir + "/vector";
    env["ORVANEL_ADDR"] = "127.0.0.1:" + std::to_string(engine_port_);
    env["HOME"] = dir;
    run({"dev", "load", "--db", db_, "--schema-only"});
    run({"inputs", "add", "--type", "hec", "--id", hec_input_, "--bind", "127.0.0.1", "--port", std::to_string(hec)});
    run({"inputs", "tokens", "add", hec_input_, "--name", hec_token_});
    std::filesystem::create_directories(dir + "/vdata");
    run({"vector", "apply", "--ch-endpoint", ch, "--ch-user", user, "--ch-password", pw, "--ch-db", db_, "--out",
         dir + "/vector", "--vector-data", dir + "/vdata", "--vector-dir", dir + "/vector", "--metrics",
         "127.0.0.1:" + std::to_string(metrics)});
    if (HasFailure()) return;
    vector_ = std::make_unique<testutil::VectorService>(dir + "/vector/vector.yaml", dir + "/vector.log");
    ASSERT_TRUE(vector_->Start(metrics)) << vector_->Log();
    BeforeServe();
    if (HasFatalFailure() || IsSkipped()) return;
    token_ = adminToken(sh_->data);
    ASSERT_FALSE(token_.starts_with("error: ")) << token_;
    log_ = dir + "/engine.log";
    engine_ = std::make_unique<Child>(std::vector<std::string>{"serve", "--db", db_, "--metrics-interval", "0"}, env, log_);
    ASSERT_TRUE(Eventually([&] { return Slurp(log_).find("msg=listening") != std::string::npos; }))
        << Slurp(log_);
  }

  // What a test sets up before the engine starts.
  virtual void BeforeServe() {}

  void TearDown() override {
    engine_.reset();
    vector_.reset();
    if (client_) (void)client_->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db_ + "`");
  }

  // The command line run on the engine's data, which must succeed.
  Ran run(std::vector<std::string> args) {
    auto r = (*sh_)(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.output;
    return r;
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    if (!https_ca_.empty()) return CallTLS(method, path, body);
    std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    std::string raw = Exchange(engine_port_, req);
    Answer a;
    if (raw.size() > 12) a.status = std::atoi(raw.c_str() + 9);
    if (auto p = raw.find("\r\n\r\n"); p != std::string::npos) a.body = raw.substr(p + 4);
    if (auto v = json::Parse(a.body)) a.json = std::move(*v);
    return a;
  }

  // Call over HTTPS, trusting https_ca_, as a client on this host would.
  Answer CallTLS(const std::string& method, const std::string& path, const std::string& body) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--cacert", https_ca_, "-X", method,
                                     "-H", "Authorization: Bearer " + token_, "-H", "Content-Type: application/json",
                                     "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
    argv.push_back("https://127.0.0.1:" + std::to_string(engine_port_) + path);
    auto r = proc::Run(base::Context::Background(), argv, {});
    Answer a;
    if (!r) return a;
    size_t nl = r->out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r->out.c_str() + nl + 1);
    a.body = r->out.substr(0, nl);
    if (auto v = json::Parse(a.body)) a.json = std::move(*v);
    return a;
  }

  // The first row's first value of a search over the last day, -1 when it
  // did not answer.
  int64_t SearchCount(const std::string& query) {
    Answer a = Call("POST", "/api/search",
                    json::Encode(json::Value::Object{{"query", query}, {"earliest", "-1d"}, {"latest", "now"}}));
    if (a.status != 200) return -1;
    const json::Value* rows = a.json.Find("rows");
    if (!rows || !rows->is_array() || rows->items().empty()) return 0;
    const json::Value& row = rows->items()[0];
    for (const auto& [k, v] : row.members()) {
      if (v.is_string()) return std::atoll(v.AsString().c_str());
      return v.AsInt64().value_or(-1);
    }
    return -1;
  }

  static std::string Str(const json::Value& v, const char* key) {
    const json::Value* f = v.Find(key);
    return f && f->is_string() ? f->AsString() : "";
  }

  std::string name_, hec_input_, hec_token_;
  std::optional<ch::Client> client_;
  std::unique_ptr<KeyedShell> sh_;
  std::string db_, token_, log_;
  // Held until the engine and Vector listen on them.
  testutil::HeldPort engine_held_, metrics_held_;
  int engine_port_ = 0;
  // Set before the engine starts: it serves HTTPS, and Call trusts this file.
  std::string https_ca_;
  std::unique_ptr<testutil::VectorService> vector_;
  std::unique_ptr<Child> engine_;
};

}  // namespace orvanel::cmd::testing
