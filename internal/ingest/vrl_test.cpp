/*
 * Checks the generated VRL mostly by running it: a program is rendered from an Input or a
 * Sourcetype, sent with JSON events through the vector executable, and the resulting events are
 * compared as text. The fixture owns the runner, skips its tests when there is no executable, and
 * offers a table check that pairs outputs with cases by position. One long test sends the same
 * events through two chains of tag, parse and finalize programs and demands equal rows. The text
 * tests compare program source directly and need no executable.
 */
#include "internal/ingest/vrl.h"

#include <map>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/fsutil/fsutil.h"
#include "internal/ingest/builtins.h"
#include "internal/ingest/render.h"
#include "internal/ingest/trial.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest {
namespace {

using json::Value;

Value Obj(std::initializer_list<std::pair<std::string, Value>> m) {
  Value v = Value::NewObject();
  for (const auto& [k, x] : m) v.Set(k, x);
  return v;
}

// A path like "fields.index_denied" in an event, or null.
Value At(const Value& ev, std::string_view path) {
  // The path is cut at its dots, so "fields.a.b" takes three steps and a key that itself holds a
  // dot, such as "dot.key", cannot be reached. An empty path gives the event itself.
  const Value* cur = &ev;
  while (!path.empty()) {
    size_t dot = path.find('.');
    cur = cur->Find(path.substr(0, dot));
    // A missing step gives an empty Value, which callers see as null, so absent and null look
    // alike to them.
    if (!cur) return {};
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return *cur;
}

// Strings come back bare and other values as JSON, so the integer 1 and the string "1" both read
// 1. A float still shows, as 200.0.
std::string Text(const Value& v) { return v.is_string() ? v.AsString() : json::Encode(v); }

class VRLPrograms : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below need no check of their
  // own for a missing executable.
  void SetUp() override {
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no vector executable";
    runner_.Binary = testutil::VectorBinary();
  }
  // The caller has to look at status before events: a run that fails, as with the expired token
  // below, can come back with no events.
  vector::VRLOutput Run(const std::string& program, const std::vector<Value>& events) {
    return runner_.RunVRL(base::Context::Background(), program, events);
  }
  // Each case: an event, then paths and the texts expected there ("" absent).
  struct Case {
    Value event;
    // An empty text also accepts null and an empty string, and paths that are not listed are not
    // looked at, so further fields in the output do not fail a case.
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Sends the events as one run, in case order. The size is asserted before the loop because a
  // dropped event would shift the pairs after it. A failed ASSERT leaves this helper alone, so the
  // calling test goes on with its next program.
  void Check(const std::string& program, const std::vector<Case>& cases) {
    std::vector<Value> events;
    for (const auto& c : cases) events.push_back(c.event);
    auto out = Run(program, events);
    ASSERT_TRUE(out.status) << out.status.error().message() << "\n" << program;
    ASSERT_EQ(out.events.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      for (const auto& [path, want] : cases[i].want) {
        Value got = At(out.events[i], path);
        EXPECT_EQ(got.is_null() ? "" : Text(got), want)
            << "case " << i << " " << path << " in " << json::Encode(out.events[i]);
      }
    }
  }
  vector::Runner runner_;
};

// The input's index and sourcetype fill gaps: the bare event takes web and nginx:access, while the
// one that says "mine" keeps its own. A reserved index gives way to the input's and is remembered
// in fields.index_denied; "_auditx" shows that the whole name is compared and not its beginning.
TEST_F(VRLPrograms, TagPrograms) {
  Input tcp{.ID = "raw", .Type = "tcp", .Port = 5140, .Index = "web", .Sourcetype = "nginx:access"};
  Check(TagVRL(tcp),
        {{Obj({{"message", "x"}, {"host", "10.0.0.1"}}),
          {{"index", "web"}, {"sourcetype", "nginx:access"}, {"source", "tcp:5140"}, {"_raw", "x"},
           {"orvanel_input", "raw"}, {"message", ""}, {"host", "10.0.0.1"}}},
         {Obj({{"message", "x"}, {"index", "_audit"}, {"sourcetype", "mine"}}),
          {{"index", "web"}, {"fields.index_denied", "_audit"}, {"sourcetype", "mine"}}},
         {Obj({{"message", "x"}, {"index", "_auditx"}}), {{"index", "_auditx"}}},
         {Obj({{"a", Value(int64_t{1})}, {"host", "h"}}), {{"_raw", "{\"a\":1}"}, {"fields.a", "1"}}},
         // An object event keeps the mark of its denied index beside its own fields.
         {Obj({{"a", Value(int64_t{1})}, {"index", "_audit"}}),
          {{"index", "web"}, {"fields.index_denied", "_audit"}, {"fields.a", "1"}, {"_raw", "{\"a\":1}"}}}});
  // A Host on the input wins over the event's: h comes in and fixed goes out, whereas the tcp
  // input above sets none and leaves the sender's host. With no Index given, the index is main.
  Input file{.ID = "app", .Type = "file", .Path = "/var/log/a.log", .Host = "fixed"};
  Check(TagVRL(file), {{Obj({{"message", "l"}, {"file", "/var/log/a.log"}, {"host", "h"}}),
                        {{"source", "/var/log/a.log"}, {"host", "fixed"}, {"index", "main"}}}});
  // The journal's own keys are copied to plain field names, and source is the unit when there is
  // one, else the word journald. A PRIORITY of "x6" is no number and stays as text instead of
  // failing the event.
  Input jd{.ID = "j", .Type = "journald"};
  Check(TagVRL(jd), {{Obj({{"message", "m"}, {"_SYSTEMD_UNIT", "ssh.service"}, {"_PID", "12"},
                           {"PRIORITY", "x6"}, {"SYSLOG_IDENTIFIER", "sshd"}}),
                      {{"fields.unit", "ssh.service"}, {"source", "ssh.service"}, {"fields.pid", "12"},
                       {"fields.priority", "x6"}, {"fields.process", "sshd"}}},
                     {Obj({{"message", "m"}}), {{"source", "journald"}}}});
}

TEST_F(VRLPrograms, TokenRules) {
  auto tok = [](std::string name, std::string secret) {
    return HECToken{.Name = std::move(name), .Enabled = true, .Secret = std::move(secret)};
  };
  Input hec{.ID = "web", .Type = "hec", .Port = 8088, .Index = "web"};
  HECToken limited = tok("limited", "s-limited");
  // Indexes has three readings, which the cases below go through: unset accepts names that are not
  // reserved, an empty list refuses whatever index the sender names, and a list accepts what it
  // matches, reserved names included, so "_*" lets _internal through.
  limited.Indexes = std::vector<std::string>{"_*", "web"};
  limited.Index = "web";
  HECToken none = tok("none", "s-none");
  none.Indexes = std::vector<std::string>{};
  HECToken rotating = tok("rotating", "s-rotating");
  // This expiry lies far ahead and the one of ci in the past, so a single program holds both a
  // live and an expired branch.
  rotating.Expires = *base::ParseRFC3339("2099-01-01T00:00:00Z");
  rotating.Sourcetype = "json";
  rotating.Host = "fixed";
  HECToken ci = tok("ci", "s-ci");
  ci.Expires = *base::ParseRFC3339("2020-01-01T00:00:00Z");
  HECToken off = tok("off", "s-off");
  off.Enabled = false;
  hec.Tokens = {ci, tok("deploy", "s-deploy"), limited, none, off, rotating};
  hec.normalizeTokens();
  std::string tag = TagVRL(hec);
  // The program compares hashes, not secrets, and tests the expiry against now() as each event
  // arrives, so a token runs out without the program being written again.
  EXPECT_NE(tag.find("if tok == \"" + ci.Hash() + "\" {\n  if now() > t'2020-01-01T00:00:00Z' { abort }\n"),
            std::string::npos);
  // A disabled token gets no branch, so its events are treated like those of an unknown one: both
  // cases below come out without a hec_token mark.
  EXPECT_EQ(tag.find(off.Hash()), std::string::npos);
  // The token a sender presented, as Vector's collector keeps it.
  std::string program = "set_secret(\"splunk_hec_token\", string!(del(.tok)))\n" + tag;
  // Puts the secret in .tok; the first line of the program moves it out of the event, so the tag
  // rules do not meet it as a field and it stays out of _raw.
  auto ev = [](std::string token, std::initializer_list<std::pair<std::string, Value>> more) {
    Value v = Obj(more);
    v.Set("tok", token);
    v.Set("message", "m");
    return v;
  };
  Check(program,
        {{ev("s-deploy", {{"splunk_index", "_audit"}}),
          {{"index", "web"}, {"fields.index_denied", "_audit"}, {"fields.hec_token", "deploy"},
           {"fields.hec_input", "web"}}},
         {ev("s-deploy", {{"splunk_index", "main"}}), {{"index", "main"}}},
         {ev("s-deploy", {{"index", "_audit"}}), {{"index", "web"}, {"fields.index_denied", "_audit"}}},
         {ev("s-limited", {{"splunk_index", "_internal"}}), {{"index", "_internal"}}},
         {ev("s-limited", {{"splunk_index", "other"}}),
          {{"index", "web"}, {"fields.index_denied", "other"}}},
         {ev("s-none", {{"splunk_index", "main"}}), {{"index", "web"}, {"fields.index_denied", "main"}}},
         {ev("s-rotating", {{"splunk_index", "__orvanel_unset__"}, {"extra", "x"}}),
          {{"sourcetype", "json"}, {"host", "fixed"}, {"index", "web"}, {"fields.extra", "x"}}},
         {ev("s-off", {{"splunk_index", "_audit"}}), {{"index", "_audit"}, {"fields.hec_token", ""}}},
         {ev("unknown", {{"splunk_index", "x"}}), {{"index", "x"}, {"fields.hec_token", ""}}},
         // A JSON object event carries the same tags as a text one.
         {Obj({{"tok", "s-deploy"}, {"index", "_audit"}, {"msg", "x"}}),
          {{"index", "web"}, {"fields.index_denied", "_audit"}, {"fields.hec_token", "deploy"},
           {"fields.hec_input", "web"}, {"fields.msg", "x"}, {"_raw", "{\"msg\":\"x\"}"}}}});
  // The expired token's events stop at its expiry.
  auto out = Run(program, {ev("s-ci", {})});
  EXPECT_FALSE(out.status);
  EXPECT_TRUE(out.events.empty());

  // The same tokens under the agents' ID: reserved names now stay, so the deploy token that was
  // denied _audit above may deliver to _internal and _metrics.
  Input agents = hec;
  agents.ID = "orvanel-agents";
  std::string agents_program = "set_secret(\"splunk_hec_token\", string!(del(.tok)))\n" + TagVRL(agents);
  Check(agents_program, {{ev("s-deploy", {{"splunk_index", "_internal"}}), {{"index", "_internal"}}},
                         {ev("s-deploy", {{"index", "_metrics"}}), {{"index", "_metrics"}}}});
}

TEST_F(VRLPrograms, Decoders) {
  // Indexed by name for the lookups below. operator[] adds an empty Sourcetype for a name it does
  // not find, so a misspelt name shows up as a failed case and not at the lookup.
  std::map<std::string, Sourcetype> b;
  for (auto& s : Builtins()) b[s.Name] = s;
  // The parsers read ._raw, so the events start as if already tagged. The host is given because
  // the access-log case expects it back as fields.dest.
  auto raw = [](std::string line) { return Obj({{"_raw", line}, {"host", "h1"}}); };
  // An empty line is no error for kv, though it is one for syslog further down.
  Check(SourcetypeVRL(b["kv"]), {{raw("a=1 b=two"), {{"fields.a", "1"}, {"fields.b", "two"}}},
                                 {raw(""), {{"orvanel_parse_error", ""}}}});
  // A decoder that fails records its name in orvanel_parse_error and the event still comes out, so
  // a bad line is marked and not lost.
  Check(SourcetypeVRL(b["cef"]),
        {{raw("CEF:0|Vendor|Product|1.0|100|Login|5|src=10.0.0.1 suser=bob"),
          {{"fields.deviceVendor", "Vendor"}, {"fields.src", "10.0.0.1"}}},
         {raw("not cef"), {{"orvanel_parse_error.decoder", "cef"}}}});
  Check(SourcetypeVRL(b["xml"]), {{raw("<a><b>1</b></a>"), {{"fields.a.b", "1"}}},
                                  {raw("<a"), {{"orvanel_parse_error.decoder", "xml"}}}});
  // [1] parses but is no object and is reported with a message of its own, apart from a line such
  // as nope that is not JSON at all.
  Check(SourcetypeVRL(b["json"]),
        {{raw("{\"x\":1,\"ts\":\"2024-05-01T10:00:00Z\"}"), {{"fields.x", "1"}, {"orvanel_parse_error", ""}}},
         {raw("[1]"), {{"orvanel_parse_error.error", "the line is JSON but not an object"}}},
         {raw("nope"), {{"orvanel_parse_error.decoder", "json"}}}});
  // Extracted numbers become floats, hence 200.0. The src, url and dest fields stand beside the
  // extracted names, and dest is taken from the event's host, so it is set even on the line the
  // regex cannot match.
  Check(SourcetypeVRL(b["nginx:access"]),
        {{raw("10.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 512 \"-\" \"curl\""),
          {{"fields.clientip", "10.0.0.1"}, {"fields.status", "200.0"}, {"fields.src", "10.0.0.1"},
           {"fields.url", "/a"}, {"fields.dest", "h1"}, {"_time", "2024-10-10T13:55:36Z"}}},
         {raw("garbage"), {{"orvanel_parse_error.decoder", "regex"}, {"fields.dest", "h1"}}}});
  Sourcetype csv = b["csv"];
  Check(SourcetypeVRL(csv), {{raw("a,b"), {{"fields.column1", "a"}, {"fields.column2", "b"}}}});
  // Columns name the values by position, and a value beyond them is numbered by its place in the
  // line: with x and y given, the third is column3.
  csv.Columns = {"x", "y"};
  Check(SourcetypeVRL(csv), {{raw("a,b,c"), {{"fields.x", "a"}, {"fields.y", "b"}, {"fields.column3", "c"}}}});
  // The line's own header wins over what the event arrived with: host changes from h1 to
  // mymachine. Structured data nests by its ID and then by key.
  Check(SourcetypeVRL(b["syslog"]),
        {{raw("<34>1 2024-05-01T10:00:00Z mymachine su 123 ID47 [ex@1 k=\"v\"] it failed"),
          {{"host", "mymachine"}, {"fields.app", "su"}, {"fields.message", "it failed"},
           {"fields.structured_data.ex@1.k", "v"}, {"_time", "2024-05-01T10:00:00Z"}}},
         {raw(""), {{"orvanel_parse_error.decoder", "syslog"}}}});
  // The action is derived from the wording, Accepted giving success, and the port is turned into a
  // number, so it reads 22.0.
  Check(SourcetypeVRL(b["linux_secure"]),
        {{raw("<38>May  1 10:00:00 srv sshd[9]: Accepted password for bob from 10.1.1.1 port 22 ssh2"),
          {{"fields.action", "success"}, {"fields.user", "bob"}, {"fields.app", "sshd"},
           {"fields.src_port", "22.0"}}}});
  // The boolean ok decides the action, true giving success, and actor is offered under the name
  // user.
  Check(SourcetypeVRL(b["orvanel:audit"]),
        {{raw("{\"event\":\"login\",\"ok\":true,\"actor\":\"al\",\"ip\":\"1.2.3.4\",\"time\":\"2024-05-01T10:00:00Z\"}"),
          {{"fields.action", "success"}, {"fields.user", "al"}, {"fields.app", "orvanel"}}}});
  // The message here is a JSON string held inside a JSON string, and the parser also takes off the
  // inner quotes.
  Check(SourcetypeVRL(b["vector"]), {{raw("{\"message\":\"\\\"quoted\\\"\"}"), {{"fields.message", "quoted"}}}});
  // Paris is two hours ahead of UTC in May, so 12:00 there must be stored as 10:00Z, which shows
  // that the zone reaches the parse.
  Sourcetype zoned{.Name = "z", .Decoder = "json",
                   .Timestamp = TimestampSpec{.Field = "t", .Format = "%Y-%m-%d %H:%M:%S", .Timezone = "Europe/Paris"}};
  Check(SourcetypeVRL(zoned), {{raw("{\"t\":\"2024-05-01 12:00:00\"}"), {{"_time", "2024-05-01T10:00:00Z"}}}});
  // Without a Format the time is guessed. 1714557600123 is above 1e11, so it counts as
  // milliseconds and keeps its .123; "never" fits no pattern and becomes 0 as a number, so _time
  // stays unset.
  Sourcetype guessed{.Name = "g", .Decoder = "json", .Timestamp = TimestampSpec{.Field = "t"}};
  Check(SourcetypeVRL(guessed), {{raw("{\"t\":1714557600123}"), {{"_time", "2024-05-01T10:00:00.123Z"}}},
                                 {raw("{\"t\":\"2024-05-01 10:00:00\"}"), {{"_time", "2024-05-01T10:00:00Z"}}},
                                 {raw("{\"t\":\"never\"}"), {{"_time", ""}}}});
}

TEST_F(VRLPrograms, FinalizeAndFirewall) {
  // Three keys go in and eight come out, since finalizing supplies the columns an event lacks: the
  // sourcetype becomes unknown here, and the input's ID appears as fields.input_id.
  auto out = Run(FinalizeRowVRL(), {Obj({{"orvanel_input", "raw"}, {"extra", "x"}, {"timestamp", "2024-05-01T10:00:00Z"}})});
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].size(), 8u);
  EXPECT_EQ(Text(At(out.events[0], "fields.input_id")), "raw");
  EXPECT_EQ(Text(At(out.events[0], "sourcetype")), "unknown");

