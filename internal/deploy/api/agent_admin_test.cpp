// The administration routes over a served engine: the agents page data, the
// collectors' set-up with the Vector stand-in, renames and removals, groups
// and enrollment keys, with what each leaves stored after a refusal.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/agentbuilds/testing_test.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/token.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/testutil/zookeeper.h"
#include "internal/vector/runner.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;
namespace ab = agentbuilds;

// An engine whose inputs area can be written and applied (Vector is the
// stand-in when there is one), and optionally agent builds.
struct Admin {
  testutil::TempDir dir{"agents-admin"};
  std::shared_ptr<state::Store> inputs_state;
  std::shared_ptr<ingest::Store> inputs;
  std::shared_ptr<ingest::api::Area> area;
  std::shared_ptr<const ab::Set> builds;
  std::unique_ptr<Engine> e;

  explicit Admin(bool with_builds = false) {
    inputs_state = state::OpenFiles(dir.path() + "/state").value();
    inputs = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(inputs_state.get(), dir.path()));
    inputs->Key = secrets::Generate();
    if (with_builds) {
      std::filesystem::create_directories(dir.path() + "/builds");
      ab::testing::MakeDir(dir.path() + "/builds", {{"linux", "amd64"}, {"windows", "amd64"}});
      builds = ab::Load(dir.path() + "/builds").value();
    }
    auto v = std::make_shared<ingest::api::VectorSettings>();
    v->OutDir = dir.path() + "/vector";
    v->Render.ClickHouseEndpoint = "http://127.0.0.1:1";
    v->Render.ClickHouseDatabase = "orvanel";
    v->Render.ClickHouseTable = "events";
    v->Render.DataDir = dir.path() + "/vdata";
    v->Render.ConfigDir = dir.path() + "/vector";
    v->Render.MetricsAddress = "127.0.0.1:" + std::to_string(testutil::FreePort());
    v->Find = []() -> base::Result<vector::Runner> { return vector::Installed(); };
    v->LogFile = dir.path() + "/vector.log";
    e = std::make_unique<Engine>(inputs, [this, v](routes::Areas& a) {
      a.Inputs->Store = inputs;
      a.Inputs->Vector = v;
      a.Inputs->ProbePorts = false;
      a.InputsArea = &area;
      a.Agents->AgentBuilds = builds;
      a.Agents->Version = "1.2.3";
    });
  }
  json::Value JSON(const std::string& method, const std::string& path, const std::string& body = "",
                   int* status = nullptr, const std::string& who = "alice") {
    auto r = e->Do(method, path, body, who);
    if (status) *status = r.status;
    auto v = json::Parse(r.body);
    return v ? *v : json::Value();
  }
  std::string Stat(std::string_view doc) { return e->st->Stat(doc).value_or("?"); }
};

std::string Enc(const json::Value* v) { return v ? json::Encode(*v) : "absent"; }

