// The fleet's routes over a whole engine on loopback with agents that check
// in over HTTP: actions, configurations, rollouts, group upgrades, the agent
// detail and the history the check-ins leave.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/agentbuilds/testing_test.h"
#include "internal/base/text.h"
#include "internal/deploy/api/fleet.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/deploy/jobs.h"
#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;
namespace ab = agentbuilds;

// Gives a healthy linux/amd64 agent's check-in body for the tests to alter. The hostname stays
// unset because Site::Checkin fills it in from the registry. No config_hash is set, so the agent
// reports no configuration until a test copies one from an answer.
agent::CheckinRequest Report(std::string version = "1.0.0") {
  agent::CheckinRequest req;
  req.facts.os = "linux";
  req.facts.arch = "amd64";
  req.facts.version = std::move(version);
  req.facts.capabilities = {"actions", "restart", "collection", "rollback", "decommission"};
  req.status.events_sent = 1;
  return req;
}

// The answer's "error" text, or "" when the body is not JSON or has no such field. A "" therefore
// does not tell a success from an unreadable refusal, which is why the tests check the status
// beside it.
std::string Msg(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v && v->Find("error") ? v->Find("error")->AsString() : "";
}
std::string Kind(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v && v->Find("kind") ? v->Find("kind")->AsString() : "";
}
// Returns by value. A reference taken from J(r).Find(...) would dangle at the end of the
// statement, so the tests either copy the part they want or keep the whole answer in a named
// variable first.
json::Value J(const server::testing::Response& r) {
  auto v = json::Parse(r.body);
  return v ? *v : json::Value();
}
// Compact JSON text, for comparing a whole value in one go. The expected texts below write each
// object's keys in alphabetical order, so a new expected text has to do the same.
std::string M(const json::Value& v) { return json::Marshal(v).value(); }

// Three agents web-1..3 in the group "web" that checked in once, one agent
// "db-1" outside it; builds for linux/amd64 when asked.
struct Site {
  // Declared before the engine, so it is destroyed after it: members go in reverse order, and the
  // builds directory is still there while the engine shuts down.
  testutil::TempDir builds_dir{"fleet-builds"};
  // Stays null unless the constructor is asked for builds; a null set is how the tests get an
  // engine that has nothing to upgrade to.
  std::shared_ptr<const ab::Set> builds;
  std::unique_ptr<Engine> e;
  // Parallel lists: creds[i] and ids[i] belong to the same agent. Indexes 0 to 2 are web-1 to
  // web-3 and index 3 is db-1, and the tests address agents by these numbers.
  std::vector<std::string> creds, ids;

  explicit Site(bool with_builds = false) {
    if (with_builds) {
      ab::testing::MakeDir(builds_dir.path(), {{"linux", "amd64"}}, 20000);
      builds = ab::Load(builds_dir.path()).value();
    }
    // The hook reads builds through this, so the set has to be loaded before the engine is made;
    // loaded later, the engine could be handed a null set.
    e = std::make_unique<Engine>(nullptr, [this](routes::Areas& a) { a.Agents->AgentBuilds = builds; });
    e->SignIn("rita", "Rita", "power");
    Group web;
    web.Name = "web";
    web.Match.Names = {"web-*"};
    // Throws instead of using ASSERT_TRUE because GoogleTest's fatal assertions return from the
    // enclosing function and so cannot be used in a constructor. The exception fails the test that
    // was building the Site.
    if (!e->reg->PutGroup(web, "alice")) throw std::runtime_error("group");
    for (const char* host : {"web-1", "web-2", "web-3", "db-1"}) {
      creds.push_back(e->Enroll(host));
      ids.push_back(IDOf(creds.back()));
      // Must follow both push_backs, since Checkin looks up creds and ids at the same index.
      Checkin(creds.size() - 1, Report());
    }
  }
  // Sends one check-in as agent i and returns the engine's parsed answer. The hostname is
  // overwritten with the agent's registered name, so one request can be reused for different
  // agents and a hostname set by the caller is lost. An answer other than 200 throws with its
  // body, which ends the test.
  json::Value Checkin(size_t i, agent::CheckinRequest req) {
    req.facts.hostname = e->reg->Agent(ids[i]).value().name;
    auto r = e->Checkin(creds[i], json::Marshal(req).value());
    if (r.status != 200) throw std::runtime_error(r.body);
    return Body(r);
  }
  // Requests go out as alice unless told otherwise. The tests use rita, signed in with the "power"
  // role, to show which routes a user with fewer rights can still read and which changes answer
  // 403.
  server::testing::Response Do(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& who = "alice") {
    return e->Do(method, path, body, who);
  }
  // "event target ok|refused" of the audit lines whose event starts so.
  std::vector<std::string> Audited(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& ev : e->AuditEvents()) {
      std::string name = Str(ev, "event");
      // A prefix match, so "agent.action" also finds the bare event of a body that did not decode,
      // while "agent.action." finds just those with an action's name.
      if (!name.starts_with(prefix)) continue;
      const auto* ok = ev.Find("ok");
      // An event without a target leaves two spaces in the line, as in "agent.action.forget
      // refused". A missing "ok" field counts as refused.
      out.push_back(name + " " + Str(ev, "target") + (ok && ok->AsBool() ? " ok" : " refused"));
    }
    return out;
  }
  // The latest event of exactly this name, found by going through the whole log and keeping the
  // last match. With no match it returns a default Value, so a test has to cause the event first.
  json::Value LastAudit(std::string_view event) {
    json::Value last;
    for (const auto& ev : e->AuditEvents()) {
      if (Str(ev, "event") == event) last = ev;
    }
    return last;
  }
};

