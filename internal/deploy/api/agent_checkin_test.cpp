// Check-in, status events, the live tail and the last check-ins against a
// whole engine, a recording upstream standing in for Vector's source.
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include <absl/strings/str_split.h>
#include <gtest/gtest.h>

#include "internal/auth/records/capabilities.h"
#include "internal/deploy/api/testing_test.h"
#include "internal/deploy/config_rollouts.h"
#include "internal/deploy/configs.h"
#include "internal/deploy/groups.h"
#include "internal/deploy/jobs.h"
#include "internal/deploy/status_event.h"
#include "internal/state/json_helpers.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/deadline.h"

namespace orvanel::deploy::api {
namespace {

using namespace testing;

// A body with fixed facts, so that repeated check-ins differ only in hash and log. An empty hash
// matches no configuration, so the answer then carries the whole one.
std::string CheckinBody(const std::string& hash, const std::vector<std::string>& log = {}) {
  agent::CheckinRequest req;
  req.facts.hostname = "my-host";
  req.facts.os = "linux";
  req.facts.version = "1.4.0";
  req.config_hash = hash;
  req.log_tail = log;
  return json::Marshal(req).value();
}

// Counts only requests to the event endpoint, so anything else the engine sends to the collector
// does not disturb the pacing checks.
int64_t StatusSends(hec::FakeVector& v) {
  int64_t n = 0;
  for (const auto& s : v.Requests()) n += s.target == "/services/collector/event";
  return n;
}

// Status events leave in the background after the check-in was answered, so tests poll for them.
// The condition may run many times and must change nothing.
bool Eventually(const std::function<bool()>& f) { return testutil::WaitUntil(f); }

// In nanoseconds, because two writes within one second would look like one in whole seconds; -1
// when the file cannot be read. Equal values before and after stand for "not written".
int64_t MTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

TEST(AgentCheckin, ConfigurationOnlyWhenTheHashDiffers) {
  Engine e;
  std::string cred = e.Enroll();
  auto first = e.Checkin(cred, CheckinBody(""));
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value a = Body(first);
  std::string hash = Str(a, "config_hash");
  EXPECT_EQ(hash.size(), 64u);
  ASSERT_NE(a.Find("config"), nullptr);
  // The trial time travels only with a configuration, as the next check-in shows by having
  // neither.
  EXPECT_EQ(a.Find("config_trial_s")->AsInt64(), 30);
  EXPECT_EQ(Str(a, "name"), "my-host");
  EXPECT_EQ(a.Find("servers")->items()[0].AsString(), "https://engine.example:8443");
  EXPECT_EQ(a.Find("pause"), nullptr);

  // The agent now reports the hash it was given, so the hash is repeated and the configuration
  // left out.
  json::Value same = Body(e.Checkin(cred, CheckinBody(hash)));
  EXPECT_EQ(same.Find("config"), nullptr);
  EXPECT_EQ(same.Find("config_trial_s"), nullptr);
  EXPECT_EQ(Str(same, "config_hash"), hash);

  // The group has no match rule and still applies to this agent, so its input changes the wanted
  // hash while the agent reports the old one.
  Group g{.Name = "web"};
  g.Settings.checkin_s = 10;
  g.Inputs.push_back({.id = "auth", .type = "file", .paths = {"/var/log/auth.log"}});
  ASSERT_TRUE(e.reg->PutGroup(g, "alice"));
  json::Value changed = Body(e.Checkin(cred, CheckinBody(hash)));
  EXPECT_NE(Str(changed, "config_hash"), hash);
  ASSERT_NE(changed.Find("config"), nullptr);
  // The input's id arrives with the group's name in front.
  EXPECT_EQ(changed.Find("config")->Find("inputs")->items()[0].Find("id")->AsString(), "web/auth");

  // A pause does not hold back the configuration: with an empty hash reported, one answer carries
  // both.
  e.halted = true;
  json::Value paused = Body(e.Checkin(cred, CheckinBody("")));
  ASSERT_NE(paused.Find("pause"), nullptr);
  EXPECT_EQ(Str(*paused.Find("pause"), "reason"), "ingestion is halted on the engine: the disk is full");
  EXPECT_EQ(paused.Find("pause")->Find("retry_s")->AsInt64(), 30);
  EXPECT_NE(paused.Find("config"), nullptr);
}

// The check-in moves the registry's configuration rollouts: an agent of the
// rollout's first stage is given the new version at its next check-in.
std::string Reporting(const std::string& os, const std::string& arch = "amd64") {
  // The platform goes in exactly as given, blanks and line ends included, because cleaning it is
  // the engine's part. The hash stays empty, so an accepted check-in answers with the
  // configuration.
  agent::CheckinRequest req;
  req.facts.hostname = "my-host";
  req.facts.os = os;
  req.facts.arch = arch;
  req.facts.version = "1.4.0";
  return json::Marshal(req).value();
}

// The facts are the agent's own word: a report that would move it into
// another group is judged under the stricter rule of both, so neither a
// lie nor a revoked certificate gets past the group it is in.
TEST(AgentCheckin, AReportedPlatformLeavesNoCertificateRuleBehind) {
  Engine e;
  Group web{.Name = "linux-web"};
  web.Match.OS = {"linux"};
  web.Settings.indexes = {"web"};
  web.Settings.require_cert = true;
  Group win{.Name = "win-sec"};
  win.Match.OS = {"windows"};
  win.Settings.indexes = {"wineventlog", "security"};
  ASSERT_TRUE(e.reg->PutGroup(web, "alice"));
  ASSERT_TRUE(e.reg->PutGroup(win, "alice"));
  // Writes the platform and a certificate record straight into the registry, so each agent starts
  // in its group without a check-in. The record is current for 30 days, but these connections
  // present no certificate, and that is what the gate refuses.
  auto platform = [&](const std::string& cred, const std::string& os) {
    e.Change(cred, [&](Agent& a) {
      a.facts.os = os;
      a.facts.arch = "amd64";
      a.cert = CertRecord{.serial = "0a1b", .issued = e.now, .expires = e.now + absl::Hours(24 * 30)};
    });
  };
  std::string linux_agent = e.Enroll("web-01"), windows_agent = e.Enroll("dc-01");
  platform(linux_agent, "linux");
  platform(windows_agent, "windows");
  const std::string no_cert = "no client certificate, and this agent's group requires one";
  struct step {
    std::string cred, os;
    int status;
    std::string error;
  };
  // Blanks around the platform are cleaned before the groups are matched:
  // they neither pick the catch-all group nor dodge the stricter rule.
  for (const auto& t : {step{linux_agent, "windows", 403, no_cert}, step{linux_agent, "linux", 403, no_cert},
                        step{linux_agent, "linux ", 403, no_cert}, step{linux_agent, " linux", 403, no_cert},
                        step{linux_agent, "\tlinux", 403, no_cert}, step{linux_agent, "linux\n", 403, no_cert},
                        step{linux_agent, "LINUX", 403, no_cert}, step{windows_agent, "linux", 403, no_cert},
                        step{windows_agent, " linux\r\n", 403, no_cert},
                        // Its first 16 bytes end in blanks: trimmed after the clip too.
                        step{windows_agent, "linux" + std::string(11, ' ') + "X", 403, no_cert},
                        step{windows_agent, "linux\t\t\t\t\t\t\t\t\t\t\tX", 403, no_cert},
                        step{windows_agent, "windows", 200, ""},
                        step{windows_agent, "windows \t", 200, ""}}) {
    // The two directions are refused by different steps. A linux agent reporting windows lands in
    // win-sec, which requires nothing, and is caught by the second lookup with its former facts. A
    // windows agent reporting linux is caught at once by the rule of linux-web, the group it would
    // join.
    auto got = e.Checkin(t.cred, Reporting(t.os));
    EXPECT_EQ(got.status, t.status) << t.os << ": " << got.body;
    if (!t.error.empty()) {
      EXPECT_EQ(Str(Body(got), "error"), t.error);
      EXPECT_EQ(Str(Body(got), "kind"), "certificate");
    }
  }
  // The refused report was not kept: the events still meet linux-web's rule.
  EXPECT_EQ(e.reg->Agent(IDOf(linux_agent))->facts.os, "linux");
  EXPECT_EQ(e.Events(linux_agent, "").status, 403);
  // The accepted reports with blanks at the end were cleaned before they were stored.
  EXPECT_EQ(e.reg->Agent(IDOf(windows_agent))->facts.os, "windows");
  // The answer to a padded report is the group's own configuration.
  auto padded = e.Checkin(windows_agent, Reporting(" windows\n"));
  ASSERT_EQ(padded.status, 200) << padded.body;
  // The first index is win-sec's, so the padded name matched that group and did not fall through
  // to the general configuration.
  EXPECT_EQ(Body(padded).Find("config")->Find("settings")->Find("indexes")->items()[0].AsString(), "wineventlog");

  // Revoked: refused whatever it reports, while its group requires one.
  ASSERT_EQ(e.Do("POST", "/api/agents/" + IDOf(linux_agent) + "/certificate/revoke").status, 200);
  // Platforms that match neither group, the empty one among them, are still judged by the stored
  // linux facts, so the revocation holds for each.
  for (const std::string os : {"windows", "darwin", "", "linux ", "\tlinux", "linux\n"}) {
    auto got = e.Checkin(linux_agent, Reporting(os));
    EXPECT_EQ(got.status, 403) << os << ": " << got.body;
    EXPECT_EQ(Str(Body(got), "error"),
              "this agent's certificate was revoked and its group requires one; allow a new one on the Agents page");
  }
  EXPECT_EQ(e.Events(linux_agent, "").status, 403);
  // The gate comes before the facts are saved, so six refused reports leave the stored platform as
  // it was.
  EXPECT_EQ(e.reg->Agent(IDOf(linux_agent))->facts.os, "linux");

  // A move that passes (certificates off fleet-wide) is in the history.
  ASSERT_TRUE(e.reg->SetSettings({.client_certs = "off"}, "alice"));
  ASSERT_EQ(e.Checkin(linux_agent, Reporting("windows", "arm64")).status, 200);
  // The second report equals what is now stored, so it adds no entry; the single message expected
  // below depends on that.
  ASSERT_EQ(e.Checkin(linux_agent, Reporting("windows", "arm64")).status, 200);
  auto history = History(*e.reg, IDOf(linux_agent));
  ASSERT_TRUE(history);
  std::vector<std::string> moved;
  for (const auto& h : *history) {
    if (h.what == "platform changed") moved.push_back(h.message);
  }
  // Both changes share one entry, os first. The old architecture is known only because the setup
  // stored amd64; a fact with no earlier value would not be mentioned.
  EXPECT_EQ(moved, std::vector<std::string>{"now reports os windows (was linux), arch arm64 (was amd64)"});
}

TEST(AgentCheckin, MovesTheConfigurationRollouts) {
  Engine e;
  std::string cred = e.Enroll("web-01");
  auto input = [](const char* id) { return agent::Input{.id = id, .type = "file", .paths = {"/var/log/x.log"}}; };
  // Version 1 has one input and version 2 has two, so the number of inputs in an answer tells
  // which version was handed out.
  std::vector<Configuration> configs{{.name = "app",
                                      .versions = {{.version = 1, .inputs = {input("a")}},
                                                   {.version = 2, .inputs = {input("a"), input("b")}}}}};
  // The configurations and the group are put into the state documents directly, which fixes the
  // group at version 1 before any rollout exists.
  ASSERT_TRUE(state::Put(*e.st, kConfigsDoc, configs));
  Group g{.Name = "web"};
  g.Configs = {{"app", 1}};
  ASSERT_TRUE(state::Put(*e.st, kGroupsDoc, std::vector<Group>{g}));
  json::Value first = Body(e.Checkin(cred, CheckinBody("")));
  const std::string v1 = Str(first, "config_hash");
  ASSERT_EQ(first.Find("config")->Find("inputs")->items().size(), 1u) << json::Encode(first);
  // The only stage holds this one agent, so its next check-in is the one that must receive version
  // 2.
  auto started = e.reg->StartConfigRollout("web", "app", 2, {{.id = IDOf(cred), .name = "web-01"}}, {}, "alice");
  ASSERT_TRUE(started) << started.error().message();
  // The agent reports version 1's hash and is given version 2 in the same answer: the handler
  // resolves the configuration again after the rollout step reports a change, before it fills in
  // the response.
  json::Value moved = Body(e.Checkin(cred, CheckinBody(v1)));
  EXPECT_NE(Str(moved, "config_hash"), v1);
  ASSERT_NE(moved.Find("config"), nullptr) << json::Encode(moved);
  EXPECT_EQ(moved.Find("config")->Find("inputs")->items().size(), 2u);
}

TEST(AgentCheckin, BadBodiesStoreNothing) {
  Engine e;
  std::string cred = e.Enroll();
  ASSERT_EQ(e.Events(cred, "").status, 200);  // the runtime state is made
  // Taken after the events request, so a write made by that request cannot be mistaken for one by
  // the bad bodies.
  int64_t before = MTime(e.dir + "/agents.json");
  ASSERT_GT(before, 0);
  // The first body is JSON cut off in the middle. The second is well formed but 1,048,594 bytes
  // long, 18 over the limit of 1 << 20; both get the same kind of answer.
  for (const std::string& body : {std::string("{\"facts\":"), "{\"config_hash\":\"" + std::string(1 << 20, 'a') + "\"}"}) {
    auto r = e.Checkin(cred, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Str(Body(r), "kind"), "invalid");
    EXPECT_TRUE(Str(Body(r), "error").starts_with("bad request body: ")) << r.body;
  }
  EXPECT_EQ(MTime(e.dir + "/agents.json"), before);
  // The table of last check-ins is shared with the server's threads, hence the lock. It is empty
  // because the handler returns on a bad body before it touches the registry or this table.
  std::lock_guard lk(e.State().mu);
  EXPECT_TRUE(e.State().seen.empty());
}

// The facts a steady agent reports are written once; later check-ins write
// nothing.
TEST(AgentCheckin, SteadyAgentWritesNothing) {
  Engine e;
  std::string cred = e.Enroll();
  std::string hash = Str(Body(e.Checkin(cred, CheckinBody(""))), "config_hash");
  // Measured after the first check-in, which is the one that stores the reported facts.
  int64_t after_first = MTime(e.dir + "/agents.json");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.Checkin(cred, CheckinBody(hash)).status, 200);
  EXPECT_EQ(MTime(e.dir + "/agents.json"), after_first);
}

// An event is due once four fifths of the check-in interval have passed since the last one; the
// slack keeps an agent that reports slightly early from skipping a turn. At 60 s the limit is 60 -
// 60 / 5 = 48 s.
TEST(AgentCheckin, StatusEventsArePaced) {
  Engine e;
  hec::FakeVector vector;
  vector.Answer(200, R"({"text":"Success","code":0})");
  e.Collectors(vector.addr);
  std::string cred = e.Enroll();
  std::string id = IDOf(cred);
  std::vector<int64_t> sends;
  // Check-ins fall at 0, 30, 60 and 90 s. The first has no earlier event and sends, 30 is short of
  // 48, 60 sends, and 90 is again only 30 s after the last, which gives counts of 1, 1, 2 and 2.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(e.Checkin(cred, CheckinBody("")).status, 200);
    int64_t want = i / 2 + 1;  // every second check-in, 30 s apart
    EXPECT_TRUE(Eventually([&] { return StatusSends(vector) == want; })) << i << ": " << StatusSends(vector);
    e.Advance(absl::Seconds(30));
  }
  // The kept status and the one sent are the same bytes.
  ASSERT_EQ(e.Checkin(cred, CheckinBody("")).status, 200);
  // The clock stands at 120 s, 60 after the second event, so this check-in sends the third.
  ASSERT_TRUE(Eventually([&] { return StatusSends(vector) == 3; }));
  std::string kept;
  {
    // Held only for the copy, since check-ins on the server's threads take the same lock.
    std::lock_guard lk(e.State().mu);
    kept = e.State().seen.at(id).Status;
  }
  // The body arrives compressed, and the last request recorded is the event just waited for.
  std::string sent = Gunzip(vector.Requests().back().body);
  json::Value ev = *json::Parse(base::TrimSpace(sent));
  EXPECT_EQ(Str(ev, "event"), kept);
  EXPECT_EQ(Str(ev, "index"), "_internal");
  EXPECT_EQ(Str(ev, "sourcetype"), "orvanel:agent");
  EXPECT_EQ(Str(ev, "source"), "orvanel-agent");
  EXPECT_EQ(Str(*ev.Find("fields"), "agent_id"), id);