TEST(AgentsPageData, OverviewAndFullList) {
  Admin a;
  std::string cred = a.e->Enroll("bare-host");
  auto k = a.e->reg->CreateKey("fleet", {}, absl::Hours(24), 0, "alice");
  ASSERT_TRUE(k);
  int status = 0;
  json::Value over = a.JSON("GET", "/api/agents?agents=false", "", &status);
  ASSERT_EQ(status, 200) << json::Encode(over);
  EXPECT_EQ(Enc(over.Find("agents")), "[]");
  for (const char* key : {"groups", "keys", "ready", "version", "builds", "builds_source", "certificates", "rollouts",
                          "config_rollouts", "configs", "actions", "download", "setup"}) {
    EXPECT_NE(over.Find(key), nullptr) << key;
  }
  EXPECT_EQ(Enc(over.Find("builds")), "[]");
  EXPECT_EQ(Enc(over.Find("builds_source")), R"("")");
  EXPECT_EQ(Enc(over.Find("version")), R"("1.2.3")");
  EXPECT_FALSE(over.Find("ready")->AsBool());
  EXPECT_EQ(Str(over, "setup"),
            "the collectors' input (orvanel-agents) is missing or off: their events have nowhere to go");
  EXPECT_EQ(over.Find("actions")->size(), 16u);
  EXPECT_EQ(Enc(&over.Find("actions")->items().back()), R"("forget")");
  // Newest first, the hash never shown; no use limit gives -1 left.
  ASSERT_EQ(over.Find("keys")->size(), 2u);
  const json::Value& key = over.Find("keys")->items()[Str(over.Find("keys")->items()[0], "name") == "fleet" ? 0 : 1];
  EXPECT_EQ(Str(key, "name"), "fleet");
  EXPECT_EQ(key.Find("hash"), nullptr);
  EXPECT_EQ(Str(key, "state"), "valid");
  EXPECT_EQ(key.Find("uses_left")->AsInt64(), -1);
  // Settings never changed: no who or when; certificates on by default.
  const json::Value* certs = over.Find("certificates");
  EXPECT_EQ(Str(*certs, "mode"), "on");
  EXPECT_FALSE(certs->Find("tls")->AsBool());
  EXPECT_EQ(certs->Find("updated"), nullptr);
  EXPECT_NE(certs->Find("ca_expires"), nullptr);
  EXPECT_EQ(Enc(over.Find("download")->Find("servers")), R"(["https://test"])");

  // A sample whose status is not JSON shows when it was seen, not what.
  {
    std::lock_guard lock(a.e->State().mu);
    a.e->State().seen[IDOf(cred)] = {.At = absl::FromUnixSeconds(1780000000), .Status = "{not json"};
  }
  for (const char* q : {"", "?agents=FALSE", "?agents=0"}) {
    json::Value full = a.JSON("GET", std::string("/api/agents") + q, "", &status);
    ASSERT_EQ(status, 200) << q << json::Encode(full);
    ASSERT_EQ(full.Find("agents")->size(), 1u) << q;
    const json::Value& agent = full.Find("agents")->items().front();
    EXPECT_EQ(Enc(agent.Find("tags")), "[]");
    EXPECT_EQ(Enc(agent.Find("groups")), "[]");
    EXPECT_EQ(Str(agent, "last_seen"), "2026-05-28T20:26:40Z");
    EXPECT_EQ(agent.Find("status"), nullptr);
    EXPECT_EQ(agent.Find("require_cert"), nullptr);
  }

  // With certificates off there is no CA expiry, and the change is named.
  ASSERT_EQ(a.e->Do("PUT", "/api/agent-settings", R"({"client_certs":"off"})").status, 200);
  json::Value off = a.JSON("GET", "/api/agents?agents=false");
  EXPECT_EQ(off.Find("certificates")->Find("ca_expires"), nullptr);
  EXPECT_EQ(Str(*off.Find("certificates"), "updated_by"), "alice");
}

TEST(AgentsPageData, GroupsAndCertificateNeedsOfOneAgent) {
  Admin a;
  std::string cred = a.e->Enroll("web-01");
  ASSERT_EQ(a.e->Do("PUT", "/api/agent-groups/web", R"({"match":{"names":["web-*"]},"settings":{"require_cert":true}})")
                .status,
            200);
  ASSERT_EQ(a.e->Do("PUT", "/api/agent-groups/db", R"({"match":{"names":["db-*"]}})").status, 200);
  ASSERT_EQ(a.e->Do("PUT", "/api/agent-groups/all", R"({})").status, 200);
  json::Value v = a.JSON("GET", "/api/agents");
  const json::Value& agent = v.Find("agents")->items().front();
  EXPECT_EQ(Enc(agent.Find("groups")), R"(["web","all"])");
  EXPECT_TRUE(agent.Find("require_cert")->AsBool());
  EXPECT_EQ(v.Find("groups")->size(), 3u);
}

TEST(AgentsPageData, ReadyWhenSomethingAnswersOnTheUpstream) {
  Admin a;
  // A listening socket stands where Vector's source would be: the held
  // port is the input's, and Vector's is its pair, held with it (a picked
  // port is below the pair's offset, so it cannot be Vector's itself).
  testutil::HeldPort held;
  ASSERT_GT(held.port(), 0);
  const int vector_port = held.port() + static_cast<int>(ingest::kHECPortOffset);
  std::optional<testutil::Listening> source(std::in_place, "127.0.0.1", vector_port, 4);
  ASSERT_TRUE(source->ok()) << source->error();
  a.e->Collectors("127.0.0.1:" + std::to_string(vector_port));
  json::Value up = a.JSON("GET", "/api/agents?agents=false");
  EXPECT_TRUE(up.Find("ready")->AsBool()) << json::Encode(up);
  EXPECT_EQ(up.Find("setup"), nullptr);
  source.reset();
  json::Value down = a.JSON("GET", "/api/agents?agents=false");
  EXPECT_FALSE(down.Find("ready")->AsBool());
  EXPECT_EQ(Str(down, "setup"), "the collectors' input is configured but Vector does not answer on 127.0.0.1:" +
                                    std::to_string(vector_port) +
                                    ": apply the inputs, or check Vector on the Health page");
}

TEST(AgentsSetup, MakesTheInputOnceAndLooksItUpAgainAtOnce) {
  if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
  Admin a;
  // An earlier look-up remembered "not set up".
  EXPECT_FALSE(agentUpstream({.Registry = a.e->reg, .Inputs = a.inputs, .Runtime = a.e->runtime}));
  int status = 0;
  json::Value first = a.JSON("POST", "/api/agents/setup", "", &status);
  ASSERT_EQ(status, 200) << json::Encode(first);
  EXPECT_TRUE(first.Find("created")->AsBool());
  EXPECT_EQ(Enc(first.Find("imported")), R"(["windows:event:json"])");
  EXPECT_EQ(Str(first, "reload"), "down");  // nothing runs the configuration here
  // Stored, but not taking events: no ok. The usual port, or the next free
  // pair when another test holds it.
  EXPECT_FALSE(first.Find("ok")->AsBool());
  const int64_t port = first.Find("port")->AsInt64().value_or(0);
  // Both sides outside this host's ephemeral range (not always the first
  // such pair: a test beside this one may hold it).
  long low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    EXPECT_EQ(std::fscanf(f, "%ld %ld", &low, &high), 2);
    std::fclose(f);
  }
  EXPECT_GE(port, 1025);
  EXPECT_TRUE(port < low || port > high) << port << " in " << low << "-" << high;
  EXPECT_TRUE(port + 20000 < low || port + 20000 > high) << port + 20000 << " in " << low << "-" << high;
  EXPECT_EQ(Str(first, "error"),
            "the collectors' input is stored on 127.0.0.1:" + std::to_string(port) +
                ", but Vector does not run the configuration; the Inputs page says why")
      << json::Encode(first);
  EXPECT_EQ(first.Find("vector_port")->AsInt64(), port + 20000);
  auto in = a.inputs->Input("orvanel-agents");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Type, "hec");
  EXPECT_EQ(in->Bind, "127.0.0.1");
  EXPECT_EQ(in->Port, port);
  EXPECT_TRUE(in->Index.empty() && in->Sourcetype.empty());
  ASSERT_EQ(in->Tokens.size(), 1u);
  EXPECT_EQ(in->Tokens[0].Name, "agents");
  // The remembered answer is gone: the next look-up finds the input.
  auto up = agentUpstream({.Registry = a.e->reg, .Inputs = a.inputs, .Runtime = a.e->runtime});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Token, in->Tokens[0].Secret);

  json::Value again = a.JSON("POST", "/api/agents/setup", "", &status);
  ASSERT_EQ(status, 200);
  EXPECT_FALSE(again.Find("created")->AsBool());
  EXPECT_TRUE(again.Find("imported")->is_null());
  EXPECT_EQ(a.inputs->Inputs()->size(), 1u);
  int audited = 0;
  for (const auto& ev : a.e->AuditEvents()) audited += Str(ev, "event") == "agents.setup";
  EXPECT_EQ(audited, 2);
}