  firewall::VectorRules rules{.Allowed = {*firewall::ParsePrefix("192.168.0.0/16")},
                              .Refused = {*firewall::ParsePrefix("192.168.9.0/24")}};
  std::vector<Value> peers;
  for (std::string h : {"192.168.1.5", "192.168.9.5", "10.0.0.1", "127.0.0.1", "::ffff:192.168.1.5"}) {
    peers.push_back(Obj({{"host", h}}));
  }
  auto fw = Run(FirewallVRL("d", rules), peers);
  ASSERT_EQ(fw.events.size(), 3u) << fw.status.error().message();
  EXPECT_EQ(Text(At(fw.events[2], "host")), "::ffff:192.168.1.5");

  // The auth program's value is its last line.
  std::string auth = AuthVRL(rules);
  // The text ends in a line break, so the search starts one character before it and finds the
  // break ahead of the last line. For "a\nb\n", of size 4, it starts at 2 and finds 1, leaving b.
  // That last expression is then assigned to .ok, where the test can read it from the event.
  size_t last = auth.rfind('\n', auth.size() - 2);
  std::string program = auth.substr(0, last + 1) + ".ok = " + auth.substr(last + 1);
  std::vector<Value> addrs;
  for (std::string a : {"192.168.1.5:3000", "[::ffff:192.168.1.5]:3000", "192.168.9.5:1", "10.0.0.1:1", "127.0.0.1:9"}) {
    addrs.push_back(Obj({{"address", a}}));
  }
  auto au = Run(program, addrs);
  ASSERT_TRUE(au.status) << au.status.error().message();
  std::vector<std::string> got;
  for (const auto& e : au.events) got.push_back(Text(At(e, "ok")));
  // The verdicts match the firewall's for the same addresses, although here a port follows and the
  // IPv6 form stands in brackets.
  EXPECT_EQ(got, (std::vector<std::string>{"true", "true", "false", "false", "true"}));
}