  // An interval of 10 s lowers the limit to 10 - 10 / 5 = 8 s. The loop steps by exactly 8, so
  // each check-in is due at the very edge. The new pace counts from the first check-in after the
  // change, because the interval is taken from the configuration resolved there.
  Group fast{.Name = "fast"};
  fast.Settings.checkin_s = 10;
  ASSERT_TRUE(e.reg->PutGroup(fast, "alice"));
  int64_t base_sends = StatusSends(vector);
  for (int i = 1; i <= 3; ++i) {
    e.Advance(absl::Seconds(8));
    ASSERT_EQ(e.Checkin(cred, CheckinBody("")).status, 200);
    EXPECT_TRUE(Eventually([&] { return StatusSends(vector) == base_sends + i; })) << i;
  }
}

TEST(StatusEvent, Text) {
  Agent a{.id = "00000000000000aa", .name = "h"};
  agent::CheckinRequest req;
  req.facts.version = std::string(60, 'v');
  // The text goes straight to StatusEvent here, not through the check-in's cleaning, so the
  // clipping to 40 characters and the dropping of the invalid byte are its own work.
  req.facts.os = "lin\xffux";
  // Every tenth input fails, 15 in all, but only the first 100 inputs are kept. Input 5 says it is
  // running and has an error, which counts as failed too.
  for (int i = 0; i < 150; ++i) {
    agent::InputStatus in{.id = "in" + std::to_string(i), .state = "running"};
    if (i % 10 == 0) in.state = "failed";
    if (i == 5) in.error = "disk";
    req.status.inputs.push_back(in);
  }
  // 250 ms past the second: the text form drops the trailing zero and shows .25, and the numeric
  // time keeps the fraction.
  absl::Time at = absl::FromUnixMillis(1767225600250);
  HECEvent ev = StatusEvent(a, {"web", "all"}, "abc", at, req);
  json::Value v = *json::Parse(ev.Event);
  EXPECT_EQ(v.Find("inputs")->items().size(), 100u);
  EXPECT_EQ(v.Find("inputs_failed")->AsInt64(), 11);  // 10 failed among the first 100, and one with an error
  EXPECT_EQ(Str(v, "version"), std::string(40, 'v'));
  EXPECT_EQ(Str(v, "os"), "linux");
  EXPECT_EQ(Str(v, "time"), "2026-01-01T00:00:00.25Z");
  // An agent that reports no capabilities gets no such field, rather than an empty list.
  EXPECT_EQ(v.Find("capabilities"), nullptr);
  // The agent reported no hash, which differs from the wanted "abc". With the same hash set
  // further down the field turns true.
  EXPECT_FALSE(v.Find("config_current")->AsBool());
  EXPECT_EQ(Str(v, "config_reported"), "");
  EXPECT_DOUBLE_EQ(ev.Time, 1767225600.25);
  req.facts.capabilities = {"actions"};
  req.config_hash = "abc";
  json::Value w = *json::Parse(StatusEvent(a, {}, "abc", at, req).Event);
  EXPECT_TRUE(w.Find("config_current")->AsBool());
  EXPECT_EQ(w.Find("capabilities")->items().size(), 1u);
}