// The usual port is a fixed one: in the host's network a test running
// beside this one may hold a pair near it, so the test runs in a network of
// its own, where every pair it does not hold is free and the ephemeral range
// is its own to set.
TEST(AgentsSetupLauncher, TakesTheFirstFreePortPairInItsOwnNetwork) {
  testutil::RunInOwnNetwork("AgentsSetup.TakesTheFirstFreePortPair");
}

// Set-up takes the first pair from 18089 up, then down, whose two sides are
// free, named by no other input and outside the ephemeral range (where an
// outgoing connection could take the Vector side before Vector binds it),
// and says which.
TEST(AgentsSetup, TakesTheFirstFreePortPair) {
  if (!testutil::InOwnNetwork()) GTEST_SKIP() << "runs under AgentsSetupLauncher";
  if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no Vector stand-in";
  struct Case {
    const char* name;
    const char* range;  // ip_local_port_range
    std::vector<int> held;
    int other;  // another hec input's port, or 0
    int64_t port;
  };
  const Case cases[] = {
      // The usual pair when the range starts above its Vector side.
      {"range above the usual pair", "40000 60999", {}, 0, 18089},
      // 18089 is held, 18090's Vector side is held, 18091 is another input's.
      {"usual pair taken", "40000 60999", {18089, 38090}, 18091, 18092},
      // Linux's default range holds 38089: the first pair below it.
      {"default range", "32768 60999", {}, 0, 12767},
      {"default range, first pair taken", "32768 60999", {12767}, 32766 - 20000, 12765},
      // The range ends below the usual pair: 18089 is past it, 38089 too.
      {"range below the usual pair", "2000 16000", {}, 0, 18089},
      // No pair lies outside: the first free one as before.
      {"range of every port", "1024 65535", {38089}, 0, 18090},
  };
  auto set_range = [](const char* range) {
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (!f) return false;
    std::fputs(range, f);
    return std::fclose(f) == 0;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine's own ports are picked under the usual range first.
    ASSERT_TRUE(set_range("32768 60999")) << "cannot set the ephemeral range in this network";
    Admin a;
    if (c.other) {
      ingest::Input other{.ID = "other", .Type = "hec", .Enabled = true, .Bind = "127.0.0.1", .Port = c.other};
      other.Tokens.push_back({.Name = "t", .Enabled = true, .Secret = ingest::NewToken(), .Created = ingest::TokenNow()});
      ASSERT_TRUE(a.inputs->AddInput(std::move(other)));
    }
    ASSERT_TRUE(set_range(c.range)) << c.range;
    std::vector<testutil::Listening> holders;
    for (int p : c.held) {
      holders.emplace_back("127.0.0.1", p, 4);
      ASSERT_TRUE(holders.back().ok()) << holders.back().error();
    }
    int status = 0;
    json::Value v = a.JSON("POST", "/api/agents/setup", "", &status);
    holders.clear();
    ASSERT_EQ(status, 200) << json::Encode(v);
    EXPECT_EQ(v.Find("port")->AsInt64(), c.port) << json::Encode(v);
    EXPECT_EQ(v.Find("vector_port")->AsInt64(), c.port + 20000);
    auto in = a.inputs->Input("orvanel-agents");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Port, c.port);
  }
  set_range("32768 60999");
}