// The programs an event-collector input with the json sourcetype runs, as the
// renderer wrote them before they were made cheaper, kept in testdata: the
// same events must come out of both chains alike, down to the last field.
struct Chain {
  // Listed in the order an event meets them; the sourcetype that tag leaves on the event decides
  // whether parse runs for it.
  std::string tag, parse, finalize;
};

HECToken ChainToken(std::string name, std::string secret) {
  return HECToken{.Name = std::move(name), .Enabled = true, .Secret = std::move(secret)};
}

// With `one`, the input has only the deploy token.
Chain RenderedChain(bool one = false) {
  // With json as the input's sourcetype, events that name none of their own reach the json parser,
  // which is one of the programs compared.
  Input hec{.ID = "t", .Type = "hec", .Port = 8088, .Index = "web", .Sourcetype = "json"};
  HECToken limited = ChainToken("limited", "s-limited");
  limited.Indexes = std::vector<std::string>{"_*", "web"};
  hec.Tokens = {ChainToken("deploy", "s-deploy")};
  if (!one) hec.Tokens.push_back(limited);
  hec.normalizeTokens();
  Sourcetype json;
  for (auto& s : Builtins()) {
    if (s.Name == "json") json = s;
  }
  return {TagVRL(hec), SourcetypeVRL(json), FinalizeVRL()};
}