TEST(AgentTail, EventsLogAndLimits) {
  Engine e;
  hec::FakeVector vector;
  vector.Answer(200, R"({"text":"Success","code":0})");
  e.Collectors(vector.addr);
  std::string cred = e.Enroll();
  std::string id = IDOf(cred);
  // Rita watches agents and reads main only.
  auth::RoleDef narrow_role{.Name = "tailer", .Capabilities = {"agents.read"}, .Indexes = {"main"}};
  ASSERT_TRUE(e.accounts->CreateRole("alice", narrow_role));
  e.SignIn("rita", "Rita", "tailer");

  // Nobody watches yet: no pace asked, nothing kept.
  EXPECT_EQ(Body(e.Checkin(cred, CheckinBody("", {"early"}))).Find("tail_s"), nullptr);
  // Reading the tail is what opens it: from here on, check-ins are asked for the faster pace and
  // their log lines are kept. The line sent earlier is not found in it.
  auto first = e.Do("GET", "/api/agents/" + id + "/tail");
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value t = *json::Parse(first.body);
  EXPECT_TRUE(t.Find("events")->items().empty());
  EXPECT_TRUE(t.Find("log")->items().empty());
  EXPECT_EQ(t.Find("hidden")->AsInt64(), 0);
  EXPECT_EQ(t.Find("checkin_s")->AsInt64(), 5);
  // The place to read on from, kept so that the next read returns only what arrives after it.
  int64_t next = *t.Find("next")->AsInt64();

  // The first event names no index and is seen as one of main, the second names web; the narrow
  // reader's count depends on that difference.
  ASSERT_EQ(e.Events(cred, "{\"r\":\"to main\",\"i\":\"auth\"}\n{\"r\":\"to web\",\"x\":\"web\"}\n").status, 200);
  // More lines than one check-in may add, each with blank line ends that have to be trimmed.
  std::vector<std::string> log(250, "line\r\n\r\n");
  // A character of two bytes lies across the limit of 2048: it begins at offset 2047, so a cut at
  // the limit would leave half of it.
  log[0] = std::string(2047, 'a') + "\xc3\xa9" + std::string(951, 'b');
  json::Value c = Body(e.Checkin(cred, CheckinBody("", log)));
  EXPECT_EQ(c.Find("tail_s")->AsInt64(), 5);

  json::Value all = *json::Parse(e.Do("GET", "/api/agents/" + id + "/tail?after=" + std::to_string(next)).body);
  ASSERT_EQ(all.Find("events")->items().size(), 2u);
  EXPECT_EQ(Str(all.Find("events")->items()[0], "text"), "to main");
  EXPECT_EQ(Str(all.Find("events")->items()[0], "input"), "auth");
  const auto& lines = all.Find("log")->items();
  // 200 of the 250 lines are kept, and they are the first ones, since the long line sent at the
  // front is still at the front.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(Str(lines[0], "text"), std::string(2047, 'a') + "...");
  EXPECT_EQ(Str(lines[1], "text"), "line");
  int64_t now_next = *all.Find("next")->AsInt64();
  // Events and log lines share one numbering: 2 events and 200 lines move it on by 202.
  EXPECT_EQ(now_next, next + 202);

  json::Value narrow = *json::Parse(e.Do("GET", "/api/agents/" + id + "/tail", "", "rita").body);
  EXPECT_EQ(narrow.Find("events")->items().size(), 1u);
  // The event of the other index is counted but not shown, so the reader learns that something was
  // left out.
  EXPECT_EQ(narrow.Find("hidden")->AsInt64(), 1);
  json::Value none = *json::Parse(e.Do("GET", "/api/agents/" + id + "/tail?after=" + std::to_string(now_next)).body);
  EXPECT_TRUE(none.Find("log")->items().empty());
  // Text, a negative number and one too large for 64 bits are no errors: each reads the tail from
  // its start.
  for (std::string after : {"x", "-5", "99999999999999999999"}) {
    auto r = e.Do("GET", "/api/agents/" + id + "/tail?after=" + after);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::Parse(r.body)->Find("log")->items().size(), 200u) << after;
  }
  EXPECT_EQ(e.Do("GET", "/api/agents/00000000000000ff/tail").status, 404);

  // Unread for two minutes: the pace is no longer asked.
  e.Advance(absl::Seconds(121));
  // Without a reader for 121 s the tail is stale, so the agent falls back to its ordinary pace.
  EXPECT_EQ(Body(e.Checkin(cred, CheckinBody(""))).Find("tail_s"), nullptr);

  // 50 open tails: a 51st agent is refused until one goes stale.
  std::vector<std::string> ids;
  // All 51 agents are enrolled first, so the only thing that can refuse the last one is the number
  // of open tails. The tail opened earlier in this test has gone stale and takes no place.
  for (int i = 0; i < 51; ++i) ids.push_back(IDOf(e.Enroll("h" + std::to_string(i))));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(e.Do("GET", "/api/agents/" + ids[i] + "/tail").status, 200) << i;
  auto busy = e.Do("GET", "/api/agents/" + ids[50] + "/tail");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(Str(*json::Parse(busy.body), "error"),
            "this engine shows the live tail of 50 agents at once; close another first");
  // All 50 tails pass the two minutes together, and the refused agent then finds room.
  e.Advance(absl::Seconds(121));
  EXPECT_EQ(e.Do("GET", "/api/agents/" + ids[50] + "/tail").status, 200);
}

