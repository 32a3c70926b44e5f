// What the agent API's tests share: a whole engine with the agents area,
// an inputs store and a clock the tests move; gzip both ways; the agent
// calls over HTTP. Only tests include this.
#pragma once

#include <zlib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/deploy/api/agents.h"
#include "internal/fsutil/stream.h"
#include "internal/deploy/registry.h"
#include "internal/hec/testing_test.h"
#include "internal/ingest/store.h"
#include "internal/ingest/vrl.h"
#include "internal/routes/testengine_test.h"
#include "internal/secrets/secrets.h"

namespace orvanel::deploy::api::testing {

inline std::string Gzip(std::string_view s) { return fsutil::stream::GzipText(s, Z_BEST_SPEED).value(); }

inline std::string Gunzip(std::string_view s) { return fsutil::stream::GunzipText(s, 1 << 30).value_or(""); }

struct Engine : routes::testing::Engine {
  std::shared_ptr<Registry> reg;
  std::shared_ptr<ingest::Store> inputs;
  std::atomic<bool> halted{false};
  absl::Time now = absl::Now();
  std::mutex clock_mu;

  std::shared_ptr<agentHolder> runtime = std::make_shared<agentHolder>();

  // inputs: an inputs store of the test's own (else one in the data
  // directory); more: what else the test sets on the areas.
  // tls: the certificate and key files to serve TLS with, or none.
  explicit Engine(std::shared_ptr<ingest::Store> given = nullptr,
                  const std::function<void(routes::Areas&)>& more = nullptr,
                  std::pair<std::string, std::string> tls = {})
      : routes::testing::Engine("orvanel-agentfront") {
    tls_cert = tls.first;
    tls_key = tls.second;
    reg = Registry::New(st);
    reg->MasterKey = secrets::Generate();
    reg->Now = [this] {
      std::lock_guard lk(clock_mu);
      return now;
    };
    if (given) {
      inputs = std::move(given);
    } else {
      auto store = ingest::NewStore(dir + "/ingest");
      if (!store) throw std::runtime_error(store.error().message());
      inputs = std::move(*store);
      inputs->Key = secrets::Generate();
    }
    routes::Areas areas;
    areas.Agents->Registry = reg;
    areas.Agents->Inputs = inputs;
    areas.Agents->Runtime = runtime;
    areas.Agents->IngestHalted = [this] { return std::pair<bool, std::string>(halted.load(), "the disk is full"); };
    // The names this test engine answers as: those its requests send.
    areas.Agents->OwnNames = [] { return std::vector<std::string>{"test", "engine.example"}; };
    if (more) more(areas);
    Serve(std::move(areas));
  }
  void Advance(absl::Duration d) {
    std::lock_guard lk(clock_mu);
    now += d;
  }
  // An agents input whose Vector source is the given loopback address.
  void Collectors(const std::string& vector_addr) {
    int port = std::stoi(vector_addr.substr(vector_addr.rfind(':') + 1));
    ingest::Input in{.ID = std::string(ingest::kAgentsInput), .Type = "hec", .Enabled = true,
                     .Bind = "127.0.0.1", .Port = port - ingest::kHECPortOffset};
    in.Tokens.push_back({.Name = "agents", .Enabled = true, .Secret = "agents-secret"});
    if (auto st = inputs->ReplaceInputs({in}); !st) throw std::runtime_error(st.error().message());
    Advance(absl::Seconds(31));  // past the remembered look-up
  }
  // An enrolled agent's credential.
  std::string Enroll(const std::string& host = "my-host") {
    auto key = reg->CreateKey("k" + std::to_string(++keys), {}, absl::Hours(1), 0, "alice");
    agent::Facts f;
    f.hostname = host;
    auto e = reg->Enroll({.key = key->text, .facts = f});
    if (!e) throw std::runtime_error(e.error().message());
    return e->agent.id + "." + e->secret;
  }
  void Change(const std::string& credential, const std::function<void(Agent&)>& fn) {
    std::string id = credential.substr(0, credential.find('.'));
    std::lock_guard lk(reg->mu());
    auto st = reg->mutate<std::vector<Agent>>(kAgentsDoc, [&](std::vector<Agent>& list) -> base::Status {
      for (auto& a : list) {
        if (a.id == id) fn(a);
      }
      return base::kOk;
    });
    if (!st) throw std::runtime_error(st.error().message());
  }
  hec::Reply Post(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return hec::Call("POST", "http://" + addr + path, headers, body);
  }
  hec::Reply Events(const std::string& credential, const std::string& body, bool gz = true) {
    std::vector<std::string> h = {"Authorization: Bearer " + credential};
    if (gz) h.push_back("Content-Encoding: GZip");
    return Post("/api/agent/v1/events", gz ? Gzip(body) : body, h);
  }
  hec::Reply Checkin(const std::string& credential, const std::string& body) {
    return Post("/api/agent/v1/checkin", body, {"Authorization: Bearer " + credential, "Host: engine.example:8443"});
  }
  // The runtime state, once a request made it.
  agentState& State() { return *runtime->agentSt; }
  int keys = 0;
};

inline std::string IDOf(const std::string& credential) { return credential.substr(0, credential.find('.')); }

inline json::Value Body(const hec::Reply& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}
inline std::string Str(const json::Value& v, std::string_view key) {
  const auto* f = v.Find(key);
  return f && f->is_string() ? f->AsString() : "";
}


}  // namespace orvanel::deploy::api::testing