std::string ChainFile(std::string_view name) {
  auto text = fsutil::ReadFile(
      testutil::SourcePath("internal/ingest/testdata/chain_before/" + std::string(name)));
  // An unreadable file gives an empty string, which the test below rejects before it runs either
  // chain.
  return text ? *text : "";
}

TEST_F(VRLPrograms, CheaperProgramsStoreTheSameRows) {
  // As Vector's collector gives them: the token as a secret, bytes that are
  // not UTF-8 decoded from base64 (JSON input cannot carry them).
  std::string prelude =
      "if exists(.tok) { set_secret(\"splunk_hec_token\", string!(del(.tok))) }\n"
      "if exists(.b64) { .message = decode_base64!(del(.b64)) }\n";
  Chain now = RenderedChain();
  Chain before{ChainFile("tag.vrl"), ChainFile("parse.vrl"), ChainFile("finalize.vrl")};
  ASSERT_FALSE(before.tag.empty() || before.parse.empty() || before.finalize.empty());
  // Equal texts would make the comparison below prove nothing, so the two tag programs have to
  // differ.
  ASSERT_NE(now.tag, before.tag);

  // A typical collector event. The extra pairs are set last, so one of them can override a
  // default, as when tok becomes s-limited.
  auto ev = [](std::string message, std::initializer_list<std::pair<std::string, Value>> more) {
    Value v = Obj({{"message", message}, {"host", "h1"}, {"timestamp", "2026-12-01T10:00:00Z"},
                   {"splunk_channel", "c-1"}, {"source_type", "splunk_hec"}, {"tok", "s-deploy"}});
    for (const auto& [k, x] : more) v.Set(k, x);
    return v;
  };
  // The small key after the 200000 characters would be lost, or the line would not parse, if a
  // program cut long lines short.
  std::string huge = "{\"big\":\"" + std::string(200000, 'x') + "\",\"n\":1}";
  // The groups cover times the guesser accepts or refuses, lines that are no JSON object,
  // undecodable bytes, and sender fields that are null, false or the carry marker. Results are
  // matched to these events by index, so no stage may drop or reorder one.
  std::vector<Value> events = {
      ev(R"({"user":"u1","path":"/a","status":200,"n":1})", {}),
      ev(R"({"ts":"2026-05-01T10:00:00.25+02:00","a":1})", {}),
      ev(R"({"timestamp":"2026-05-01 10:00:00.125"})", {}),
      ev(R"({"time":"2026-05-01 10:00:00"})", {}),
      ev(R"({"@timestamp":1777629600})", {}),
      ev(R"({"ts":1777629600123})", {}),
      ev(R"({"ts":"1777629600"})", {}),
      ev(R"({"ts":null,"time":"2026-05-01T10:00:00Z"})", {}),
      ev(R"({"ts":"not a time","time":"2026-05-01T10:00:00Z"})", {}),
      ev(R"({"ts":-5})", {}),
      ev(R"({"ts":true})", {}),
      ev(R"({"ts":{"nested":1}})", {}),
      ev(R"({"ts":9000000000000000})", {}),
      ev(R"({"ts":1.7776296e9})", {}),
      ev("plain text, not JSON", {}),
      ev("[1,2,3]", {}),
      ev("\"a string\"", {}),
      ev("{}", {}),
      ev(R"({"a":{"b":[1,{"c":null}],"d":{"e":"f"}},"hec_token":"spoof","input_id":"x"})", {}),
      ev(huge, {}),
      ev(R"({"a":1})", {{"extra", "indexed"}, {"n", Value(int64_t{7})}}),
      ev(R"({"a":1})", {{"fields", "not an object"}}),
      ev(R"({"a":1})", {{"fields", Obj({{"ts", "2026-05-01T10:00:00Z"}, {"k", "v"}})}}),
      ev(R"({"a":1})", {{"splunk_index", "_audit"}}),
      ev(R"({"a":1})", {{"splunk_index", "__orvanel_unset__"}, {"host", "__orvanel_unset__"}}),
      ev(R"({"a":1})", {{"index", "_internal"}, {"splunk_sourcetype", "other"}}),
      ev(R"({"a":1})",
         {{"splunk_sourcetype", "json"}, {"splunk_source", "s"}, {"tok", "s-limited"}}),
      ev(R"({"a":1})", {{"splunk_index", "mine"}, {"tok", "s-limited"}}),
      ev(R"({"a":1})", {{"tok", "unknown"}}),
      ev(R"({"a":1})", {{"_raw", "given"}}),
      ev("", {{"b64", "/v57ImsiOiAxfQ=="}}),
      ev("", {{"b64", "eyJrIjoi/yJ9"}}),
      Obj({{"message", Value(int64_t{5})}, {"timestamp", "2026-12-01T10:00:00Z"},
           {"tok", "s-deploy"}}),
      Obj({{"a", Value(int64_t{1})}, {"index", "_audit"}, {"tok", "s-deploy"},
           {"timestamp", "2026-12-01T10:00:00Z"}}),
      Obj({{"message", "{\"k\":1}"}, {"tok", "s-deploy"}}),
      // Values the row keeps though `||` would pass over them.
      ev(R"({"a":1})", {{"index", Value(false)}, {"host", Value(false)}, {"splunk_source", Value(false)}}),
      Obj({{"message", "m"}, {"timestamp", Value(false)}, {"tok", "s-deploy"}}),
      Obj({{"message", Value(false)}, {"tok", "s-deploy"}, {"host", Value()}}),
      Obj({{"message", "m"}, {"tok", "s-deploy"}, {"splunk_sourcetype", Value(false)}}),
      // The carry marker, null and values of the event's own on each of the
      // sender's fields.
      ev(R"({"a":1})", {{"splunk_source", "__orvanel_unset__"}, {"splunk_sourcetype", "__orvanel_unset__"}}),
      ev(R"({"a":1})", {{"splunk_source", Value()}, {"splunk_sourcetype", Value()}, {"source", "given"}}),
      ev(R"({"a":1})", {{"source", "own"}, {"sourcetype", "kv"}, {"index", "own"}}),
      ev(R"({"a":1})", {{"source", Value()}, {"sourcetype", Value(false)}, {"splunk_source", "s"},
                        {"splunk_sourcetype", "__orvanel_unset__"}, {"tok", "s-limited"}}),
      ev(R"({"a":1})", {{"splunk_index", Value()}, {"index", "_audit"}}),
      // Keys that need escapes, nested maps and arrays, in the line and as
      // the event's own top-level keys; present-but-null sender fields.
      ev(R"({"we\"ird\\key":1,"dot.key":{"sp ace":[1,{"ü":null}],"[]":{}},"@timestamp":null})", {}),
      ev(R"([{"a":1},{"b":2}])", {{"we\"ird", Obj({{"x", Value::NewArray()}})}, {"dot.key", "v"}}),
      ev(R"({"a":1})", {{"splunk_index", Value()}, {"splunk_sourcetype", Value()},
                        {"splunk_source", Value()}, {"index", Value()}, {"sourcetype", Value()}}),
      ev(R"({"a":1})", {{"fields", Obj({{"k\"q", "v"}, {"hec_input", "spoof"}})}, {"own", Value(int64_t{2})}}),
      Obj({{"nested", Obj({{"deep", Obj({{"er", Value::NewArray()}})}})}, {"k\"ey", "v"},
           {"list", Value::NewArray()}, {"tok", "s-deploy"}, {"host", "h2"}}),
      Obj({{"message", Obj({{"inner", "object message"}})}, {"tok", "s-deploy"}}),
      Obj({{"message", "{\"big\":\"" + std::string(100000, 'y') + "\"}"}, {"tok", "s-deploy"},
           {"extra_" + std::string(300, 'k'), "long key"}}),
  };
  // Lines of the other built-in sourcetypes (and of none), good and bad,
  // chosen by the sender: their parsers are the same in both chains, the
  // tag and finalize programs around them are not.
  std::vector<std::pair<std::string, std::string>> typed = {
      {"syslog", "<34>1 2026-05-01T10:00:00Z mymachine su 123 ID47 [ex@1 k=\"v\"] it failed"},
      {"syslog", "<13>May  1 10:00:00 host1 app[42]: plain message"},
      {"syslog", "not syslog at all"},
      {"linux_secure", "<38>May  1 10:00:00 srv sshd[9]: Accepted password for bob from 10.1.1.1 port 22 ssh2"},
      {"linux_secure", "May  1 10:00:00 srv sudo:    al : TTY=pts/0 ; PWD=/ ; USER=root ; COMMAND=/bin/ls"},
      {"linux_secure", "May  1 10:00:00 srv su: FAILED su for root by al"},
      {"cef", "CEF:0|Vendor|Product|1.0|100|Login|5|src=10.0.0.1 suser=bob"},
      {"cef", "CEF:broken"},
      {"kv", "a=1 b=two c=\"three four\""},
      {"kv", ""},
      {"nginx:access", "10.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a HTTP/1.1\" 200 512 \"-\" \"curl\""},
      {"apache:access", "10.0.0.2 - frank [10/Oct/2024:13:55:36 -0700] \"POST /b HTTP/1.0\" 404 -"},
      {"nginx:access", "garbage"},
      {"csv", "a,b,\"c,d\""},
      {"csv", "\"unclosed"},
      {"xml", "<a><b>1</b></a>"},
      {"xml", "<a"},
      {"orvanel:audit", R"({"event":"login","ok":false,"actor":"al","ip":"1.2.3.4","time":"2026-05-01T10:00:00Z"})"},
      {"orvanel:engine", R"({"status":"200","duration_ms":"5","time":1777629600})"},
      {"clickhouse:server", "2026.05.01 10:00:00.123456 [ 12 ] {q-1} <Error> executeQuery: boom"},
      {"journald", "a journal line"},
      {"vector", R"({"message":"\"quoted\"","timestamp":"2026-05-01T10:00:00Z"})"},
      {"no such sourcetype", "left unparsed"},
  };
  // Each line goes in twice, the second time without host and timestamp, so that the fallbacks for
  // those two are compared as well.
  for (const auto& [st, line] : typed) {
    events.push_back(ev(line, {{"splunk_sourcetype", st}}));
    // Without the collector's host and time.
    Value bare = ev(line, {{"splunk_sourcetype", st}});
    bare.Remove("host");
    bare.Remove("timestamp");
    events.push_back(bare);
  }
  std::map<std::string, std::string> parsers;
  // The json parser is left out because it comes from the chain being run; the others are rendered
  // once and shared by both.
  for (const auto& b : Builtins()) {
    if (b.Name != "json") parsers[b.Name] = SourcetypeVRL(b);
  }

  // A row stamped with now() (no time of its own, or none its line gives)
  // reads "now", as it cannot be the same in two runs.
  std::string started = base::FormatRFC3339(absl::Now() - absl::Seconds(1));
  // The sink keeps the row's columns alone (`encoding.only_fields`).
  auto stampNow = [&](Value& row) {
    Value kept = Value::NewObject();
    for (const auto& f : RowFields()) {
      if (const Value* v = row.Find(f)) kept.Set(f, *v);
    }
    row = std::move(kept);
    Value t = At(row, "_time");
    // A plain text comparison follows time here, because RFC 3339 writes a UTC time from the year
    // down to the second.
    if (t.is_string() && t.AsString() >= started) row.Set("_time", "now");
  };
  // Each stage as the remap runs it: an event that fails goes on as it came.
  // All events in one run where none fails, else one run each.
  auto stage = [&](const std::string& program, const std::vector<Value>& in) {
    // One failing or aborted event spoils the shared run, so the events are then run singly and a
    // failing one is passed on unchanged. Either way the result has one item per input, in the
    // same order, and the code in chain depends on that.
    if (auto all = Run(program, in); all.status && all.events.size() == in.size()) return all.events;
    std::vector<Value> out;
    for (const auto& e : in) {
      auto r = Run(program, {e});
      out.push_back(r.status && r.events.size() == 1 ? r.events[0] : e);
    }
    return out;
  };
  auto chain = [&](const Chain& c) {
    auto tagged = stage(prelude + c.tag, events);
    // The route: each event to its sourcetype's parser, if there is one.
    std::map<std::string, std::vector<size_t>> routed;
    // Positions are grouped, not events, so that parsed results can go back to where they came
    // from.
    for (size_t i = 0; i < tagged.size(); ++i) routed[Text(At(tagged[i], "sourcetype"))].push_back(i);
    for (const auto& [st, which] : routed) {
      std::string program = st == "json" ? c.parse : parsers.contains(st) ? parsers[st] : "";
      // A sourcetype with no parser, like "no such sourcetype" above, leaves its events just as
      // the tag program made them.
      if (program.empty()) continue;
      std::vector<Value> in;
      for (size_t i : which) in.push_back(tagged[i]);
      auto parsed = stage(program, in);
      // For which = {0, 3} two events are parsed, and parsed[1] goes back to tagged[3].
      for (size_t k = 0; k < which.size(); ++k) tagged[which[k]] = parsed[k];
    }
    // Finalizing covers the whole list, parsed or not. stampNow has to follow it, since it cuts a
    // row down to the columns that finalizing fills.
    auto rows = stage(c.finalize, tagged);
    for (auto& row : rows) stampNow(row);
    return rows;
  };
  auto want = chain(before);
  auto got = chain(now);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing encoded JSON also catches a change of type, such as 1 becoming 1.0. The messages
    // are cut at 2000 characters because some events are very long.
    std::string g = json::Encode(got[i]), w = json::Encode(want[i]);
    EXPECT_TRUE(g == w) << "event " << i << "\nnow:    " << g.substr(0, 2000)
                        << "\nbefore: " << w.substr(0, 2000);
  }
  // An input of one token tests the hash where it is made, not through a
  // variable: for every event but the other token's, the same rows.
  Chain one = RenderedChain(true);
  // The one-token program must be a different text, or this part would only repeat the comparison
  // above.
  ASSERT_NE(one.tag, now.tag);
  auto alone = chain(one);
  for (size_t i = 0; i < alone.size(); ++i) {
    // With one token, s-limited is unknown to the program, so its events lose the token's mark and
    // index rules and cannot be expected to match.
    if (Text(At(events[i], "tok")) == "s-limited") continue;
    EXPECT_EQ(json::Encode(alone[i]), json::Encode(got[i])) << "event " << i << " with one token";
  }

  // The finalize program alone, over what other inputs and custom programs
  // can leave.
  std::vector<Value> odd = {
      Obj({{"orvanel_input", "raw"}, {"fields", "text"}, {"_time", "2026-12-01T10:00:00Z"}}),
      Obj({{"orvanel_input", "raw"}, {"fields", Value::NewArray()},
           {"_time", "2026-12-01T10:00:00Z"}}),
      Obj({{"orvanel_input", Value(int64_t{3})}, {"fields", "text"},
           {"timestamp", "2026-12-01T10:00:00Z"}}),
      Obj({{"fields", Obj({{"a", "b"}})}, {"_raw", Value(int64_t{1})}, {"index", Value()},
           {"host", "h"}, {"_time", "2026-12-01T10:00:00Z"}, {"extra", "x"}}),
      // false is kept where null takes the fallback.
      Obj({{"index", Value(false)}, {"host", Value()}, {"_time", Value(false)}, {"timestamp", "x"},
           {"_raw", Value(false)}, {"fields", "s"}, {"orvanel_input", "i"}}),
      Obj({{"_time", Value()}, {"timestamp", Value(false)}, {"source", Value(false)},
           {"sourcetype", Value(int64_t{0})}, {"_raw", Value()}, {"fields", Value::NewArray()}}),
      Obj({{"timestamp", "2026-12-01T10:00:00Z"}, {"index", Value()}, {"host", Value(false)},
           {"sourcetype", ""}, {"_raw", "r"}, {"fields", Obj({{"a", Value(int64_t{1})}})},
           {"orvanel_input", Value(int64_t{3})}}),
      Obj({{"_time", Value(0.0)}, {"source", Obj({{"k", "v"}})}, {"sourcetype", Value::NewArray()}}),
      Obj({}),
  };
  auto fin_want = stage(before.finalize, odd);
  auto fin_got = stage(now.finalize, odd);
  for (size_t i = 0; i < odd.size(); ++i) {
    // A row with no time of its own is stamped in two separate runs, so both sides are normalised
    // before they are compared.
    stampNow(fin_want[i]);
    stampNow(fin_got[i]);
    EXPECT_EQ(json::Encode(fin_got[i]), json::Encode(fin_want[i])) << "odd event " << i;
  }
}