TEST(TailCut, NeverSplitsACharacter) {
  // Exactly 2048 bytes pass untouched; the dots appear only when something was cut, and they come
  // on top of the limit.
  EXPECT_EQ(tailCut(std::string(2048, 'a')), std::string(2048, 'a'));
  EXPECT_EQ(tailCut(std::string(2049, 'a')), std::string(2048, 'a') + "...");
  // 2051 bytes, with the first half of a two-byte character as the last byte within the limit. The
  // cut steps back to 2047 rather than leave that half behind.
  std::string s = std::string(2047, 'a') + "\xc3\xa9" + "zz";
  EXPECT_EQ(tailCut(s), std::string(2047, 'a') + "...");
}

TEST(AgentServers, ClusterAddresses) {
  testutil::TempDir root("agentroot");
  std::filesystem::create_directories(root / "etc/orvanel");
  std::ofstream(root / "etc/orvanel/cluster.json")
      << R"({"id":"c1","this":"b","nodes":[
        {"name":"b","addr":"10.0.0.2","roles":["ingest","engine"]},
        {"name":"c","addr":"fd00::3","roles":["engine","ingest"]},
        {"name":"a","addr":"10.0.0.1","roles":["ingest","engine"]},
        {"name":"s","addr":"10.0.0.9","roles":["search","engine"]},
        {"name":"e","addr":"10.0.0.5","roles":["ingest"]}]})";
  // No TLS hook is set, and servedScheme then answers https, which is why every cluster address
  // below begins with it.
  Deps d;
  d.Root = root.path();
  d.Node = "b";
  d.OwnNames = [] { return std::vector<std::string>{"engine.example", "10.0.0.2"}; };
  // This node comes first and the rest follow in text order, whatever their order in the file.
  // Node s lacks the ingest role and e the engine role, so neither is listed; the order of the
  // roles does not matter.
  EXPECT_EQ(clusterIngestAddrs(d), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "fd00::3"}));
  server::Request r;
  r.host = "10.0.0.2:8443";
  // The host is this node's own address, so the first cluster entry repeats it and is dropped. The
  // others take over port 8443, and the IPv6 address gets its brackets.
  EXPECT_EQ(agentServers(d, r), (std::vector<std::string>{"https://10.0.0.2:8443", "https://10.0.0.1:8443",
                                                          "https://[fd00::3]:8443"}));
  r.host = "engine.example";
  // Without a port in the host the cluster addresses are written with 443. The first entry stays
  // as it was asked for, and this node's address is kept because its text differs.
  EXPECT_EQ(agentServers(d, r), (std::vector<std::string>{"https://engine.example", "https://10.0.0.2:443",
                                                          "https://10.0.0.1:443", "https://[fd00::3]:443"}));
  // Node s takes no ingest, so no address is moved to the front and the plain sorted order
  // remains.
  d.Node = "s";
  EXPECT_EQ(clusterIngestAddrs(d), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd00::3"}));
  Deps alone;
  alone.Root = root / "nowhere";
  // A root without a cluster file means a single engine: an empty list, not an error.
  EXPECT_TRUE(clusterIngestAddrs(alone).empty());
  r.host = "";
  // With neither a host nor a public URL there is no first address, and the cluster's addresses
  // are not offered by themselves.
  EXPECT_TRUE(agentServers(d, r).empty());

  // A host that is not one of the engine's names is the sender's word: the
  // public URL stands in for it, or nothing does.
  d.Node = "b";
  // The last of these begins with one of the engine's names, so a comparison by prefix would let
  // it through.
  for (std::string foreign : {"evil.example", "evil.example:8443", "[fd00::66]:8443", "engine.example.evil"}) {
    r.host = foreign;
    d.PublicURL = nullptr;
    EXPECT_TRUE(agentServers(d, r).empty()) << foreign;
    // The trailing slash is removed, and port 9443 is carried over to the cluster addresses in
    // place of the port of the refused host.
    d.PublicURL = [] { return std::string("https://logs.example.org:9443/"); };
    EXPECT_EQ(agentServers(d, r), (std::vector<std::string>{"https://logs.example.org:9443", "https://10.0.0.2:9443",
                                                            "https://10.0.0.1:9443", "https://[fd00::3]:9443"}))
        << foreign;
  }
  // Names are compared without regard to case, but the address is handed on in the spelling the
  // agent used.
  r.host = "ENGINE.example:8443";
  EXPECT_EQ(agentServers(d, r).front(), "https://ENGINE.example:8443");
  // localhost is accepted although the list of own names above does not hold it.
  r.host = "localhost:8443";
  EXPECT_EQ(agentServers(d, r).front(), "https://localhost:8443");
}

