/*
 * Checks what the firewall reports of Vector by setting planned rules against the configuration
 * file Vector would be running. The digest comparison and the metric counting are fed by hand,
 * while the other tests use an engine with a real guard, input store and routes. No Vector process
 * runs: Applied() writes the planned files where the view reads them, so what counts as running
 * changes only when a test calls it. The order of saves, input changes and Applied() calls is
 * therefore what each pending test is about. The preview test also reads events from a ClickHouse
 * database of its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <absl/time/clock.h>

#include "internal/firewall/api/api.h"
#include "internal/firewall/api/health.h"
#include "internal/firewall/api/ingest_view.h"
#include "internal/firewall/api/internal_api.h"
#include "internal/firewall/store.h"
#include "internal/ingest/store.h"
#include "internal/routes/testengine_test.h"
#include "internal/schema/events.h"
#include "internal/secrets/secrets.h"
#include "internal/testutil/clickhouse.h"
#include "internal/vector/runner.h"

namespace orvanel::firewall::api {
namespace {

// An engine with a firewall, inputs whose Vector reads dir/vector, and,
// when given, the search client over a database of its own.
struct Engine : routes::testing::Engine {
  std::shared_ptr<Guard> g;
  std::shared_ptr<ingest::Store> inputs;
  // Filled in by Serve through the pointer handed over in areas.InputsArea, so it is usable only
  // once the constructor has finished.
  std::shared_ptr<ingest::api::Area> area;
  std::shared_ptr<ingest::api::VectorSettings> vector;
  explicit Engine(const std::vector<ingest::Input>& with, std::optional<ch::Client> search = std::nullopt,
                  std::string database = "")
      : routes::testing::Engine("orvanel-fw-vector") {
    Options o;
    o.State = st;
    o.Node = "n1";
    o.Logger = std::make_shared<logx::Logger>(sink, false, logx::Level::kInfo);
    g = New(o);
    g->Load(base::Context::Background());
    inputs = std::shared_ptr<ingest::Store>(ingest::NewStoreOn(st.get(), dir));
    inputs->Firewall = IngestFirewall();
    // The key is set before the inputs are stored, because an input such as kHEC brings a token
    // secret with it. Fixed bytes keep it the same on every run.
    std::array<uint8_t, secrets::kKeySize> raw;
    raw.fill(7);
    inputs->Key = secrets::Key::FromBytes(raw);
    // Fatal gtest assertions cannot be used in a constructor, so a failed setup throws and the
    // test ends there.
    if (auto s = inputs->ReplaceInputs(with); !s) throw std::runtime_error(s.error().message());
    vector = std::make_shared<ingest::api::VectorSettings>();
    vector->OutDir = dir + "/vector";
    vector->Render.ClickHouseEndpoint = "http://127.0.0.1:1";
    vector->Render.ClickHouseDatabase = "orvanel";
    vector->Render.ClickHouseTable = "events";
    vector->Render.DataDir = dir + "/vdata";
    vector->Render.ConfigDir = dir + "/vector";
    // Nothing listens there: Vector "does not answer".
    vector->Render.MetricsAddress = "127.0.0.1:" + std::to_string(testutil::FreePort());
    routes::Areas areas;
    areas.Firewall->Guard = g;
    areas.Inputs->Store = inputs;
    areas.Inputs->Vector = vector;
    // Without a client this stays empty, and the preview then reads no events.
    areas.Inputs->Search = search;
    areas.Inputs->ProbePorts = false;
    // An empty name leaves the area's default database in place.
    if (!database.empty()) areas.Inputs->Database = database;
    areas.InputsArea = &area;
    Serve(std::move(areas));
  }
  // Writes what an apply would write: Vector then runs the plan.
  void Applied() {
    // Only the two files are written; no apply is recorded in the store. The plan is made at the
    // call, so it holds the rules and inputs saved up to then.
    auto p = area->vectorPlan();
    if (!p) throw std::runtime_error(p.error().message());
    std::filesystem::create_directories(vector->OutDir);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // request reads it.
    std::ofstream(vector->OutDir + "/vector.yaml") << p->rendered.YAML;
    std::ofstream(vector->OutDir + "/secrets.json") << p->rendered.SecretsFile();
  }
  // The HTTP status is put into the parsed body as "status", so that one value carries both. A
  // body that does not parse gives a default value without it.
  json::Value JSON(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Do(method, path, body);
    auto v = json::Parse(r.body);
    if (!v) return json::Value();
    v->Set("status", int64_t{r.status});
    return *v;
  }
};

// "absent" tells a missing member from one that is present and null.
std::string Enc(const json::Value* v) { return v ? json::Encode(*v) : "absent"; }

// -1 stands for a member that is missing, is not a number or does not fit, so a check against 200
// fails in each case.
int64_t Int64(const json::Value& v, std::string_view key) {
  const auto* f = v.Find(key);
  return f && f->is_number() ? f->AsInt64().value_or(-1) : -1;
}

// Between them the four inputs cover the cases of coverage: two enabled Vector inputs of different
// types, a disabled one and an enabled one of another kind. The tests refer to them by id, as in
// input:a.
const ingest::Input kTCP{.ID = "a", .Type = "tcp", .Enabled = true, .Port = 19401};
const ingest::Input kUDP{.ID = "u", .Type = "udp", .Enabled = true, .Port = 19402};
const ingest::Input kOff{.ID = "z", .Type = "tcp", .Enabled = false, .Port = 19403};
// Enabled but not a Vector type, so neither "all" nor its own scope makes it covered.
const ingest::Input kHEC = [] {
  ingest::Input in{.ID = "h", .Type = "hec", .Enabled = true, .Port = 19404};
  in.Tokens.push_back({.Name = "default", .Enabled = true, .Secret = "0f6f3d7c-65b8-4f0c-9e57-2a3c4d5e6f70"});
  return in;
}();

TEST(VectorView, PendingRules) {
  struct Case {
    std::map<std::string, std::string> planned, running;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}, {}},
      {{{"a", "d1"}}, {{"a", "d1"}}, {}},
      {{{"a", "d1"}}, {}, {"input:a"}},               // not running yet
      {{}, {{"a", "d1"}}, {"input:a"}},               // rules gone, Vector still has them
      {{{"b", "d2"}, {"a", "d1"}}, {{"a", "d9"}, {"c", "x"}}, {"input:a", "input:b", "input:c"}},
  };
  // The vectors are compared element by element, so the sorted order is checked too. In the last
  // case a has another digest, b is not running and c is no longer planned.
  for (const auto& c : cases) EXPECT_EQ(pendingRules(c.planned, c.running), c.want);
}

TEST(VectorView, RefusalsFromMetrics) {
  auto m = [](std::string name, std::map<std::string, std::string> labels, double v) {
    return vector::Metric{std::move(name), std::move(labels), v};
  };
  // Only the ids matter here, since the digest values are not looked at when counting. The dash in
  // "web-in" shows that a component name is matched by way of the id.
  std::map<std::string, std::string> digests{{"a", "d1"}, {"web-in", "d2"}};
  std::vector<vector::Metric> metrics = {
      m("vector_uptime_seconds", {}, 10),
      m("vector_component_discarded_events_total", {{"component_id", "fw_a"}}, 4.9),   // counted, cut to 4
      m("vector_component_discarded_events_total", {{"component_id", "in_a"}}, 100),   // the source's own: not
      m("vector_component_errors_total", {{"component_id", "in_a"}, {"error_code", "socket_receive"}}, 2),
      m("vector_component_errors_total", {{"component_id", "in_a"}, {"error_code", "decoding"}}, 50),
      m("vector_component_errors_total", {{"component_id", "fw_a"}, {"error_code", "socket_receive"}}, 60),
      m("vector_component_errors_total", {{"component_id", "in_web_in"}, {"error_code", "http_response_401"}}, 3),
      m("vector_component_errors_total", {{"component_id", "in_other"}, {"error_code", "socket_receive"}}, 70),
      m("vector_component_discarded_events_total", {{"component_id", "fw_other"}}, 80),
      m("vector_uptime_seconds", {}, 3600.7),  // the last one wins
  };
  auto got = refusalsFrom(metrics, digests);
  // input:a gets 4 from its firewall component and 2 from its source. Comparing the whole map also
  // shows that components of unknown inputs leave no entry behind.
  EXPECT_EQ(got.refused, (std::map<std::string, int64_t>{{"input:a", 6}, {"input:web-in", 3}}));
  EXPECT_DOUBLE_EQ(got.uptime, 3600.7);
}

TEST(VectorView, ScopesOfAProposal) {
  Engine e({kTCP, kUDP, kOff, kHEC});
  // Only the input store is given, which is all that vectorScopesOf reads.
  Deps d{.Inputs = e.inputs};
  // "all" takes in a and u, and leaves out z, which is disabled, and h, which is not a Vector
  // input.
  EXPECT_EQ(vectorScopesOf(d, {{"all", {}}}), (std::vector<std::string>{"input:a", "input:u"}));
  EXPECT_EQ(vectorScopesOf(d, {{"input:a", {}}, {"ui", {}}}), (std::vector<std::string>{"input:a"}));
  // Naming z or h outright does not cover them either, and "ui" is no input scope at all.
  EXPECT_TRUE(vectorScopesOf(d, {{"input:z", {}}, {"input:h", {}}, {"ui", {}}}).empty());
  EXPECT_TRUE(vectorScopesOf(Deps{}, {{"all", {}}}).empty());
}

// The "vector" member of GET and PUT follows what Vector's running
// configuration holds, from no file at all to an apply and the next save.
TEST(VectorView, PendingFollowsWhatVectorRuns) {
  Engine e({kTCP, kUDP, kHEC});
  auto got = e.JSON("GET", "/api/firewall");
  ASSERT_EQ(Int64(got, "status"), 200) << json::Encode(got);
  const json::Value* v = got.Find("vector");
  ASSERT_NE(v, nullptr) << json::Encode(got);
  // Nothing written for Vector yet, and no rules: nothing pending of the firewall.
  EXPECT_EQ(Enc(v->Find("pending")), "true");
  // The plan as a whole differs from a file that does not exist yet, while no input has rules that
  // could differ.
  EXPECT_EQ(Enc(v->Find("pending_scopes")), "[]");
  // "since" is missing as well, because the uptime comes from the same metrics.
  EXPECT_EQ(Enc(v->Find("counts")), R"({"refused":{}})") << "no rules: Vector's metrics are not read";
  // This member needs the scopes from before a save, so a GET does not have it.
  EXPECT_EQ(v->Find("other_changes_pending"), nullptr);

  // A save of a tcp input's rules before anything ran: that scope is
  // pending, and so was the rest (nothing is running).
  auto put = e.JSON("PUT", "/api/firewall",
                    R"({"version": 0, "scopes": {"input:a": {"mode": "enforce", "deny": [{"match": "198.18.0.9"}]}}})");
  ASSERT_EQ(Int64(put, "status"), 200) << json::Encode(put);
  // Rendering with the earlier rules, none at all, still differs from the missing file, so other
  // changes are pending too. The encoded text has the members in name order, not in the order they
  // were set.
  EXPECT_EQ(Enc(put.Find("vector")), R"({"other_changes_pending":true,"pending":true,"pending_scopes":["input:a"]})");
  got = e.JSON("GET", "/api/firewall");
  EXPECT_EQ(Enc(got.Find("vector")->Find("pending_scopes")), R"(["input:a"])");
  for (const auto& s : got.Find("scopes")->items()) {
    bool pending = s.Find("pending") != nullptr;
    // The comparison works in both directions: input:a must carry the flag and the other scopes
    // must not.
    EXPECT_EQ(pending, s.Find("scope")->AsString() == "input:a") << json::Encode(s);
  }

  // Applied: nothing pending; Vector enforces rules now, so its counters are
  // read, and a Vector that does not answer is an error, not a failure.
  e.Applied();
  got = e.JSON("GET", "/api/firewall");
  ASSERT_EQ(Int64(got, "status"), 200);
  v = got.Find("vector");
  EXPECT_EQ(Enc(v->Find("pending")), "false");
  EXPECT_EQ(Enc(v->Find("pending_scopes")), "[]");
  // The metrics address is a port on which nothing listens. The digest of input:a is now in the
  // running file, so the counters are asked for and the failure shows up in this member.
  EXPECT_TRUE(v->Find("counts")->Find("error")->AsString().starts_with("Vector's counters cannot be read: "))
      << Enc(v->Find("counts"));
  for (const auto& s : got.Find("scopes")->items()) EXPECT_EQ(s.Find("pending"), nullptr) << json::Encode(s);

  // The next change of that input's rules is the only change pending.
  put = e.JSON("PUT", "/api/firewall",
               R"({"version": 1, "scopes": {"input:a": {"mode": "enforce", "deny": [{"match": "198.18.0.8"}]}}})");
  ASSERT_EQ(Int64(put, "status"), 200) << json::Encode(put);
  EXPECT_EQ(Enc(put.Find("vector")), R"({"other_changes_pending":false,"pending":true,"pending_scopes":["input:a"]})");

  // An input changed and not applied is another change pending, though no
  // input's rules are (b has none).
  auto more = *e.inputs->Inputs();
  more.push_back({.ID = "b", .Type = "tcp", .Enabled = true, .Port = 19405});
  ASSERT_TRUE(e.inputs->ReplaceInputs(more));
  e.Applied();
  // Taking b out again without an apply leaves the running file with an input that the plan no
  // longer has.
  ASSERT_TRUE(e.inputs->ReplaceInputs({kTCP, kUDP, kHEC}));
  // Each save raises the stored version by one, which is why the three saves name 0, 1 and 2. This
  // one repeats the rules of input:a unchanged and adds only "ui", so no input's digest moves.
  put = e.JSON("PUT", "/api/firewall",
               R"({"version": 2, "scopes": {"ui": {"mode": "monitor"},
                   "input:a": {"mode": "enforce", "deny": [{"match": "198.18.0.8"}]}}})");
  ASSERT_EQ(Int64(put, "status"), 200) << json::Encode(put);
  // The leftover input b is what makes "pending" true here; with no rules of its own it does not
  // appear among the scopes.
  EXPECT_EQ(Enc(put.Find("vector")), R"({"other_changes_pending":true,"pending":true,"pending_scopes":[]})");
}

TEST(VectorView, HealthComparesPlannedAndRunningDigests) {
  Engine e({kTCP});
  Document d;
  d.Scopes["input:a"] = Scope{.Mode = "enforce", .Deny = {{.Match = "198.18.0.9"}}};
  // The document goes straight into the store, without a route, so the planned digest must come
  // from what is stored.
  ASSERT_TRUE(Write(*e.st, d, ""));
  auto facts = firewallInput(*e.g, *e.st, "198.18.0.1:8000", false, absl::Now(), e.area.get());
  ASSERT_TRUE(facts.Vector);
  EXPECT_EQ(facts.Vector->Node, "n1");
  EXPECT_EQ(facts.Vector->Error, "");
  EXPECT_EQ(facts.Vector->Pending, std::vector<std::string>{"input:a"});
  // "none" is the digest of a running configuration that holds no rules, here because no file has
  // been written.
  EXPECT_EQ(facts.Vector->Running, "none");
  e.Applied();
  // The facts are gathered again because the first ones are a snapshot from before the files were
  // written.
  facts = firewallInput(*e.g, *e.st, "198.18.0.1:8000", false, absl::Now(), e.area.get());
  EXPECT_TRUE(facts.Vector->Pending.empty());
  EXPECT_NE(facts.Vector->Running, "none");
  EXPECT_FALSE(facts.Vector->RecordAt) << "no apply was recorded";
}

// The restore saves as the signed-in account with no version test: a
// tightened "ui" starts a trial, and the one audit record says so.
TEST(VectorView, RestoreTighteningUIStartsATrial) {
  Engine e({});
  ASSERT_EQ(Int64(e.JSON("PUT", "/api/firewall", R"({"version": 0, "scopes": {"ui": {"mode": "monitor"}}})"), "status"),
            200);
  // restoreFirewall is called directly, so its dependencies are put together by hand. The audit
  // log uses the engine's directory, which lets AuditEvents find the record.
  Deps d{.Guard = e.g, .State = e.st, .AuditLog = auth::NewAudit(e.dir)};
  server::Request r;
  r.remote_addr = "127.0.0.1:5555";
  server::principal who;
  who.User.Name = "alice";
  who.Via = "session";
  r.principal = who;
  // Version 9 does not match the stored 1 on purpose: a save that compared versions would fail,
  // and one that took the number over would not end at 2.
  const std::string tighter =
      R"({"version": 9, "scopes": {"ui": {"mode": "enforce", "allow": [{"match": "192.0.2.0/24"}]}}})";
  // Judged only, it writes nothing and says that a trial would start.
  auto judged = restoreFirewall(d, r, tighter, true);
  ASSERT_TRUE(judged) << judged.error().message();
  EXPECT_TRUE(judged->has_value());
  // The store is read again to show that judging alone left the version from the first PUT.
  EXPECT_EQ(Read(*e.st)->doc.Version, 1);
  auto st = restoreFirewall(d, r, tighter, false);
  ASSERT_TRUE(st) << st.error().message();
  auto cur = Read(*e.st);
  ASSERT_TRUE(cur->doc.Trial);
  EXPECT_EQ(*st, cur->doc.Trial->Until) << "the trial's end is given back";
  EXPECT_EQ(cur->doc.Version, 2) << "the version continues from the stored one";
  EXPECT_EQ(cur->doc.Trial->By, "alice");
  // The test does not reload the guard between the save and this check.
  EXPECT_EQ(e.g->Document().first.Trial, cur->doc.Trial) << "the guard enforces it at once";
  std::vector<json::Value> updates;
  for (auto& ev : e.AuditEvents()) {
    if (ev.Find("event")->AsString() == "firewall.update") updates.push_back(ev);
  }
  // One record is from the first PUT and one from the restore; the judged run added none.
  ASSERT_EQ(updates.size(), 2u);
  const json::Value& rec = updates[1];
  EXPECT_EQ(Enc(rec.Find("actor")), R"("alice")");
  EXPECT_EQ(Enc(rec.Find("target")), R"("ui")");
  const json::Value* det = rec.Find("details");
  EXPECT_EQ(Enc(det->Find("via_restore")), "true");
  EXPECT_EQ(Enc(det->Find("version")), "2");
  EXPECT_EQ(det->Find("trial_until")->AsString(), base::FormatRFC3339(cur->doc.Trial->Until));
  // The state before is the scope as the first PUT stored it, in monitor mode.
  EXPECT_EQ(Enc(det->Find("changes")->Find("ui")->Find("before")), R"({"mode":"monitor"})");

  // Not a document, or one that would lock this caller out: refused, nothing written.
  EXPECT_FALSE(restoreFirewall(d, r, "{", false));
  r.remote_addr = "198.51.100.7:5555";
  // Judging alone and saving must refuse alike, or a check could promise a restore that then
  // fails.
  for (bool check : {true, false}) {
    auto blocked = restoreFirewall(
        d, r, R"({"version": 1, "scopes": {"ui": {"mode": "enforce", "deny": [{"match": "198.51.100.7"}]}}})", check);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().Is(kErrSelfBlock)) << blocked.error().message();
  }
  // None of the refused calls, neither the broken text nor the two lockouts, moved the version.
  EXPECT_EQ(Read(*e.st)->doc.Version, 2);
}

// The base class supplies client_ and db_, which the test uses for its statements and then hands
// to the engine, so both see the same events.
class VectorPreviewIT : public testutil::StandInTest {
 protected:
  VectorPreviewIT() : StandInTest("orvanel_fwpreview") {}
};

// One day of events whose hosts mix IPv4, IPv6, mapped forms and names,
// read as the senders of the covered Vector inputs.
TEST_F(VectorPreviewIT, SendersOfVectorInputsComeFromEvents) {
  // The one deadline also covers the DROP near the end, so everything up to there has to fit into
  // 60 s.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  ASSERT_TRUE(client_->Exec(ctx, "CREATE DATABASE " + db_));
  ASSERT_TRUE(client_->Exec(ctx, schema::TableStatement(db_, "events", false)));
  std::string rows;
  // Builds one VALUES tuple in the column order of the INSERT below; a change to one needs the
  // same change to the other. The arguments go into the SQL text as they are, so they must not
  // contain quotes.
  auto row = [&](std::string_view ago, std::string_view host, std::string_view source, std::string_view input) {
    if (!rows.empty()) rows += ", ";
    rows += fmt::format("(now() - INTERVAL {}, now(), 'main', '{}', '{}', 'raw', 'x', '{}')", ago, host, source,
                        input.empty() ? "{}" : fmt::format(R"({{"input_id":"{}"}})", input));
  };
  for (int i = 0; i < 3; ++i) row("1 HOUR", "192.0.2.7", "tcp:19401", "");
  row("2 HOUR", "::ffff:192.0.2.7", "tcp:19401", "");      // the same sender, mapped
  row("30 MINUTE", "2001:db8::5", "tcp:19401", "");
  row("3 HOUR", "2001:db8::5", "tcp:19401", "");
  row("10 MINUTE", "198.18.0.2", "tcp:19401", "");
  row("10 MINUTE", "web01.example.com", "tcp:19401", "");  // a name: not a sender address
  row("2 DAY", "203.0.113.1", "tcp:19401", "");            // older than a day
  // This row names its input in the fields, while the tcp rows can be recognised only by a source
  // that carries the input's port.
  row("5 MINUTE", "198.18.0.3", "udp:19402", "u");
  row("5 MINUTE", "198.18.0.4", "tcp:19403", "");          // a disabled input
  ASSERT_TRUE(client_->Exec(ctx, "INSERT INTO " + db_ +
                                     ".events (`_time`, `_indextime`, `index`, `host`, `source`, `sourcetype`, "
                                     "`_raw`, `fields`) VALUES " + rows));
  Engine e({kTCP, kUDP, kOff}, client_, db_);
  auto got = e.JSON("POST", "/api/firewall/preview",
                    R"({"scopes": {"all": {"mode": "monitor", "deny": [{"match": "2001:db8::/32"}]},
                        "ui": {"mode": "off", "allow": [{"match": "10.0.0.1"}]}}})");
  ASSERT_EQ(Int64(got, "status"), 200) << json::Encode(got);
  EXPECT_EQ(got.Find("vector_error"), nullptr) << json::Encode(got);
  const json::Value* a = got.Find("scopes")->Find("input:a");
  ASSERT_NE(a, nullptr) << json::Encode(got);
  EXPECT_EQ(Enc(a->Find("from")), R"("events")");
  EXPECT_EQ(a->Find("note")->AsString(),
            "as recorded on the events of the last day: a syslog header's hostname or host_from dns stands in place "
            "of the sender's address, and those events are not here");
  EXPECT_EQ(Enc(a->Find("mode")), R"("off")") << "input:a itself is not in the draft";
  // Joins address and count into one string, so a comparison checks the order, the senders and
  // their counts together.
  auto addresses = [](const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& p : list.items()) out.push_back(p.Find("address")->AsString() + "=" + Enc(p.Find("count")));
    return out;
  };
  // "all" in monitor is judged as enforced; mapped and plain forms fold.
  EXPECT_EQ(addresses(*a->Find("allowed")), (std::vector<std::string>{"192.0.2.7=4", "198.18.0.2=1"}));
  EXPECT_EQ(addresses(*a->Find("refused")), (std::vector<std::string>{"2001:db8::5=2"}));
  // Nothing refuses this sender at present, so the draft would turn "allow" into a refusal.
  EXPECT_EQ(Enc(a->Find("refused")->items()[0].Find("would_change")), "true");
  EXPECT_EQ(Enc(a->Find("refused")->items()[0].Find("now")), R"("allow")");
  EXPECT_EQ(Enc(a->Find("refused")->items()[0].Find("nodes")), "[]");
  // This counts events, the two from 2001:db8::5, whereas allowed_count below counts senders: two
  // addresses, though they sent five events.
  EXPECT_EQ(Enc(a->Find("refused_requests")), "2");
  EXPECT_EQ(Enc(a->Find("allowed_count")), "2");
  const json::Value* u = got.Find("scopes")->Find("input:u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(addresses(*u->Find("allowed")), (std::vector<std::string>{"198.18.0.3=1"}));
  EXPECT_EQ(got.Find("scopes")->Find("input:z"), nullptr) << "a disabled input is never covered";
  EXPECT_EQ(Enc(got.Find("window_h")), "24");

  // Only the one input's scope covers that input alone; "only" keeps one scope.
  got = e.JSON("POST", "/api/firewall/preview",
               R"({"scopes": {"input:u": {"mode": "enforce", "deny": [{"match": "198.18.0.3"}]}}, "only": ["input:u"]})");
  ASSERT_EQ(Int64(got, "status"), 200) << json::Encode(got);
  // The draft has neither "all" nor input:a, so that input is not covered.
  EXPECT_EQ(Enc(got.Find("scopes")->Find("input:a")), "absent");
  EXPECT_EQ(addresses(*got.Find("scopes")->Find("input:u")->Find("refused")),
            (std::vector<std::string>{"198.18.0.3=1"}));

  // An events table that cannot be read leaves the covered scopes empty.
  ASSERT_TRUE(client_->Exec(ctx, "DROP TABLE " + db_ + ".events"));
  // The request must still succeed: the failed query is reported in "vector_error", and the
  // covered scopes stay in the answer with empty lists.
  got = e.JSON("POST", "/api/firewall/preview", R"({"scopes": {"all": {"mode": "enforce"}}})");
  ASSERT_EQ(Int64(got, "status"), 200) << json::Encode(got);
  EXPECT_TRUE(got.Find("vector_error")->AsString().starts_with("the events of Vector's inputs cannot be read: "))
      << json::Encode(got);
  EXPECT_EQ(Enc(got.Find("scopes")->Find("input:a")->Find("allowed")), "[]");
  EXPECT_EQ(Enc(got.Find("scopes")->Find("input:a")->Find("refused_count")), "0");
}

TEST(VectorView, PreviewBadInput) {
  Engine e({});
  struct Case {
    std::string body;
    std::string error_prefix;
  } bad[] = {
      {"{", "bad request body: "},
      {R"({"scopes": {"ui": {"mode": "sometimes"}}})", ""},
      {R"({"scopes": {}, "only": ["input:"]})", "only: "},
  };
  // An empty prefix matches whatever the error says, so for the unknown mode only the status and
  // the presence of a message are fixed.
  for (const auto& c : bad) {
    auto r = e.Do("POST", "/api/firewall/preview", c.body);
    EXPECT_EQ(r.status, 400) << c.body << r.body;
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->Find("error")->AsString().starts_with(c.error_prefix)) << r.body;
  }
}

}  // namespace
}  // namespace orvanel::firewall::api