// Follows one restart from preview to finished job: the preview counts, the start creates the job,
// each agent picks the action up at one check-in and reports it at the next, and the job ends when
// the third result is in.
TEST(FleetActions, PreviewStartAndTheJobEndsDone) {
  Site s;
  auto pv = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"},"preview":true})");
  ASSERT_EQ(pv.status, 200) << pv.body << s.e->sink->Text();
  EXPECT_EQ(M(*J(pv).Find("preview")),
            R"J({"agents":3,"counts":{"queued":3},"notable":[],"selection":"every collector matching group=web (3)"})J");
  // A preview changes nothing and so leaves no audit line.
  EXPECT_TRUE(s.Audited("agent.action.").empty());

  auto none = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"q":"name:nope"},"preview":true})");
  EXPECT_EQ(M(*J(none).Find("preview")),
            R"J({"agents":0,"counts":{},"notable":[],"selection":"every collector matching q=name:nope (0)"})J");
  // The same empty selection that previews as 0 agents is refused when it is to be started, so no
  // job without agents comes into being.
  auto empty = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"q":"name:nope"}})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Msg(empty), "no agents selected");

  auto started = s.Do("POST", "/api/agent-actions", R"({"action":"restart","filter":{"group":"web"}})");
  ASSERT_EQ(started.status, 201) << started.body;
  json::Value job = *J(started).Find("job");
  std::string id = Str(job, "id");
  // Two kinds of nothing: "args" is present and null, whereas "ended" is left out altogether until
  // the job ends. Clients can tell a running job by the missing field.
  EXPECT_EQ(job.Find("args")->is_null(), true);
  EXPECT_EQ(job.Find("total")->AsInt64(), 3);
  EXPECT_EQ(job.Find("ended"), nullptr);
  // The first check-in of each agent is answered with the action; the second carries the result.
  // The result has to name the job's id, or it could not be matched to this job.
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

  // Cancelling a finished job is refused, yet the attempt is audited and its details still name
  // the job's kind.
  auto cancel = s.Do("POST", "/api/agent-actions/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 400);
  EXPECT_EQ(Msg(cancel), "the job is done already");
  EXPECT_EQ(M(*s.LastAudit("agent.job.cancel").Find("details")), R"({"kind":"restart"})");

  // The list leaves out each job's agents and keeps their number, so its size does not grow with
  // the selections; the job's own page has the agents.
  auto list = J(s.Do("GET", "/api/agent-actions"));
  ASSERT_EQ(list.Find("jobs")->size(), 1u);
  EXPECT_EQ(list.Find("jobs")->items()[0].Find("agents"), nullptr);
  EXPECT_EQ(list.Find("jobs")->items()[0].Find("agents_total")->AsInt64(), 3);
}

// Guards the "expect" field, by which a start repeats the count its preview showed. When the query
// matches another number by then, the start has to stop before it touches an agent.
TEST(FleetActions, AStartWhoseSelectionMovedSinceThePreviewStartsNothing) {
  Site s;
  auto pv = J(s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"preview":true})"));
  EXPECT_EQ(pv.Find("preview")->Find("agents")->AsInt64(), 0);
  // web-2 goes silent between the preview and the start.
  s.e->Advance(absl::Minutes(10));
  // Index 1 is left out, so after ten minutes web-2 is the one agent that has not checked in again
  // and "status:silent" grows from 0 matches to 1.
  for (size_t i : {0, 2, 3}) s.Checkin(i, Report());
  auto moved = s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"expect":0})");
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(Kind(moved), "conflict");
  EXPECT_EQ(Msg(moved), "the selection now holds 1 collectors, not 0; preview again");
  // The refusal left no trace but its audit line: web-2 is still registered and no job was stored.
  EXPECT_TRUE(s.e->reg->Agent(s.ids[1]));
  EXPECT_EQ(s.Audited("agent.action.forget"), std::vector<std::string>{"agent.action.forget  refused"});
  EXPECT_TRUE(deploy::Jobs(*s.e->reg)->empty());

  auto forgot = s.Do("POST", "/api/agent-actions", R"({"action":"forget","filter":{"q":"status:silent"},"expect":1})");
  ASSERT_EQ(forgot.status, 201) << forgot.body;
  // With ids=1 the fleet view also gives the matching ids in row order, here by name: db-1, web-1,
  // web-3. web-2 is gone from it.
  auto fleet = J(s.Do("GET", "/api/agent-fleet?ids=1"));
  EXPECT_EQ(M(*fleet.Find("ids")), M(json::ToValue(std::vector<std::string>{s.ids[3], s.ids[0], s.ids[2]})));
  {
    // The test reads the engine's check-in state directly, beside the server's own threads, so it
    // takes the state's mutex. Forgetting an agent has to drop its entry here as well as its
    // registration, and must leave the others' entries alone.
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
  // An empty message means that just the status is compared. The last two bodies fail while being
  // decoded, one by a string where a list belongs and one by a string of 4 MiB, so no action is
  // known and their audit event is the bare "agent.action".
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
    if (!c.message.empty()) {
      EXPECT_EQ(Msg(r), c.message);
    }
  }
  // Every failed start is audited, a body that did not decode too.
  EXPECT_EQ(s.Audited("agent.action"),
            (std::vector<std::string>{"agent.action.restart  refused", "agent.action.restart  refused",
                                      "agent.action.restart  refused", "agent.action.dance  refused",
                                      "agent.action.tag  refused", "agent.action  refused", "agent.action  refused"}));
  EXPECT_EQ(s.Do("POST", "/api/agent-actions", R"({"action":"restart","ids":["x"]})", "rita").status, 403);

  // 21 ids: the audit leaves them out; an unknown id is a skipped agent named
  // by its id, a repeated one planned once.
  std::vector<std::string> many(s.ids.begin(), s.ids.end());
  many.push_back(s.ids[0]);
  // Sixteen well-formed ids that no agent has, "000000000000abc0" to "000000000000abcf". With the
  // four real ones and one repeat that makes 21 ids sent and 4 + 16 = 20 agents planned.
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
  // Unreadable or out-of-range paging falls back instead of failing: a limit of 0 or "abc" gives
  // the full page, a negative offset becomes 0 and an offset of 99 is cut to the 20 agents there
  // are. offset=18 with limit=3 leaves two rows. A state filter changes agents_total, 16 for the
  // skipped ones, but not the job's total.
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