// Over HTTP: the check-in, the install line of a new key and its agent.json
// hand on no Host header of the sender's choice.
TEST(AgentServers, AForeignHostIsNeverHandedOn) {
  // The hook reads this variable at each call, so the test changes the public URL of a running
  // engine by assigning to it. It is declared before the engine because the hook refers to it.
  std::string pub;
  Engine e(nullptr, [&](routes::Areas& a) { a.Agents->PublicURL = [&pub] { return pub; }; });
  std::string cred = e.Enroll();
  auto checkin = [&](const std::string& host) {
    return e.Post("/api/agent/v1/checkin", CheckinBody(""), {"Authorization: Bearer " + cred, "Host: " + host});
  };
  auto own = checkin("engine.example:8443");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(Body(own).Find("servers")->items()[0].AsString(), "https://engine.example:8443");
  auto evil = checkin("evil.example");
  ASSERT_EQ(evil.status, 200) << evil.body;
  // With no address to offer the field is missing from the answer, and the check-in itself still
  // succeeds.
  EXPECT_EQ(Body(evil).Find("servers"), nullptr) << evil.body;
  pub = "https://logs.example.org";
  auto with_pub = checkin("evil.example");
  EXPECT_EQ(json::Encode(*Body(with_pub).Find("servers")), R"(["https://logs.example.org"])") << with_pub.body;

  pub = "";
  // From here on the requests made through Do carry the foreign host as well, which covers the
  // routes a person uses and not only the agent's.
  e.host_header = "evil.example";
  auto key = e.Do("POST", "/api/agent-keys", R"({"name":"lab","days":1})");
  ASSERT_EQ(key.status, 201) << key.body;
  // The whole body is searched, so the name cannot slip through in the install line, agent.json or
  // another field.
  EXPECT_EQ(key.body.find("evil.example"), std::string::npos) << key.body;
  pub = "https://logs.example.org";
  auto key2 = e.Do("POST", "/api/agent-keys", R"({"name":"lab2","days":1})");
  ASSERT_EQ(key2.status, 201) << key2.body;
  EXPECT_EQ(key2.body.find("evil.example"), std::string::npos) << key2.body;
  EXPECT_NE(Str(Body(key2), "agent_json").find("\"https://logs.example.org\""), std::string::npos) << key2.body;
}

TEST(LastCheckins, SearchTimeForms) {
  absl::Time want = absl::FromUnixMillis(1767225600123);
  // Three spellings of one instant: a date, a number in a string and a number. Digits past the
  // millisecond are cut, not rounded: .1239 gives 123 ms, where rounding would give 124.
  for (const json::Value& v : {json::Value("2026-01-01T00:00:00.123456Z"), json::Value("1767225600.1239"),
                               json::Value(1767225600.1234)}) {
    EXPECT_EQ(searchTime(v), want) << json::Encode(v);
  }
  EXPECT_EQ(searchTime(json::Value("2026-01-01T00:00:00Z")), absl::FromUnixSeconds(1767225600));
  // Text that is no time and a missing value both give the zero time instead of an error.
  EXPECT_EQ(searchTime(json::Value("soon")), base::kZeroTime);
  EXPECT_EQ(searchTime(json::Value()), base::kZeroTime);
  EXPECT_EQ(randomSuffix().size(), 8u);
}

// Stopping the engine ends a status send that Vector holds.
TEST(AgentCheckin, StopEndsAHeldStatusSend) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  server::HTTPServerOptions o;
  o.handler = [&](server::ResponseWriter& w, server::Request& r) {
    (void)r.ReadBody();
    {
      // Held until the engine has stopped, or for a minute.
      std::unique_lock lk(mu);
      held = true;
      cv.notify_all();
      // The wait has its own limit, so the collector's thread comes back even if the test stops
      // before it sets the flag.
      cv.wait_for(lk, testutil::kWait, [&] { return released; });
    }
    w.WriteHeader(200);
  };
  auto l = server::Listener::Listen("127.0.0.1:0");
  // Read before the listener is moved into the thread that serves it.
  std::string addr = l->Addr();
  server::HTTPServer slow(std::move(o));
  std::thread t([&, l = std::move(*l)]() mutable { (void)slow.Serve(std::move(l)); });
  {
    // The engine lives in an inner scope, so it is gone before the slow collector is shut down.
    auto e = std::make_unique<Engine>();
    e->Collectors(addr);
    std::string cred = e->Enroll();
    ASSERT_EQ(e->Checkin(cred, CheckinBody("")).status, 200);
    std::unique_lock lk(mu);
    // Only when the collector has the request in hand is there a send to interrupt; stopping
    // earlier might find nothing under way.
    ASSERT_TRUE(cv.wait_for(lk, testutil::kWait, [&] { return held; }));
    // Given up before Stop, and needed: the same thread locks this mutex again below, and the
    // handler has to take it to wake.
    lk.unlock();
    auto start = std::chrono::steady_clock::now();
    e->Stop();
    // The collector holds the send for a minute, so a Stop that waited for
    // it would sit out the whole 10 s budget for background work, which
    // begins inside Stop: no sooner than 10 s after the start, whatever the
    // load.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    {
      // Changed under the mutex so the handler cannot miss it between its test and its sleep. The
      // handler can then return, and the shutdown and join below can finish.
      std::lock_guard l(mu);
      released = true;
    }
    cv.notify_all();
  }
  (void)slow.Shutdown(std::chrono::seconds(10));
  t.join();
}

