// The fleet's routes over a whole engine on loopback with agents that check
// in over HTTP: actions, configurations, rollouts, group upgrades, the agent
// detail and the history the check-ins leave.
#include <gtest/gtest.h>

#include "internal/agentbuilds/testing_test.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/deploy/jobs.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;
namespace ab = agentbuilds;

agent::CheckinRequest Report(std::string version = "1.0.0") {
  agent::CheckinRequest req;
  req.facts.os = "linux";
  req.facts.arch = "amd64";
  req.facts.version = std::move(version);
  req.facts.capabilities = {"actions", "restart", "collection", "rollback", "decommission"};
  req.status.events_sent = 1;
  return req;
}

std::string Msg(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v && v->Find("error") ? v->Find("error")->AsString() : "";
}
std::string Kind(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v && v->Find("kind") ? v->Find("kind")->AsString() : "";
}
json::Value J(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}
std::string M(const json::Value& v) { return json::Marshal(v).value(); }

// Three agents web-1..3 in the group "web" that checked in once, one agent
// "db-1" outside it; builds for linux/amd64 when asked.
struct Site {
  testutil::TempDir builds_dir{"fleet-builds"};
  std::shared_ptr<const ab::Set> builds;
  std::unique_ptr<Engine> e;
  std::vector<std::string> creds, ids;

  explicit Site(bool with_builds = false) {
    if (with_builds) {
      ab::testing::MakeDir(builds_dir.path(), {{"linux", "amd64"}}, 20000);
      builds = ab::Load(builds_dir.path()).value();
    }
    e = std::make_unique<Engine>(nullptr, [this](routes::Areas& a) { a.Agents->AgentBuilds = builds; });
    e->SignIn("rita", "Rita", "power");
    Group web;
    web.Name = "web";
    web.Match.Names = {"web-*"};
    if (!e->reg->PutGroup(web, "alice")) throw std::runtime_error("group");
    for (const char* host : {"web-1", "web-2", "web-3", "db-1"}) {
      creds.push_back(e->Enroll(host));
      ids.push_back(IDOf(creds.back()));
      Checkin(creds.size() - 1, Report());
    }
  }
  json::Value Checkin(size_t i, agent::CheckinRequest req) {
    req.facts.hostname = e->reg->Agent(ids[i]).value().name;
    auto r = e->Checkin(creds[i], json::Marshal(req).value());
    if (r.status != 200) throw std::runtime_error(r.body);
    return Body(r);
  }
  server::testing::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& who = "alice") {
    return e->Do(method, path, body, who);
  }
  // "event target ok|refused" of the audit lines whose event starts so.
  std::vector<std::string> Audited(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& ev : e->AuditEvents()) {
      std::string name = Str(ev, "event");
      if (!name.starts_with(prefix)) continue;
      const auto* ok = ev.Find("ok");
      out.push_back(name + " " + Str(ev, "target") + (ok && ok->AsBool() ? " ok" : " refused"));
    }
    return out;
  }
  json::Value LastAudit(std::string_view event) {
    json::Value last;
    for (const auto& ev : e->AuditEvents()) {
      if (Str(ev, "event") == event) last = ev;
    }
    return last;
  }
};

TEST(FleetActions, PreviewStartAndTheJobEndsDone) {
  Site s;
  auto pv = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"},"preview":true})");
  ASSERT_EQ(pv.status, 200) << pv.body << s.e->sink->Text();
  EXPECT_EQ(M(*J(pv).Find("preview")),
            R"J({"agents":3,"counts":{"queued":3},"notable":[],"selection":"every collector matching group=web (3)"})J");
  EXPECT_TRUE(s.Audited("agent.action.").empty());

  auto none = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"q":"name:nope"},"preview":true})");
  EXPECT_EQ(M(*J(none).Find("preview")),
            R"J({"agents":0,"counts":{},"notable":[],"selection":"every collector matching q=name:nope (0)"})J");
  auto empty = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"q":"name:nope"}})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Msg(empty), "no agents selected");

  auto started = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  json::Value job = *J(started).Find("job");
  std::string id = Str(job, "id");
  EXPECT_EQ(job.Find("args")->is_null(), true);
  EXPECT_EQ(job.Find("total")->AsInt64(), 3);
  EXPECT_EQ(job.Find("ended"), nullptr);
  for (size_t i = 0; i < 3; ++i) {
    auto got = s.Checkin(i, Report());
    ASSERT_EQ(got.Find("actions")->size(), 1u);
    auto req = Report();
    req.results = {{.id = id, .kind = "restart", .state = "done"}};
    s.Checkin(i, req);
  }
  json::Value done = *J(s.Do("GET", "/api/agent-actions/" + id)).Find("job");
  EXPECT_EQ(Str(done, "state"), "done");
  EXPECT_NE(done.Find("ended"), nullptr);
  auto audit = s.LastAudit("agent.action.restart");
  EXPECT_EQ(M(*audit.Find("details")->Find("counts")), R"({"queued":3})");
  EXPECT_EQ(audit.Find("details")->Find("ids")->size(), 3u);

  auto cancel = s.Do("POST", "/api/agent-actions/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(Msg(cancel), "the job is done already");
  EXPECT_EQ(M(*s.LastAudit("agent.job.cancel").Find("details")), R"({"kind":"restart"})");

  auto list = J(s.Do("GET", "/api/agent-actions"));
  ASSERT_EQ(list.Find("jobs")->size(), 1u);
  EXPECT_EQ(list.Find("jobs")->items()[0].Find("agents"), nullptr);
  EXPECT_EQ(list.Find("jobs")->items()[0].Find("agents_total")->AsInt64(), 3);
}