// Feeds each row of the stored table through the check route and compares the rendered text
// exactly. A change to key order, spacing or escaping in the renderer shows up here.
TEST(FleetConfigs, TheRenderedFormIsGosByteForByte) {
  Site s;
  std::ifstream in(testutil::SourcePath("internal/deploy/testdata/render_table.json"));
  std::stringstream text;
  text << in.rdbuf();
  auto table = json::Parse(text.str());
  // Without this a missing or shortened table would pass, as the loop below would have little or
  // nothing to compare.
  ASSERT_TRUE(table && table->size() >= 4);
  for (const auto& row : table->items()) {
    json::Value body = json::Value::NewObject();
    body.Set("name", *row.Find("name"));
    body.Set("inputs", *row.Find("inputs"));
    auto r = s.Do("POST", "/api/agent-configs/check", M(body), "rita");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Str(J(r), "rendered"), Str(row, "rendered"));
  }
  // Problems count inputs from 0 in their "input" field but from 1 in their text: the second "j"
  // is input 4, and the message calls the first one, at index 1, "input 2". Notes are advice given
  // per input, so both journal inputs get one; it is the problems that make "ok" false.
  auto r = J(s.Do("POST", "/api/agent-configs/check",
                  R"({"inputs":[{"id":"a/b","type":"file","paths":["/x"]},)"
                  R"({"id":"j","type":"journald"},{"id":"w","type":"wineventlog","channels":["System"]},)"
                  R"({"id":"e","type":"file","paths":["/y"],"encoding":"latin-1"},{"id":"j","type":"journald"}]})"));
  EXPECT_EQ(M(*r.Find("problems")),
            R"([{"field":"id","input":0,"message":"an input's id has no '/'; the configuration's name is put in front"},)"
            R"({"field":"id","input":4,"message":"input 2 has the id j too"}])");
  EXPECT_EQ(M(*r.Find("notes")),
            R"(["input j reads the journal: agents on Windows and macOS leave it out",)"
            R"("input w reads Windows event logs: agents on Linux and macOS leave it out",)"
            R"("input e names an encoding: agents before 1.3 read it as UTF-8",)"
            R"("input j reads the journal: agents on Windows and macOS leave it out"])");
  EXPECT_FALSE(r.Find("ok")->AsBool());
}

// The +/- lines diff -U3 gives for two texts.
std::vector<std::string> DiffU3(const std::string& dir, const std::string& a, const std::string& b) {
  (void)fsutil::WriteAtomic(dir + "/a", a, 0600);
  (void)fsutil::WriteAtomic(dir + "/b", b, 0600);
  // tail starts at the fourth line, dropping the "---" and "+++" file headers, which the filter
  // below would take for changed lines, and the first "@@" line. The pipeline's exit status is
  // tail's, so diff's own status of 1 for differing texts does not reach the caller.
  std::string out = ab::testing::Run("diff -U3 " + dir + "/a " + dir + "/b | tail -n +4");
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) {
    if (l.starts_with("+") || l.starts_with("-")) lines.push_back(l);
  }
  return lines;
}