// The fleet's hooks in their places: an agent removed while its actions
// are settled still gets its answer, and nothing is logged for its facts; a
// rollout that sends the agent back drops the upgrade offer.
TEST(AgentCheckin, FleetHooks) {
  // Filled in only after the engine is made, since the engine creates the registry. That is early
  // enough, because the hook that uses it first runs at a check-in.
  std::shared_ptr<Registry> reg;
  Engine e(nullptr, [&](routes::Areas& areas) {
    Fleet& f = areas.Agents->FleetHooks;
    f.CheckinActions = [&](std::string_view id, const std::vector<agent::ActionResult>&,
                           const agent::Facts&) -> base::Result<std::vector<agent::Action>> {
      // Removes the agent in the middle of its own check-in, after it was authenticated. The later
      // attempt to save its facts finds no agent, which the handler passes over without a warning.
      if (auto st = reg->RemoveAgent(id); !st) return base::Fail(st.error());
      return std::vector<agent::Action>{};
    };
    // Offers an upgrade without conditions, so its absence from the answer can only come from the
    // rollback, which is handled afterwards.
    f.agentUpgrade = [](const Agent&, const agent::Settings&) {
      return std::optional<agent::Upgrade>(agent::Upgrade{.version = "1.5.0"});
    };
    f.RolloutCheckin = [](std::string_view, const checkinReport& r) -> base::Result<rolloutAnswer> {
      // The report is built from the facts of this request, so it carries their version even
      // though the agent is no longer in the registry.
      EXPECT_EQ(r.version, "1.4.0");
      return rolloutAnswer{.rollback = true};
    };
  });
  reg = e.reg;
  std::string cred = e.Enroll();
  auto r = e.Checkin(cred, CheckinBody(""));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value a = Body(r);
  EXPECT_EQ(a.Find("upgrade"), nullptr);
  ASSERT_NE(a.Find("commands"), nullptr);
  EXPECT_EQ(a.Find("commands")->items()[0].AsString(), "rollback_upgrade");
  // Confirms that the hook did remove the agent; otherwise the quiet log below would prove
  // nothing.
  EXPECT_EQ(e.reg->Agent(IDOf(cred)).error().message(), "not found");
  EXPECT_EQ(e.sink->Text().find("agent facts not saved"), std::string::npos) << e.sink->Text();
}