TEST(AgentsSetup, AnUnreadableInputListIsNotTakenForAMissingInput) {
  Admin a;
  ASSERT_TRUE(a.inputs_state->Write(ingest::kInputsDoc, "{not json", "*"));
  std::string before = a.inputs_state->Stat(ingest::kInputsDoc).value();
  int status = 0;
  json::Value v = a.JSON("POST", "/api/agents/setup", "", &status);
  EXPECT_EQ(status, 503) << json::Encode(v);
  EXPECT_EQ(Str(v, "kind"), "unavailable");
  EXPECT_EQ(a.inputs_state->Stat(ingest::kInputsDoc).value(), before);
  bool audited = false;
  for (const auto& ev : a.e->AuditEvents()) audited |= Str(ev, "event") == "agents.setup";
  EXPECT_TRUE(audited);
}

TEST(PatchAgent, UpgradesRenamesAndRefusals) {
  Admin a(/*with_builds=*/true);
  std::string linux_cred = a.e->Enroll("lin");
  std::string bsd_cred = a.e->Enroll("bsd");
  a.e->Change(linux_cred, [](Agent& x) { x.facts.os = "linux", x.facts.arch = "amd64"; });
  a.e->Change(bsd_cred, [](Agent& x) { x.facts.os = "freebsd", x.facts.arch = "amd64"; });
  std::string lin = "/api/agents/" + IDOf(linux_cred), bsd = "/api/agents/" + IDOf(bsd_cred);
  int status = 0;
  json::Value up = a.JSON("PATCH", lin, R"({"upgrade":true})", &status);
  ASSERT_EQ(status, 200) << json::Encode(up);
  EXPECT_EQ(Str(*up.Find("agent"), "upgrade"), "1.9.0");
  EXPECT_EQ(Enc(up.Find("agent")->Find("groups")), "[]");
  EXPECT_EQ(up.Find("agent")->Find("last_seen"), nullptr);

  std::string stored = a.Stat(kAgentsDoc);
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {
      {bsd, R"({"upgrade":true})", 409, "this engine has no agent build for freebsd/amd64 to upgrade to"},
      {"/api/agents/0000000000000000", R"({"upgrade":true})", 404, "no such agent"},
      {lin, R"({"name":"   "})", 400, ""},
      {lin, R"({"name":7})", 400, ""},
  };
  for (const auto& c : refusals) {
    json::Value v = a.JSON("PATCH", c.path, c.body, &status);
    EXPECT_EQ(status, c.status) << c.body << " " << json::Encode(v);
    if (!c.error.empty()) {
      EXPECT_EQ(Str(v, "error"), c.error);
    }
  }
  EXPECT_EQ(a.Stat(kAgentsDoc), stored);

  json::Value withdrawn = a.JSON("PATCH", lin, R"({"upgrade":false,"name":"lin-2"})", &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(withdrawn.Find("agent")->Find("upgrade"), nullptr);
  EXPECT_EQ(Str(*withdrawn.Find("agent"), "name"), "lin-2");
  bool named = false;
  for (const auto& ev : a.e->AuditEvents()) {
    if (Str(ev, "event") != "agent.update") continue;
    auto details = json::Encode(*ev.Find("details"));
    named |= details == R"({"name":"lin-2","upgrade":false})";
  }
  EXPECT_TRUE(named);
}

TEST(DeleteAgent, DropsTheInMemorySample) {
  Admin a;
  std::string cred = a.e->Enroll("gone");
  ASSERT_EQ(a.e->Do("GET", "/api/agents").status, 200);  // makes the runtime state
  {
    std::lock_guard lock(a.e->State().mu);
    a.e->State().seen[IDOf(cred)] = {.At = absl::Now(), .Status = "{}"};
  }
  EXPECT_EQ(a.e->Do("DELETE", "/api/agents/" + IDOf(cred)).status, 204);
  {
    std::lock_guard lock(a.e->State().mu);
    EXPECT_FALSE(a.e->State().seen.contains(IDOf(cred)));
  }
  EXPECT_EQ(a.e->Do("DELETE", "/api/agents/" + IDOf(cred)).status, 404);
}

TEST(AgentGroups, StrictBodiesTheRouteNameAndProxyReach) {
  Admin a;
  a.e->Enroll("web-01");
  int status = 0;
  json::Value made = a.JSON("PUT", "/api/agent-groups/web", R"({"name":"other","match":{"names":["web-*"]}})", &status);
  ASSERT_EQ(status, 200) << json::Encode(made);
  EXPECT_EQ(Str(*made.Find("group"), "name"), "web");
  EXPECT_EQ(made.Find("proxy_agents"), nullptr);
  EXPECT_EQ(a.e->reg->Groups()->size(), 1u);

  std::string stored = a.Stat(kGroupsDoc);
  const std::string big = R"({"description":")" + std::string(1 << 20, 'x') + R"("})";
  for (const std::string& body : {std::string(R"({"colour":"red"})"), std::string(R"({"match":{"names":[],"hosts":[]}})"),
                                  std::string(R"({"settings":{"checkin_every":5}})"), big}) {
    json::Value v = a.JSON("PUT", "/api/agent-groups/web", body, &status);
    EXPECT_EQ(status, 400) << body.substr(0, 60);
    EXPECT_EQ(Str(v, "kind"), "invalid");
    EXPECT_TRUE(Str(v, "error").starts_with("bad request body: ")) << Str(v, "error");
  }
  EXPECT_EQ(a.Stat(kGroupsDoc), stored);

  // Adding, changing and removing the proxy each tell how many it reaches.
  struct Step {
    std::string settings;
    bool counted;
  } steps[] = {
      {R"({"proxy":{"mode":"manual","url":"http://p:3128"}})", true},
      {R"({"proxy":{"mode":"manual","url":"http://p:3128"}})", false},
      {R"({"proxy":{"mode":"system"}})", true},
      {R"({})", true},
  };
  for (const auto& s : steps) {
    json::Value v = a.JSON("PUT", "/api/agent-groups/web",
                           R"({"match":{"names":["web-*"]},"settings":)" + s.settings + "}", &status);
    ASSERT_EQ(status, 200) << json::Encode(v);
    EXPECT_EQ(v.Find("proxy_agents") != nullptr, s.counted) << s.settings;
    if (s.counted) {
      EXPECT_EQ(v.Find("proxy_agents")->AsInt64(), 1) << s.settings;
    }
  }

  // Names that are no group are passed over; the order is written.
  ASSERT_EQ(a.e->Do("PUT", "/api/agent-groups/db", R"({})").status, 200);
  EXPECT_EQ(a.e->Do("POST", "/api/agent-groups/order", R"({"names":["nope","db","web"]})").status, 200);
  auto groups = a.e->reg->Groups().value();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Name, "db");
  EXPECT_EQ(a.e->Do("DELETE", "/api/agent-groups/db").status, 204);
  EXPECT_EQ(a.e->Do("DELETE", "/api/agent-groups/db").status, 404);
}

TEST(AgentKeys, CreateShowsTheLinesOnceAndRefusesBadKeys) {
  Admin a(/*with_builds=*/true);
  int status = 0;
  json::Value v = a.JSON("POST", "/api/agent-keys", R"({"name":"lab","tags":["web"],"days":7,"max_uses":2})", &status);
  ASSERT_EQ(status, 201) << json::Encode(v);
  std::string value = Str(v, "value");
  ASSERT_FALSE(value.empty());
  EXPECT_EQ(Str(*v.Find("key"), "state"), "valid");
  EXPECT_EQ(v.Find("key")->Find("uses_left")->AsInt64(), 2);
  EXPECT_EQ(v.Find("key")->Find("hash"), nullptr);
  std::string install = Str(v, "install");
  constexpr std::string_view kCurl = "curl -sSL --fail-with-body -o orvanel-agent.tar.gz ";
  ASSERT_TRUE(install.starts_with(kCurl)) << install;
  EXPECT_NE(install.find(value), std::string::npos);
  EXPECT_NE(Str(v, "install_windows").find(value), std::string::npos);
  // The agent.json of a collector set up by hand: this engine's address and the key.
  std::string agent_json = Str(v, "agent_json");
  EXPECT_NE(agent_json.find("\"enroll_key\": \"" + value + "\""), std::string::npos) << agent_json;
  EXPECT_NE(agent_json.find("\"servers\": [\n    \"https://"), std::string::npos) << agent_json;
  EXPECT_NE(agent_json.find("\"web\""), std::string::npos) << agent_json;
  // Both curl and the package's install.sh (in either branch) go through the proxy.
  std::string via = install.substr(kCurl.size());
  for (size_t at = 0; (at = via.find("/install.sh", at)) != std::string::npos; at += 11) {
    via.insert(at + 11, " --proxy __PROXY__");
  }
  EXPECT_EQ(Str(v, "install_proxy"), std::string(kCurl) + "-x __PROXY__ " + via);
  EXPECT_NE(Str(v, "install_windows_proxy").find("__PROXY__"), std::string::npos);
  EXPECT_EQ(Str(v, "proxy_placeholder"), "__PROXY__");
  EXPECT_EQ(Str(v, "uninstall_windows"),
            R"(& "$env:ProgramData\Orvanel Agent\bin\orvanel-agent.exe" uninstall --purge)");
  // The list never has the value.
  std::string listed = a.e->Do("GET", "/api/agents?agents=false").body;
  EXPECT_EQ(listed.find(value), std::string::npos);
  EXPECT_EQ(a.e->Audit().find(value), std::string::npos);

  std::string stored = a.Stat(kKeysDoc);
  for (const std::string& body :
       {R"({"name":")" + std::string(64, 'a') + R"(","days":7})", std::string(R"({"name":"k2","days":367})"),
        std::string(R"({"name":"k3","days":7,"max_uses":-1})"), std::string(R"({"name":"k4","days":"7"})")}) {
    json::Value bad = a.JSON("POST", "/api/agent-keys", body, &status);
    EXPECT_EQ(status, 400) << body << " " << json::Encode(bad);
  }
  EXPECT_EQ(a.Stat(kKeysDoc), stored);

  EXPECT_EQ(a.e->Do("POST", "/api/agent-keys/lab/revoke").status, 200);
  json::Value after = a.JSON("GET", "/api/agents?agents=false");
  EXPECT_EQ(Str(after.Find("keys")->items().front(), "state"), "revoked");
  EXPECT_EQ(a.e->Do("DELETE", "/api/agent-keys/lab").status, 204);
  EXPECT_EQ(a.e->Do("DELETE", "/api/agent-keys/lab").status, 404);
  int created = 0;
  for (const auto& ev : a.e->AuditEvents()) created += Str(ev, "event") == "agent.key.create";
  EXPECT_EQ(created, 4);  // the refusals too, but not a body that does not decode
  // No days is a mistake, not the default; the default is days left out.
  std::string before = a.Stat(kKeysDoc);
  for (std::string days : {"0", "-1"}) {
    json::Value none = a.JSON("POST", "/api/agent-keys", R"({"name":"k5","days":)" + days + "}", &status);
    EXPECT_EQ(status, 400) << days;
    EXPECT_EQ(Str(none, "error"), "days is 1 to 366, or left out for 7");
  }
  EXPECT_EQ(a.Stat(kKeysDoc), before);
  json::Value week = a.JSON("POST", "/api/agent-keys", R"({"name":"week"})", &status);
  ASSERT_EQ(status, 201) << json::Encode(week);
  auto keys = *a.e->reg->Keys();
  auto it = std::find_if(keys.begin(), keys.end(), [](const Key& k) { return k.name == "week"; });
  ASSERT_NE(it, keys.end());
  EXPECT_EQ(it->expires - it->created, absl::Hours(24 * 7));
}

TEST(AgentKeys, AnInstallLineNotMadeByCurlHasNoProxyForm) {
  Admin a;  // no builds: no one-line install at all
  int status = 0;
  json::Value v = a.JSON("POST", "/api/agent-keys", R"({"name":"bare","days":1})", &status);
  ASSERT_EQ(status, 201);
  EXPECT_EQ(Str(v, "install"), "");
  EXPECT_EQ(Str(v, "install_proxy"), "");
}

TEST(AgentRoutes, ReadersReadAndOnlyWritersChange) {
  Admin a;
  ASSERT_TRUE(a.e->accounts->CreateRole("cli", {.Name = "watcher", .Capabilities = {"agents.read"}}));
  a.e->SignIn("rita", "Rita", "watcher");
  EXPECT_EQ(a.e->Do("GET", "/api/agents?agents=false", "", "rita").status, 200);
  struct Case {
    std::string method, path, body;
  } writes[] = {
      {"POST", "/api/agents/setup", ""},
      {"PATCH", "/api/agents/x", "{}"},
      {"DELETE", "/api/agents/x", ""},
      {"PUT", "/api/agent-groups/g", "{}"},
      {"DELETE", "/api/agent-groups/g", ""},
      {"POST", "/api/agent-groups/order", R"({"names":[]})"},
      {"POST", "/api/agent-keys", R"({"name":"k","days":1})"},
      {"POST", "/api/agent-keys/k/revoke", ""},
      {"DELETE", "/api/agent-keys/k", ""},
  };
  for (const auto& c : writes) EXPECT_EQ(a.e->Do(c.method, c.path, c.body, "rita").status, 403) << c.path;
}

TEST(AgentRoutes, NoDataDirectory) {
  routes::testing::Engine e("orvanel-agents-none");
  e.Serve(routes::Areas{});
  for (const char* path : {"/api/agents", "/api/agents?agents=false"}) {
    auto r = e.Do("GET", path);
    EXPECT_EQ(r.status, 404);
    EXPECT_NE(r.body.find("no data directory configured"), std::string::npos);
  }
  EXPECT_EQ(e.Do("POST", "/api/agent-keys", R"({"name":"k","days":1})").status, 404);
}

}  // namespace
}  // namespace orvanel::deploy::api