TEST_F(VRLPrograms, Trial) {
  auto ctx = base::Context::Background();
  Input file{.ID = "app", .Type = "file", .Path = "/var/log/a.log"};
  // With no sourcetype and an empty host, each line still becomes a full row: the host defaults to
  // test-host and the source is the input's path.
  auto bare = ingest::Trial(ctx, runner_, file, std::nullopt, {"one", "two"}, "");
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)[0].size(), 8u);
  EXPECT_EQ(Text(At((*bare)[0], "host")), "test-host");
  EXPECT_EQ(Text(At((*bare)[0], "source")), "/var/log/a.log");
  EXPECT_EQ(Text(At((*bare)[0], "sourcetype")), "unknown");

  Input tcp{.ID = "raw", .Type = "tcp", .Port = 5140, .Sourcetype = "kv"};
  // Taken by its place in the list, so this index must change if the order of the built-ins does.
  Sourcetype kv = Builtins()[5];
  // A given host replaces the default. The input's ID in fields.input_id shows that the tag and
  // finalize steps run around the parser.
  auto parsed = ingest::Trial(ctx, runner_, tcp, kv, {"a=1"}, "box");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(Text(At((*parsed)[0], "fields.a")), "1");
  EXPECT_EQ(Text(At((*parsed)[0], "host")), "box");
  EXPECT_EQ(Text(At((*parsed)[0], "fields.input_id")), "raw");

  // This program cannot compile, and the error has to name the stage that failed ahead of Vector's
  // own text.
  Sourcetype broken{.Name = "b", .VRL = "if {"};
  auto bad = ingest::Trial(ctx, runner_, tcp, broken, {"a=1"}, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse stage: vector vrl failed:\n")) << bad.error().message();
  // A hyphen in the ID becomes an underscore in both component names.
  EXPECT_EQ(Components(Input{.ID = "web-in"}), (std::pair<std::string, std::string>{"in_web_in", "tag_web_in"}));
}

}  // namespace
}  // namespace orvanel::ingest