// Many agents checking in at random moments, with the facts and hash they
// reported before: agents.json is never written.
TEST(AgentCheckin, ManyAgentsAtRandomLeaveTheRegistryUnwritten) {
  if (std::system("/usr/bin/python3 -c 'import aiohttp' 2>/dev/null") != 0) GTEST_SKIP() << "no python3-aiohttp";
  Engine e;
  std::vector<std::string> creds;
  for (int i = 0; i < 40; ++i) creds.push_back(e.Enroll("host-" + std::to_string(i)));
  std::string hash;
  // The first round stores each agent's facts. All 40 share one configuration, so the hash from
  // the last answer serves for every agent.
  for (const auto& c : creds) hash = Str(Body(e.Checkin(c, CheckinBody(""))), "config_hash");
  // The baseline comes after enrolment and the first round, both of which may write the file.
  int64_t before = MTime(e.dir + "/agents.json");
  testutil::TempDir tmp("agentsasync");
  {
    // The inner scope closes the file, and so flushes it, before the client reads it; the files
    // written as temporaries close at the end of their own statements.
    std::ofstream creds_file(tmp / "creds");
    for (const auto& c : creds) creds_file << c << "\n";
    std::ofstream(tmp / "body.json") << CheckinBody(hash);
  }
  std::ofstream(tmp / "client.py") << R"PY(
import aiohttp, asyncio, random, sys
url, creds, body = sys.argv[1], open(sys.argv[2]).read().split(), open(sys.argv[3], "rb").read()
counts = {}
async def agent(session, cred, n):
    for _ in range(n):
        await asyncio.sleep(random.random() * 0.05)
        async with session.post(url, data=body, headers={"Authorization": "Bearer " + cred,
                                                         "Content-Type": "application/json"}) as r:
            await r.read()
            counts[r.status] = counts.get(r.status, 0) + 1
async def main():
    async with aiohttp.ClientSession() as s:
        await asyncio.gather(*(agent(s, c, 50) for c in creds))
asyncio.run(main())
print(" ".join(f"{k}:{v}" for k, v in sorted(counts.items())))
)PY";
  // Debian's interpreter, which the test peers serve.
  std::string cmd = "/usr/bin/python3 " + (tmp / "client.py") + " http://" + e.addr + "/api/agent/v1/checkin " +
                    (tmp / "creds") + " " + (tmp / "body.json");
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  // The client prints a single line when all its requests are done, so one read is enough; no
  // output leaves an empty string, which fails the comparison.
  std::string out = fgets(buf, sizeof(buf), p) ? buf : "";
  pclose(p);
  // 40 agents with 50 check-ins each make 2000. The client prints a count for each status it met,
  // so a single refusal would add a second pair and break the match.
  EXPECT_EQ(out, "200:2000\n");
  EXPECT_EQ(MTime(e.dir + "/agents.json"), before);
}

}  // namespace
}  // namespace orvanel::deploy::api