// One configuration's whole life in order: saved, saved again, refused, compared, deployed, rolled
// back, pinned to a group, taken off and deleted. Each part builds on the versions and group state
// the previous ones left, so steps cannot be moved freely.
TEST(FleetConfigs, SaveCompareDeployAndDelete) {
  Site s;
  const std::string v1 = R"({"id":"app","type":"file","paths":["/var/log/app/*.log"]})";
  // The new input's "]" could match the old one's in two places.
  const std::string v2 = R"({"id":"app","type":"file","sourcetype":"app:log","paths":["/srv/app/*.log","/srv/x"]},)"
                         R"({"id":"sys","type":"journald","units":["sshd"]})";
  // base is the version the edit started from, 0 for a configuration that does not exist yet.
  // extra is raw JSON put in before the closing brace, for adding a field the route does not know.
  auto put = [&](const std::string& inputs, int base, const std::string& extra = "", const std::string& who = "alice") {
    return s.Do("PUT", "/api/agent-configs/app",
                R"({"description":"web logs","inputs":[)" + inputs + "],\"base\":" + std::to_string(base) + extra + "}",
                who);
  };
  auto first = put(v1, 0);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(J(first).Find("version")->Find("version")->AsInt64(), 1);
  // Saving inputs equal to the latest version's succeeds without making a new version, so the
  // number stays 1.
  auto again = put(v1, 1);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(J(again).Find("version")->Find("version")->AsInt64(), 1);
  struct Refusal {
    server::testing::Response r;
    int status;
    std::string kind, message;
  };
  // The four requests are sent while this list is being built, in the order written, and all have
  // run before the first status is compared. None may store anything, which the count of versions
  // after the loop checks.
  for (const auto& c : std::vector<Refusal>{
           {put(v1, 0), 409, "conflict", "the configuration changed since it was opened; open it again"},
           {put(v2, 1, R"(,"owner":"x")"), 400, "invalid", "bad request body: json: unknown field \"owner\""},
           {put(v2, 1, "", "rita"), 403, "", ""},
           {put("\"" + std::string(1 << 20, 'a') + "\"", 1), 400, "invalid", ""}}) {
    EXPECT_EQ(c.r.status, c.status) << c.r.body.substr(0, 200);
    if (!c.kind.empty()) {
      EXPECT_EQ(Kind(c.r), c.kind);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Msg(c.r), c.message);
    }
  }
  EXPECT_EQ(s.e->reg->Config("app")->versions.size(), 1u);
  ASSERT_EQ(put(v2, 1).status, 200);
  // Seven PUTs leave six lines, since one of the four refusals has no event of this name. The
  // unchanged save is audited as ok although it made no version.
  EXPECT_EQ(s.Audited("agent.config.update"),
            (std::vector<std::string>{"agent.config.update app ok", "agent.config.update app ok",
                                      "agent.config.update app refused", "agent.config.update app refused",
                                      "agent.config.update app refused", "agent.config.update app ok"}));
  EXPECT_EQ(s.LastAudit("agent.config.update").Find("details")->Find("version")->AsInt64(), 2);

  // Against a group that runs nothing of it, then version against version.
  auto g = J(s.Do("POST", "/api/agent-configs/app/diff", R"({"group":"web","inputs":[)" + v1 + "]}"));
  EXPECT_EQ(Str(g, "from"), "nothing deployed to web");
  EXPECT_EQ(Str(g, "to"), "the builder's inputs");
  EXPECT_TRUE(g.Find("changed")->AsBool());
  auto cfg = s.e->reg->Config("app").value();
  // Renders a stored version through the check route. The added newline ends the last line, so
  // diff compares complete lines and prints no "No newline at end of file" marker. cfg was read
  // after the second save and so holds both versions.
  auto text = [&](int v) {
    auto r = J(s.Do("POST", "/api/agent-configs/check",
                    M(json::ToValue(std::map<std::string, json::Value>{
                        {"name", json::Value("app")}, {"inputs", json::ToValue(cfg.Version(v)->inputs)}}))));
    return Str(r, "rendered") + "\n";
  };
  auto vv = J(s.Do("POST", "/api/agent-configs/app/diff", R"({"from":1,"to":2})"));
  EXPECT_EQ(Str(vv, "from"), "version 1");
  EXPECT_EQ(Str(vv, "to"), "version 2");
  std::vector<std::string> changed;
  // Keeps the lines whose op is not a blank, that is, the added and removed ones without the
  // context, to set them against what the diff tool itself gives.
  for (const auto& l : vv.Find("lines")->items()) {
    if (Str(l, "op") != " ") changed.push_back(Str(l, "op") + Str(l, "text"));
  }
  EXPECT_EQ(changed, DiffU3(s.e->dir, text(1), text(2)));
  // Equal sides give no lines at all, not even context.
  auto same = J(s.Do("POST", "/api/agent-configs/app/diff", R"({"from":2,"to":2})"));
  EXPECT_FALSE(same.Find("changed")->AsBool());
  EXPECT_EQ(same.Find("lines")->size(), 0u);
  // Comparing a configuration that was never saved is not an error: there is no "from" side, and
  // the answer counts as changed.
  auto nothing = J(s.Do("POST", "/api/agent-configs/new/diff", R"({})"));
  EXPECT_EQ(Str(nothing, "from"), "");
  EXPECT_TRUE(nothing.Find("changed")->AsBool());
  auto gone = s.Do("POST", "/api/agent-configs/app/diff", R"({"from":9})");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Msg(gone), "app has no version 9");
  EXPECT_EQ(Kind(gone), "not_found");

  auto nogroup = s.Do("POST", "/api/agent-groups/nope/configs/app", "{}");
  EXPECT_EQ(nogroup.status, 404);
  EXPECT_EQ(Msg(nogroup), "no such group");
  auto big = s.Do("POST", "/api/agent-groups/web/configs/app", R"({"canary":[")" + std::string(262144, 'a') + R"("]})");
  EXPECT_EQ(big.status, 400);
  // Version 0 stands for the latest, so the rollout goes to version 2, and the audit records the
  // resolved number and not the 0 that was sent.
  auto dep = s.Do("POST", "/api/agent-groups/web/configs/app", R"({"version":0,"canary_percent":40})");
  ASSERT_EQ(dep.status, 201) << dep.body;
  json::Value ro = *J(dep).Find("rollout");
  EXPECT_EQ(ro.Find("to")->AsInt64(), 2);
  EXPECT_EQ(Str(ro, "state"), "running");
  EXPECT_EQ(ro.Find("agents")->size(), 3u);
  auto details = *s.LastAudit("agent.config.deploy").Find("details");
  EXPECT_EQ(details.Find("version")->AsInt64(), 2);
  EXPECT_EQ(details.Find("agents")->AsInt64(), 3);
  EXPECT_EQ(Str(details, "rollout"), Str(ro, "id"));

  auto list = J(s.Do("GET", "/api/agent-configs", "", "rita"));
  const json::Value& sum = list.Find("configs")->items().at(0);
  // While the rollout runs the group still has version 0, meaning none: the group takes the new
  // version when the rollout is done. The comparison against web a few lines below says "nothing
  // deployed" for the same reason.
  EXPECT_EQ(M(*sum.Find("groups")), R"([{"name":"web","version":0}])");
  EXPECT_EQ(sum.Find("latest")->AsInt64(), 2);
  ASSERT_EQ(sum.Find("rollouts")->size(), 1u);
  // The list's rollouts come without their agents, as null and not as an empty list.
  EXPECT_TRUE(sum.Find("rollouts")->items()[0].Find("agents")->is_null());
  EXPECT_EQ(M(*list.Find("encodings")), R"(["","utf-8","utf-16le","utf-16be","latin-1"])");
  EXPECT_EQ(Str(J(s.Do("POST", "/api/agent-configs/app/diff", R"({"group":"web"})")), "from"),
            "nothing deployed to web");

  // Steering it.
  std::string id = Str(ro, "id");
  struct Step {
    std::string action;
    int status;
    std::string message;
  };
  // The steps act on the same rollout in turn, so their order matters: the second rollback is
  // refused because the first one worked, and "continue" is refused because the rollout was never
  // paused.
  for (const auto& st : std::vector<Step>{{"pause", 400, "the actions are rollback and continue"},
                                          {"continue", 400, "the rollout is running, not paused"},
                                          {"rollback", 200, ""},
                                          {"rollback", 400, "the rollout is rolled back already"}}) {
    auto r = s.Do("POST", "/api/agent-config-rollouts/" + id + "/" + st.action);
    EXPECT_EQ(r.status, st.status) << st.action;
    if (!st.message.empty()) {
      EXPECT_EQ(Msg(r), st.message);
    }
  }
  // An unknown action is turned down with the rollout's details left blank, though the id exists;
  // the audit event still carries the action's name as it was sent.
  EXPECT_EQ(M(*s.LastAudit("agent.config.rollout.pause").Find("details")), R"({"config":"","group":"","to":0})");
  EXPECT_EQ(Str(*J(s.Do("GET", "/api/agent-config-rollouts")).Find("rollouts")->items().begin(), "state"),
            "rolled back");
  EXPECT_EQ(s.Do("POST", "/api/agent-config-rollouts/nope/rollback").status, 404);

  // A group no agent checks in to takes the version at once and pins it.
  Group quiet;
  quiet.Name = "quiet";
  quiet.Match.Names = {"zzz-*"};
  ASSERT_TRUE(s.e->reg->PutGroup(quiet, "alice"));
  auto at_once = s.Do("POST", "/api/agent-groups/quiet/configs/app", R"({"version":1})");
  ASSERT_EQ(at_once.status, 201) << at_once.body;
  EXPECT_EQ(Str(*J(at_once).Find("rollout"), "state"), "done");
  // A configuration that a group runs cannot be deleted. Taking it off the group frees it, a
  // second removal finds nothing and answers 404, and then the delete goes through. web is no
  // obstacle, because its rollout was rolled back.
  auto held = s.Do("DELETE", "/api/agent-configs/app");
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(Msg(held), "the group quiet runs app; take it off the group first");
  EXPECT_EQ(Str(J(s.Do("POST", "/api/agent-configs/app/diff", R"({"group":"quiet"})")), "from"),
            "version 1, deployed to quiet");
  EXPECT_EQ(s.Do("DELETE", "/api/agent-groups/quiet/configs/app").status, 204);
  EXPECT_EQ(s.Do("DELETE", "/api/agent-groups/quiet/configs/app").status, 404);
  EXPECT_EQ(s.Do("DELETE", "/api/agent-configs/app").status, 204);
  EXPECT_EQ(s.Do("GET", "/api/agent-configs/app").status, 404);
  EXPECT_EQ(s.Audited("agent.config.delete"),
            (std::vector<std::string>{"agent.config.delete app refused", "agent.config.delete app ok"}));
  EXPECT_EQ(s.Audited("agent.config.unassign"),
            (std::vector<std::string>{"agent.config.unassign quiet/app ok", "agent.config.unassign quiet/app refused"}));
}

// Agent i's history as "what: message", newest first. Entries that belong to a job are left out,
// so what remains is what the check-ins themselves caused. An entry without a message ends in ":
// ".
std::vector<std::string> Entries(Site& s, size_t i) {
  std::vector<std::string> out;
  auto history = deploy::History(*s.e->reg, s.ids[i]).value();
  for (const auto& h : history) {
    if (h.job.empty()) out.push_back(h.what + ": " + h.message);
  }
  return out;
}

// The check-in takes part: the named canary is offered the new version in
// its answer, the others keep what the group ran; the canary's report of
// the hash is its history's "configuration taken".
TEST(FleetConfigs, ADeployReachesItsCanaryAtCheckin) {
  Site s;
  ASSERT_EQ(s.Do("PUT", "/api/agent-configs/app",
                 R"({"inputs":[{"id":"app","type":"file","paths":["/var/log/app/*.log"]}],"base":0})")
                .status,
            200);
  auto dep = s.Do("POST", "/api/agent-groups/web/configs/app",
                  R"({"canary":[")" + s.ids[1] + R"("],"pause":true,"health_s":30})");
  ASSERT_EQ(dep.status, 201) << dep.body;
  auto runs = [](const json::Value& answer) {
    const auto* c = answer.Find("config");
    // A configuration's name is put in front of its inputs' ids, so input "app" of configuration
    // "app" arrives as "app/app". Searching the marshalled text avoids depending on where in the
    // answer's config the input sits.
    return c && M(*c).find(R"("id":"app/app")") != std::string::npos;
  };
  std::vector<bool> got;
  for (size_t i = 0; i < 3; ++i) got.push_back(runs(s.Checkin(i, Report())));
  EXPECT_EQ(got, (std::vector<bool>{false, true, false}));
  auto req = Report();
  // The canary takes the hash from an answer and sends it back at the next check-in, as an agent
  // does once it runs that configuration. That report is what turns its state in the rollout to
  // "applied".
  req.config_hash = Str(s.Checkin(1, Report()), "config_hash");
  s.e->Advance(absl::Seconds(5));
  s.Checkin(1, req);
  auto history = Entries(s, 1);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front(), "configuration taken: runs " + req.config_hash.substr(0, 12));
  auto list = J(s.Do("GET", "/api/agent-config-rollouts"));
  const json::Value& ro = list.Find("rollouts")->items().at(0);
  // Index 1 is web-2, the canary: the rollout lists the group's agents in name order.
  EXPECT_EQ(Str(ro.Find("agents")->items()[1], "state"), "applied") << M(ro);
}

TEST(FleetUpgrades, StartOfferStopAndRefusals) {
  Site bare;
  auto none = bare.Do("POST", "/api/agent-groups/web/upgrade", "{}");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Msg(none), "this engine carries no agent builds to upgrade to");
  EXPECT_EQ(bare.Audited("agent.rollout.start"), std::vector<std::string>{"agent.rollout.start web refused"});

  Site s(true);
  Group quiet;
  quiet.Name = "quiet";
  quiet.Match.Names = {"zzz-*"};
  ASSERT_TRUE(s.e->reg->PutGroup(quiet, "alice"));
  // web-3 is pinned; the rest take the engine's 1.9.0.
  s.e->Change(s.creds[2], [](Agent& a) { a.pin = "1.0.0"; });
  struct Refusal {
    std::string path, body;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Refusal>{
           {"/api/agent-groups/nope/upgrade", "{}", 404, "no such group"},
           {"/api/agent-groups/quiet/upgrade", "{}", 400, "no agent matches the group quiet"},
           {"/api/agent-groups/web/upgrade", R"({"batch":500})", 400, "batch is 1 to 100 agents at a time"},
           {"/api/agent-groups/web/upgrade", R"({"batch":")" + std::string(4096, '1') + R"("})", 400, ""}}) {
    auto r = s.Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(Msg(r), c.message);
    }
  }
  auto started = s.Do("POST", "/api/agent-groups/web/upgrade", R"({"batch":2})");
  ASSERT_EQ(started.status, 201) << started.body;
  json::Value ro = *J(started).Find("rollout");
  EXPECT_EQ(Str(ro, "version"), "1.9.0");
  EXPECT_EQ(Str(ro.Find("agents")->items()[2], "why"), "pinned to 1.0.0");
  auto details = *s.LastAudit("agent.rollout.start").Find("details");
  // The request named just the batch size; the other values are the defaults, recorded in full so
  // that the audit shows what the upgrade really ran with.
  EXPECT_EQ(M(details), R"({"agents":3,"batch":2,"health_s":120,"require_events":false,"version":"1.9.0","wait_s":60})");
  // The offer comes with the next check-in's answer and not by itself. web-1 is in the first batch
  // of two and still reports 1.0.0, so it gets the version and the path of the build for its
  // platform.
  auto offer = s.Checkin(0, Report());
  ASSERT_NE(offer.Find("upgrade"), nullptr) << M(offer);
  EXPECT_EQ(Str(*offer.Find("upgrade"), "version"), "1.9.0");
  EXPECT_EQ(Str(*offer.Find("upgrade"), "path"), "/api/agent/v1/builds/linux/amd64");

  auto busy = s.Do("POST", "/api/agent-groups/web/upgrade", "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(Kind(busy), "conflict");
  EXPECT_EQ(Msg(busy), "a group upgrade is running; stop it or let it finish first");
  std::string id = Str(ro, "id");
  EXPECT_EQ(s.Do("POST", "/api/agent-rollouts/" + id + "/stop", "", "rita").status, 403);
  auto stopped = s.Do("POST", "/api/agent-rollouts/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Str(*J(stopped).Find("rollout"), "why"), "stopped by alice");
  auto twice = s.Do("POST", "/api/agent-rollouts/" + id + "/stop");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(Msg(twice), "the group upgrade is stopped already");
  EXPECT_EQ(s.Do("POST", "/api/agent-rollouts/nope/stop").status, 404);
  // This is the event of the stop for the unknown id just above, which is why the group is empty.
  EXPECT_EQ(M(*s.LastAudit("agent.rollout.stop").Find("details")), R"({"group":""})");

  // The group upgrade's offer is of the target version only.
  Deps d{.AgentBuilds = s.builds};
  Agent a;
  a.facts.os = "linux";
  a.facts.arch = "amd64";
  EXPECT_FALSE(rolloutUpgrade(d, a, "1.1.0"));
  ASSERT_TRUE(rolloutUpgrade(d, a, "1.9.0"));
  a.facts.arch = "arm64";
  EXPECT_FALSE(rolloutUpgrade(d, a, "1.9.0"));
}

// History entries come from comparing a check-in with the one before it, so a change is noted once
// and a repeated value adds nothing. The request is altered step by step and kept between
// check-ins for that reason.
TEST(FleetCheckinEvents, WhatAnAgentsCheckinsLeaveInItsHistory) {
  Site s;
  auto req = Report("1.1.0");
  s.e->Advance(absl::Seconds(61));
  s.Checkin(0, req);
  EXPECT_EQ(Entries(s, 0), std::vector<std::string>{"version: now runs 1.1.0 (was 1.0.0)"});
  // The hash the answer carries, reported for the first time, then again.
  std::string want = Str(s.Checkin(0, req), "config_hash");
  req.config_hash = want;
  s.e->Advance(absl::Seconds(61));
  s.Checkin(0, req);
  s.e->Advance(absl::Seconds(61));
  s.Checkin(0, req);
  req.status.collection = "stopped";
  s.e->Advance(absl::Seconds(61));
  s.Checkin(0, req);
  req.status.collection = "";
  req.status.config_rolled_back = std::string(64, 'f');
  req.status.config_error = "input app/x failed";
  s.e->Advance(absl::Seconds(61));
  s.Checkin(0, req);
  // Newest first. The second check-in and the repeated hash left no entry, while the last check-in
  // left two: reading started again and the configuration was rolled back. Hashes are cut to their
  // first 12 characters.
  EXPECT_EQ(Entries(s, 0), (std::vector<std::string>{
                               "configuration rolled back: went back from ffffffffffff: input app/x failed",
                               "reading started: ", "reading stopped: ",
                               "configuration taken: runs " + want.substr(0, 12),
                               "version: now runs 1.1.0 (was 1.0.0)"}));
  // After a restart the first check-in compares with nothing.
  {
    std::lock_guard lock(s.e->State().mu);
    // Clearing the remembered check-ins stands in for a restart. The block ends the lock before
    // the next check-in, so that the mutex is free again when the engine serves it. web-2 then
    // reports 2.0.0 and gets no "version" entry, since there is no earlier report to compare it
    // with.
    s.e->State().seen.clear();
  }
  s.Checkin(1, Report("2.0.0"));
  EXPECT_TRUE(Entries(s, 1).empty());
}

TEST(FleetDetail, NeverSeenDecommissionedAndProblems) {
  Site s;
  // Enrolled but never checked in: there is no status, the lists are empty rather than null, and
  // the configuration counts as current although no hash was reported. The build is null because
  // this Site has no builds.
  std::string fresh = s.e->Enroll("web-9");
  auto r = s.Do("GET", "/api/agents/" + IDOf(fresh), "", "rita");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = J(r);
  EXPECT_TRUE(v.Find("status")->is_null());
  EXPECT_EQ(M(*v.Find("inputs")), "[]");
  EXPECT_EQ(M(*v.Find("problems")), "[]");
  EXPECT_TRUE(v.Find("config")->Find("current")->AsBool());
  EXPECT_EQ(Str(*v.Find("config"), "reported"), "");
  EXPECT_EQ(Str(*v.Find("agent"), "status"), "new");
  EXPECT_EQ(M(*v.Find("supports")->Find("restart")),
            R"({"message":"needs agent 1.3 or later; this one runs not seen yet","state":"unsupported"})");
  EXPECT_TRUE(v.Find("build")->is_null());
  EXPECT_EQ(s.Do("GET", "/api/agents/0000000000000000").status, 404);

  s.e->Change(fresh, [&](Agent& a) { a.decommissioned = s.e->reg->Now(); });
  v = J(s.Do("GET", "/api/agents/" + IDOf(fresh)));
  // Goes through every job kind, so a kind added later is checked too. forget, tag and untag stay
  // possible for a decommissioned agent; the others have to be skipped with the same message.
  for (const auto& kind : deploy::jobKinds()) {
    const json::Value& one = *v.Find("supports")->Find(kind);
    if (kind == "forget" || kind == "tag" || kind == "untag") {
      EXPECT_NE(Str(one, "message"), "decommissioned; forget it, or tag it") << kind;
    } else {
      EXPECT_EQ(M(one), R"({"message":"decommissioned; forget it, or tag it","state":"skipped"})") << kind;
    }
  }
  EXPECT_NE(Str(v, "decommissioned"), "0001-01-01T00:00:00Z");

  // Fills in each field that can become a problem at once, to fix both the wording and the order
  // of the list. The input that fails is named there; the running one is not.
  auto req = Report();
  req.status.config_rolled_back = std::string(64, 'a');
  req.status.config_error = "no such file";
  req.status.paused = "the disk is full";
  req.status.inputs = {{.id = "web/app", .state = "failed", .events = 7, .note = "no file matches"},
                       {.id = "journal", .state = "running", .events = 3, .lag_bytes = 10}};
  req.status.last_send_error = "connection refused";
  req.status.upgrade_state = "1.2.0 refused: unsigned";
  s.Checkin(0, req);
  // Six minutes without a check-in add the last problem, whose time is that of the check-in: the
  // present moment less the same six minutes.
  s.e->Advance(absl::Minutes(6));
  v = J(s.Do("GET", "/api/agents/" + s.ids[0]));
  EXPECT_EQ(M(*v.Find("problems")),
            R"(["It went back from the configuration aaaaaaaaaaaa: no such file","Reading is paused: the disk is full",)"
            R"("Input web/app fails: no file matches","Its last send failed: connection refused",)"
            R"("Upgrade: 1.2.0 refused: unsigned","It has not checked in since )" +
                base::FormatRFC3339(s.e->reg->Now() - absl::Minutes(6)) + R"(."])");
  // "from" is the part of the id before the slash, "web" for "web/app", or the whole id when there
  // is none. Rates are -1, not 0, because the earlier check-in had no such inputs to measure
  // against. lag_bytes is left out for the input that set none.
  EXPECT_EQ(M(*v.Find("inputs")),
            R"([{"bytes_per_s":-1,"events":7,"events_per_s":-1,"from":"web","id":"web/app",)"
            R"("note":"no file matches","state":"failed"},{"bytes_per_s":-1,"events":3,"events_per_s":-1,)"
            R"("from":"journal","id":"journal","lag_bytes":10,"state":"running"}])");
}

// The check-in keeps each input's counters, so that the next one's rates
// can be taken: 100 events and 5000 bytes in 10 seconds.
TEST(FleetDetail, InputRatesFromTwoCheckins) {
  Site s;
  auto req = Report();
  req.status.events_sent = 10;
  req.status.inputs = {{.id = "web/app", .state = "running", .events = 50, .bytes = 1000}};
  s.Checkin(0, req);
  // The clock has to move between the two reports, as the rates divide by this time: (150 - 50) /
  // 10 = 10 events and (6000 - 1000) / 10 = 500 bytes per second. The agent's own rate comes from
  // events_sent: (110 - 10) / 10 = 10.
  s.e->Advance(absl::Seconds(10));
  req.status.events_sent = 110;
  req.status.inputs[0].events = 150;
  req.status.inputs[0].bytes = 6000;
  s.Checkin(0, req);
  auto v = J(s.Do("GET", "/api/agents/" + s.ids[0]));
  const json::Value& in = v.Find("inputs")->items().at(0);
  EXPECT_EQ(in.Find("events_per_s")->AsDouble(), 10.0);
  EXPECT_EQ(in.Find("bytes_per_s")->AsDouble(), 500.0);
  EXPECT_EQ(v.Find("agent")->Find("events_per_s")->AsDouble(), 10.0);
}

TEST(FleetDetail, HistoryPages) {
  Site s;
  std::vector<HistoryEntry> many;
  for (int i = 0; i < 30; ++i) {
    // Each entry is one second later than the one before and its message is its number, so a row
    // shows its position: newest first, row 0 is "29" and row n is 29 - n.
    many.push_back({.at = absl::FromUnixSeconds(1700000000 + i), .what = "note", .message = std::to_string(i)});
  }
  s.e->reg->Record(s.ids[3], many);
  struct Page {
    std::string query;
    int64_t offset, size;
    std::string first;
  };
  // offset=25 starts at message 29 - 25 = 4 and has five rows left. An offset beyond the end
  // becomes the total, 30, with no rows; a limit of 0 or 500 still gives all 30, and an offset
  // that is not a number counts as 0.
  for (const auto& p : std::vector<Page>{{"?offset=25&limit=10", 25, 5, "4"},
                                         {"?offset=40", 30, 0, ""},
                                         {"?limit=0", 0, 30, "29"},
                                         {"?limit=500&offset=x", 0, 30, "29"},
                                         {"?limit=2", 0, 2, "29"}}) {
    auto v = J(s.Do("GET", "/api/agents/" + s.ids[3] + "/history" + p.query, "", "rita"));
    // Exactly the 30 recorded entries: the check-in made when the Site was set up left none of its
    // own.
    EXPECT_EQ(v.Find("total")->AsInt64(), 30) << p.query;
    EXPECT_EQ(v.Find("offset")->AsInt64(), p.offset) << p.query;
    ASSERT_EQ(v.Find("entries")->size(), size_t(p.size)) << p.query;
    if (p.size) {
      EXPECT_EQ(Str(v.Find("entries")->items()[0], "message"), p.first) << p.query;
    }
  }
  // "XYZ" answers 404, whereas "abcdef", an id no agent here has, gets an empty history with a
  // total of 0.
  EXPECT_EQ(s.Do("GET", "/api/agents/XYZ/history").status, 404);
  EXPECT_EQ(J(s.Do("GET", "/api/agents/abcdef/history")).Find("total")->AsInt64(), 0);
}

}  // namespace
}  // namespace orvanel::deploy::api