TEST(FleetActions, AStartWhoseSelectionMovedSinceThePreviewStartsNothing) {
  Site s;
  auto pv = J(s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"preview":true})"));
  EXPECT_EQ(pv.Find("preview")->Find("agents")->AsInt64(), 0);
  // web-2 goes silent between the preview and the start.
  s.e->Advance(absl::Minutes(10));
  for (size_t i : {0, 2, 3}) s.Checkin(i, Report());
  auto moved = s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"expect":0})");
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(Kind(moved), "conflict");
  EXPECT_EQ(Msg(moved), "the selection now holds 1 collectors, not 0; preview again");
  EXPECT_TRUE(s.e->reg->Agent(s.ids[1]));
  EXPECT_EQ(s.Audited("agent.action.forget"), std::vector<std::string>{"agent.action.forget  refused"});
  EXPECT_TRUE(deploy::Jobs(*s.e->reg)->empty());

  auto forgot = s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"expect":1})");
  ASSERT_EQ(forgot.status, 201) << forgot.body;
  auto fleet = J(s.Do("GET", "/api/agent-fleet?ids=1"));
  EXPECT_EQ(M(*fleet.Find("ids")), M(json::ToValue(std::vector<std::string>{s.ids[3], s.ids[0], s.ids[2]})));
  {
    std::lock_guard lock(s.e->State().mu);
    EXPECT_FALSE(s.e->State().seen.contains(s.ids[1]));
    EXPECT_TRUE(s.e->State().seen.contains(s.ids[0]));
  }
}

TEST(FleetActions, RefusalsAndTheJobPage) {
  Site s;
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"action":"restart"})", 400, "no collectors selected"},
      {R"({"action":"restart","ids":[]})", 400, "no collectors selected"},
      {R"({"action":"restart","filter":{"q":"env:x"}})", 400, ""},
      {R"({"action":"dance","ids":["x"]})", 400,
       "the actions are restart, stop, start, upgrade, cancel-upgrade, pin, unpin, rollback, rotate-certificate, "
       "move, tag, untag, revoke, reinstate, decommission, forget"},
      {R"({"action":"tag","ids":["x"],"args":{"tags":"a b!"}})", 400, "\"b!\" is not a tag"},
      {R"({"action":"restart","ids":"x"})", 400, ""},
      {"{\"action\":\"restart\",\"ids\":[\"" + std::string(4 << 20, 'a') + "\"]}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = s.Do("POST", "/api/agent-actions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    if (!c.message.empty()) EXPECT_EQ(Msg(r), c.message);
  }
  EXPECT_EQ(s.Do("POST", "/api/agent-actions", R"({"action":"restart","ids":["x"]})", "rita").status, 403);

  // 21 ids: the audit leaves them out; an unknown id is a skipped agent named
  // by its id, a repeated one planned once.
  std::vector<std::string> many(s.ids.begin(), s.ids.end());
  many.push_back(s.ids[0]);
  for (int i = 0; i < 16; ++i) many.push_back(fmt::format("{:016x}", 0xabc0 + i));
  auto r = s.Do("POST", "/api/agent-actions", M(json::ToValue(std::map<std::string, json::Value>{
                                                   {"action", json::Value("restart")},
                                                   {"ids", json::ToValue(many)}})));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(s.LastAudit("agent.action.restart").Find("details")->Find("ids"), nullptr);
  std::string id = Str(*J(r).Find("job"), "id");
  EXPECT_EQ(J(r).Find("job")->Find("total")->AsInt64(), 20);

  struct Page {
    std::string query;
    int64_t offset, size, agents_total;
  };
  for (const auto& p : std::vector<Page>{{"", 0, 20, 20},
                                         {"?limit=abc", 0, 20, 20},
                                         {"?limit=0&offset=-5", 0, 20, 20},
                                         {"?limit=3&offset=18", 18, 2, 20},
                                         {"?offset=99", 20, 0, 20},
                                         {"?state=skipped", 0, 16, 16},
                                         {"?state=failed", 0, 0, 0}}) {
    auto page = J(s.Do("GET", "/api/agent-actions/" + id + p.query));
    const json::Value& job = *page.Find("job");
    EXPECT_EQ(job.Find("offset")->AsInt64(), p.offset) << p.query;
    EXPECT_EQ(job.Find("agents")->size(), size_t(p.size)) << p.query;
    EXPECT_EQ(job.Find("agents_total")->AsInt64(), p.agents_total) << p.query;
    EXPECT_EQ(job.Find("total")->AsInt64(), 20) << p.query;
  }
  auto skipped = J(s.Do("GET", "/api/agent-actions/" + id + "?state=skipped&limit=1"));
  EXPECT_EQ(Str(skipped.Find("job")->Find("agents")->items()[0], "message"), "no such agent");
  EXPECT_EQ(s.Do("GET", "/api/agent-actions/1234567").status, 404);
  EXPECT_EQ(s.Do("GET", "/api/agent-actions/00000000000000000000").status, 404);
}

}  // namespace
}  // namespace orvanel::deploy::api