namespace orvanel::ingest {
namespace {

TEST(VRLText, ProgramShapes) {
  // Even a sourcetype that decodes nothing turns .fields into an object, with {} in place of a
  // value that is none, so that later lines can write into it.
  EXPECT_EQ(SourcetypeVRL(Sourcetype{.Name = "n", .Decoder = "none"}),
            "# sourcetype n\n.fields = object(.fields) ?? {}\n");
  // An extraction brings in the raw variable. compact drops nulls before the merge, so a null
  // capture cannot overwrite a field, while string: false keeps empty captures. A line that does
  // not match merges {} and changes nothing.
  EXPECT_EQ(SourcetypeVRL(Sourcetype{.Name = "n", .Decoder = "none", .Extract = {"(?P<a>x)"}}),
            "# sourcetype n\nraw = to_string(._raw) ?? \"\"\n.fields = object(.fields) ?? {}\n"
            ".fields = merge(.fields, compact(parse_regex(raw, r'(?P<a>x)') ?? {}, string: false))\n");
  // A program of blanks counts as none, so no "# custom" line appears. Around a real program, as
  // in the next check, the blanks are cut and a single line break is put back.
  EXPECT_EQ(SourcetypeVRL(Sourcetype{.Name = "n", .VRL = " \n\t "}),
            "# sourcetype n\n.fields = object(.fields) ?? {}\n");
  EXPECT_TRUE(SourcetypeVRL(Sourcetype{.Name = "n", .VRL = "\n .a = 1\n\n"})
                  .ends_with("# custom\n.a = 1\n"));
  // A given Format means a single attempt with no guessing. The null test passes over events
  // without the field, and a failed parse leaves ._time as it was.
  EXPECT_EQ(timestampVRL(TimestampSpec{.Field = "t", .Format = "%s"}),
            "if .fields.t != null {\n  t, err = parse_timestamp(.fields.t, \"%s\")\n"
            "  if err == null { ._time = t }\n}\n");
  // The map runs from the new name to the existing one, so z is filled from a. The lines are
  // sorted by new name, b before z although z is listed first, and the unconditional Static
  // assignments follow them.
  CIMSpec cim{.Map = {{"z", "a"}, {"b", "c-d"}}, .Static = {{"app", "x"}}};
  std::string text = SourcetypeVRL(Sourcetype{.Name = "n", .CIM = cim});
  EXPECT_NE(text.find("if exists(.fields.\"c-d\") { .fields.b = .fields.\"c-d\" }\n"
                      "if exists(.fields.a) { .fields.z = .fields.a }\n.fields.app = \"x\"\n"),
            std::string::npos)
      << text;

  Input tcp{.ID = "raw", .Type = "tcp", .Port = 5140, .Index = "web", .Sourcetype = "nginx:access"};
  std::string tag = TagVRL(tcp);
  // The order carries meaning: a reserved index is set aside and replaced first, and the null
  // tests then fill what is still missing. The input's mark comes last, after the block that
  // builds _raw, so it does not end up in that text.
  EXPECT_TRUE(tag.starts_with("# input raw\nif .index != null && includes([\"_alerts\", "
                              "\"_audit\", \"_internal\", \"_metrics\"], to_string(.index) ?? \"\") {\n"
                              "  .fields.index_denied = .index\n  .index = \"web\"\n}\n"
                              "if .index == null { .index = \"web\" }\n"
                              "if .sourcetype == null { .sourcetype = \"nginx:access\" }\n"
                              "if .source == null { .source = \"tcp:5140\" }\nif !exists(._raw) {\n"))
      << tag;
  EXPECT_TRUE(tag.ends_with("}\n.orvanel_input = \"raw\"\n"));

  Input hec{.ID = "web", .Type = "hec", .Port = 8088};
  std::string bare = TagVRL(hec);
  // Without tokens there are no token rules, and the reserved-index test is gone with them, since
  // a hec input has it there and not at the top as the tcp input does.
  EXPECT_EQ(bare.find("tok ="), std::string::npos);
  EXPECT_EQ(bare.find("if .index != null &&"), std::string::npos);
  EXPECT_NE(bare.find("hf = filter(.)"), std::string::npos);
}

// The json decoder leaves out its variables only where the sourcetype's own
// program cannot read them; either way the program compiles and parses.
TEST_F(VRLPrograms, JSONDecoderKeepsTheVariablesItsProgramReads) {
  struct Case {
    std::string vrl;
    std::vector<std::string> extract;
    // Whether the text should assign the decoder's variables instead of working without them.
    bool variables;
  };
  // What counts is a read of the decoder's own value. Assigning err before testing it is no such
  // read, nor is raw as a quoted key or as part of _raw, but testing err before the assignment is.
  // An extraction matches against raw and so keeps the variables with no program at all.
  std::vector<Case> cases = {
      {"", {}, false},
      {"t, err = parse_timestamp(.fields.t, \"%s\")\nif err == null { ._time = t }", {}, false},
      {".fields._raw_copy = ._raw\n.fields.\"raw\" = 1", {}, false},
      {".fields.p = parsed", {}, true},
      {".fields.e = err", {}, true},
      {"if err != null { .fields.e = err }\nt, err = parse_timestamp(.fields.t, \"%s\")", {}, true},
      {".fields.r = raw", {}, true},
      {"", {"(?P<n>[0-9]+)"}, true},
  };
  for (const auto& c : cases) {
    std::string text = SourcetypeVRL(Sourcetype{.Name = "j", .Decoder = "json", .Extract = c.extract, .VRL = c.vrl});
    EXPECT_EQ(text.find("parsed, err = parse_json(raw)") != std::string::npos, c.variables) << text;
    // Both forms must behave alike. The first event carries fields.t for the programs that parse
    // it, and the second is JSON but no object, so the error path is run as well.
    Check(text, {{Obj({{"_raw", R"({"a":"x7"})"}, {"fields", Obj({{"t", "5"}})}}), {{"fields.a", "x7"}}},
                 {Obj({{"_raw", "[1]"}}), {{"orvanel_parse_error.error", "the line is JSON but not an object"}}}});
  }
}

// A hec input always has a token, so this text never reaches Vector; real
// VRL refuses it (the merge of extra keys is fallible without the token
// rules before it).
TEST_F(VRLPrograms, TokenlessHECDoesNotCompile) {
  Input hec{.ID = "web", .Type = "hec", .Port = 8088};
  auto out = Run(TagVRL(hec), {Obj({{"message", "m"}})});
  // The outcome rests on the VRL compiler in use, so one that accepts the text skips the test and
  // does not fail it.
  if (out.status) GTEST_SKIP() << "this VRL compiles it";
  EXPECT_TRUE(out.status.error().message().starts_with("vector vrl failed:"));
}

}  // namespace
}  // namespace orvanel::ingest
