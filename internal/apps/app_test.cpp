/*
 * Tests reading, checking and writing an app, starting from one sample document. Tests change the
 * sample's JSON, encode it and compare the result or the exact error text, so rewording a message
 * in Check breaks cases here. The sample takes its detection from a Sigma rule file on disk and
 * names the sourcetype okta:system, which has to be in the engine's library. If either is missing,
 * the tests that expect the sample to pass fail as well.
 */
#include "internal/apps/app.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"

namespace orvanel::apps {
namespace {

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. An
// unreadable file is reported by name and yields empty text.
std::string rule(std::string_view file) {
  auto text = fsutil::ReadFile(testutil::SourcePath("internal/sigma/testdata/rules/" + std::string(file)));
  EXPECT_TRUE(text) << file;
  return text ? *text : "";
}

// A small app with one object of every kind.
json::Value sample() {
  // The host 10.0.0.* gives AddressHosts something to find, while the request itself goes to the
  // first host. The sourcetype is a bare name, so the sample takes the library lookup in Check;
  // the whole-entry form is reached by other tests.
  auto v = json::Parse(R"({
    "format": 1, "name": "acme", "version": "1.2.3", "title": "Acme", "description": "Acme's logs.",
    "publisher": "Acme Inc.", "connects": ["acme"],
    "connectors": [{
      "name": "events", "title": "Acme events", "hosts": ["api.acme.example", "10.0.0.*"],
      "settings": [{"name": "token", "title": "Token", "type": "secret", "required": true}],
      "auth": {"type": "header", "name": "Authorization", "value": "Bearer {{token}}"},
      "request": {"url": "https://api.acme.example/events", "query": {"since": "{{window.start}}"}},
      "records": {"time": "ts", "id": "id"},
      "event": {"sourcetype": "okta:system"}}],
    "sourcetypes": ["okta:system"],
    "dashboards": [{"id": "acme-overview", "title": "Acme", "earliest": "-24h", "latest": "now",
                    "searches": [{"id": "all", "query": "index=* sourcetype=okta:system"}],
                    "panels": [{"id": "n", "title": "Events", "type": "single", "base": "all",
                                "query": "| stats count", "layout": {"x": 0, "y": 0, "w": 3, "h": 2}}]}],
    "searches": [{"id": "acme-failures", "title": "Acme failures", "query": "index=* sourcetype=okta:system fail",
                  "earliest": "-1h", "latest": "now"}]
  })");
  EXPECT_TRUE(v) << v.error().message();
  // The rule is added after decoding, so its line breaks and quotes need no escaping by hand. Set
  // returns the array now inside the document, and Push adds to that one.
  v->Set("detections", json::Value::NewArray()).Push(rule("cloud/aws_cloudtrail.yml"));
  return *v;
}

// Folds the outcome into one string, where empty means accepted, so passing and failing cases can
// share a table. The default engine version leaves the requires comparison out.
std::string parsed(const json::Value& v, std::string_view engine = "") {
  auto a = Parse(json::Encode(v), engine);
  return a ? "" : a.error().message();
}

// Covers what Check writes into the app as well as what it accepts. The sample sets no owner,
// sharing flag or request method, so the values expected below come from the checks.
TEST(Parse, SampleAndNormalisation) {
  auto app = Parse(json::Encode(sample()), "1.0.0");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->Dashboards[0].Owner, "app:acme");
  EXPECT_EQ(app->Searches[0].Owner, "app:acme");
  EXPECT_TRUE(app->Searches[0].Shared);
  // Both forms are there after Check: the name as it was given and the entry looked up for it.
  EXPECT_EQ(app->Sourcetypes[0].Ref, "okta:system");
  EXPECT_EQ(app->Sourcetypes[0].Entry.Sourcetype.Name, "okta:system");
  EXPECT_EQ(app->Connectors[0].Request.Method, "GET");  // the description's defaults written in
  EXPECT_EQ(app->Hosts(), (std::vector<std::string>{"api.acme.example", "10.0.0.*"}));
  EXPECT_EQ(app->AddressHosts(), (std::vector<std::string>{"10.0.0.*"}));
  EXPECT_EQ(*DetectionID(app->Detections[0]), "aws-cloudtrail-example");
}

// Each case makes one edit to a fresh sample and names the error it should give. The limits are
// tested on both sides, such as names of 63 and 64 characters and titles of 120 and 121 bytes.
TEST(Parse, Rules) {
  using Edit = std::function<void(json::Value&)>;
  // Key and value are captured by copy, because the edit is kept in the table and runs after this
  // call has returned.
  auto set = [](std::string key, json::Value val) { return Edit([=](json::Value& v) { v.Set(key, val); }); };
  // One character over the longest name; its first 63 characters serve as the longest that passes.
  std::string many(64, 'a');
  struct Case {
    std::string name;
    Edit edit;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"format 2", set("format", 2), "app acme: format 2; this engine reads format 1"},
      {"one-letter name", set("name", "a"), ""},
      {"63 characters", set("name", many.substr(0, 63)), ""},
      {"64 characters", set("name", many), "app \"" + many + "\": a name is 1 to 63 of a-z, 0-9 and -"},
      {"leading dash", set("name", "-a"), "app \"-a\": a name is 1 to 63 of a-z, 0-9 and -"},
      {"upper case", set("name", "Acme"), "app \"Acme\": a name is 1 to 63 of a-z, 0-9 and -"},
      {"underscore", set("name", "a_b"), "app \"a_b\": a name is 1 to 63 of a-z, 0-9 and -"},
      {"pre-release", set("version", "1.2.3-rc.1"), ""},
      {"two numbers", set("version", "1.2"), "app acme: version \"1.2\": MAJOR.MINOR.PATCH"},
      {"leading v", set("version", "v1.2.3"), "app acme: version \"v1.2.3\": MAJOR.MINOR.PATCH"},
      {"build suffix", set("version", "1.2.3+b"), "app acme: version \"1.2.3+b\": MAJOR.MINOR.PATCH"},
      {"title of 120 bytes", set("title", std::string(120, 'x')), ""},
      {"title of 121 bytes", set("title", std::string(121, 'x')), "app acme: a title of 1 to 120 characters"},
      {"61 two-byte letters", set("title", [] { std::string s; for (int i = 0; i < 61; ++i) s += "é"; return s; }()),
       "app acme: a title of 1 to 120 characters"},
      {"title of spaces", set("title", "   "), "app acme: a title of 1 to 120 characters"},
      {"blank description", set("description", ""), "app acme: a description of 1 to 4000 characters"},
      {"blank publisher", set("publisher", " \t"), "app acme: a publisher of 1 to 120 characters"},
      {"eleven connects", set("connects", [] { auto a = json::Value::NewArray(); for (int i = 0; i < 11; ++i) a.Push("x"); return a; }()),
       "app acme: connects: at most 10"},
      {"only connects and docs",
       [](json::Value& v) {
         // These five lists are what counts as content. The sample's connects stays and docs is
         // added, which shows that neither is enough.
         for (auto k : {"connectors", "sourcetypes", "dashboards", "searches", "detections"}) v.Remove(k);
         v.Set("docs", json::Value::NewArray()).Push("https://docs.example");
       },
       "app acme: it ships nothing"},
      {"501 detections, not parsed",
       [](json::Value& v) { auto& d = v.Set("detections", json::Value::NewArray()); for (int i = 0; i < 501; ++i) d.Push("not: [a rule"); },
       "app acme: at most 20 connectors, 50 sourcetypes, 50 dashboards, 100 saved searches and 500 detections"},
      {"bad rule", [](json::Value& v) { v.Find("detections")->Push("title: x\n"); }, "app acme: detection 2: "},
      {"rule over 64 KiB",
       [](json::Value& v) { v.Find("detections")->items()[0] = json::Value(std::string(65537, '#')); },
       "app acme: detection 1: "},
      {"same title twice", [](json::Value& v) { v.Find("detections")->Push(v.Find("detections")->items()[0]); },
       "app acme: detection aws-cloudtrail-example is there twice"},
      {"connects upper", set("connects", [] { auto a = json::Value::NewArray(); a.Push("AWS"); return a; }()),
       "app acme: connects \"AWS\": lower-case words"},
      {"requires not a version", set("requires", "soon"), "app acme: requires \"soon\": a version"},
      {"unknown sourcetype", set("sourcetypes", [] { auto a = json::Value::NewArray(); a.Push("acme:none"); return a; }()),
       "app acme: sourcetype \"acme:none\" is not in this engine's library"},
      {"sourcetype twice", [](json::Value& v) { v.Find("sourcetypes")->Push("okta:system"); },
       "app acme: sourcetype okta:system is there twice"},
      {"connector twice", [](json::Value& v) { v.Find("connectors")->Push(v.Find("connectors")->items()[0]); },
       "app acme: connector events is there twice"},
      {"connector check", [](json::Value& v) { v.Find("connectors")->items()[0].Find("request")->Set("url", "http://x"); },
       "app acme: connector events: request url: https://"},
      {"empty dashboard id", [](json::Value& v) { v.Find("dashboards")->items()[0].Set("id", ""); },
       "app acme: dashboard \"\": an id outside the built-ins'"},
      {"dashboard orvanel", [](json::Value& v) { v.Find("dashboards")->items()[0].Set("id", "orvanel"); },
       "app acme: dashboard \"orvanel\": an id outside the built-ins'"},
      {"dashboard orvanel-x", [](json::Value& v) { v.Find("dashboards")->items()[0].Set("id", "orvanel-x"); },
       "app acme: dashboard \"orvanel-x\": an id outside the built-ins'"},
      {"dashboard orvanelx", [](json::Value& v) { v.Find("dashboards")->items()[0].Set("id", "orvanelx"); }, ""},
      {"dashboard twice", [](json::Value& v) { v.Find("dashboards")->Push(v.Find("dashboards")->items()[0]); },
       "app acme: dashboard acme-overview is there twice"},
      {"search without id", [](json::Value& v) { v.Find("searches")->items()[0].Set("id", ""); },
       "app acme: a saved search without an id"},
      {"search twice", [](json::Value& v) { v.Find("searches")->Push(v.Find("searches")->items()[0]); },
       "app acme: saved search acme-failures is there twice"},
      {"webhook action",
       [](json::Value& v) {
         // There is no url in this action, so the type alone has to trigger the refusal.
         v.Find("searches")->items()[0].Set("alert", *json::Parse(R"({"condition":"always","severity":"low","actions":[{"type":"webhook"}]})"));
       },
       "app acme: saved search acme-failures: an app ships no webhook"},
      {"action with a url",
       [](json::Value& v) {
         // The counterpart of the case above: the type is not webhook, so the url alone has to
         // trigger it.
         v.Find("searches")->items()[0].Set("alert", *json::Parse(R"({"condition":"always","severity":"low","actions":[{"type":"email","url":"https://x"}]})"));
       },
       "app acme: saved search acme-failures: an app ships no webhook"},
      {"unknown top key", set("extra", 1), "app: json: unknown field \"extra\""},
      {"unknown connector key", [](json::Value& v) { v.Find("connectors")->items()[0].Find("records")->Set("rows", 1); },
       "app: json: unknown field \"rows\""},
      {"unknown dashboard key", [](json::Value& v) { v.Find("dashboards")->items()[0].Find("panels")->items()[0].Set("colour", 1); },
       "app: json: unknown field \"colour\""},
      {"unknown search key", [](json::Value& v) { v.Find("searches")->items()[0].Set("owner_x", 1); },
       "app: json: unknown field \"owner_x\""},
      {"unknown entry key",
       [](json::Value& v) {
         // A whole entry in place of the library name. Its unknown key is found while the entry is
         // read, not by the key pass over the other lists, so only the start of the message is
         // compared.
         auto entry = json::Parse(R"({"name":"acme:log","title":"Acme log","colour":1})");
         v.Find("sourcetypes")->items()[0] = *entry;
       },
       "app: "},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no edit carries over into the next one.
    json::Value v = sample();
    c.edit(v);
    std::string got = parsed(v);
    // An expected text ending in a colon and a space is matched as a prefix, because the rest is
    // worded by the rule parser or the entry reader. Other texts have to match in full.
    if (c.want.empty() || c.want.ends_with(": ")) {
      EXPECT_TRUE(c.want.empty() ? got.empty() : got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// The app asks for 1.9.0 throughout. 1.10.0 passes because the parts are compared as numbers; as
// text it would sort before 1.9.0. Of the suffixes only -dev is dropped, so 1.9.0-rc1 counts as
// older, and so does text that is no version, such as nightly.
TEST(Parse, Requires) {
  const struct {
    std::string engine, want;
  } cases[] = {
      {"1.9.0", ""},
      {"1.9.0-dev", ""},
      {"", ""},
      {"1.10.0", ""},
      {"1.8.7", "app acme: it needs engine 1.9.0 or later; this one is 1.8.7"},
      {"1.9.0-rc1", "app acme: it needs engine 1.9.0 or later; this one is 1.9.0-rc1"},
      {"nightly", "app acme: it needs engine 1.9.0 or later; this one is nightly"},
  };
  for (const auto& c : cases) {
    json::Value v = sample();
    v.Set("requires", "1.9.0");
    EXPECT_EQ(parsed(v, c.engine), c.want) << c.engine;
  }
}

TEST(Parse, SizeIsCountedBeforeDecoding) {
  std::string doc = json::Encode(sample());
  // Pad with white space to exactly the limit: decoded and accepted.
  std::string exact = doc + std::string(kMaxAppBytes - doc.size(), ' ');
  // JSON allows trailing white space, so only the length changes, and a document of exactly
  // 1048576 bytes is not over the limit. The second Parse runs only if the expectation fails.
  EXPECT_TRUE(Parse(exact, "")) << Parse(exact, "").error().message();
  // One byte more fails on size, even though it is not JSON at all.
  std::string over(kMaxAppBytes + 1, '{');
  // Decoding first would have given a JSON error instead. The 1024 is 1048576 / 1024.
  EXPECT_EQ(Parse(over, "").error().message(), "an app is at most 1024 KiB");
}

TEST(Marshal, WholeEntriesAndTheAppUnchanged) {
  auto app = Parse(json::Encode(sample()), "");
  ASSERT_TRUE(app);
  std::string doc = app->Marshal();
  EXPECT_FALSE(doc.ends_with("\n"));
  // The line break followed by two spaces shows the indentation at the top level.
  EXPECT_NE(doc.find("\n  \"name\": \"acme\""), std::string::npos);
  auto back = json::Parse(doc);
  ASSERT_TRUE(back);
  // An object and not a string: the name in the sample has become the full entry.
  EXPECT_TRUE(back->Find("sourcetypes")->items()[0].is_object());
  // Marshal cleared Ref on its own copy, so the app still has it.
  EXPECT_EQ(app->Sourcetypes[0].Ref, "okta:system");
  // What the manager stores reads back as the same app.
  auto again = Parse(doc, "");
  ASSERT_TRUE(again) << again.error().message();
  // The second reading starts from whole entries and so goes through CheckEntry, not the library
  // lookup. Equal text shows that what Check rewrites is stable after one round.
  EXPECT_EQ(again->Marshal(), doc);
}

TEST(Hosts, EachOnceAndNoAddresses) {
  auto v = sample();
  // A reference into the document, so the edits below change v itself.
  auto& conns = *v.Find("connectors");
  // Replaces the sample's numeric pattern, which leaves AddressHosts with nothing to return.
  conns.items()[0].Set("hosts", *json::Parse(R"(["api.acme.example", "*.acme.example"])"));
  json::Value second = conns.items()[0];
  // Check refuses two connectors of one name, so the copy needs its own.
  second.Set("name", "more");
  second.Set("hosts", *json::Parse(R"(["eu.acme.example", "api.acme.example"])"));
  conns.Push(second);
  auto app = Parse(json::Encode(v), "");
  ASSERT_TRUE(app) << app.error().message();
  // api.acme.example appears in both connectors and keeps its first place; the new host of the
  // second connector comes last.
  EXPECT_EQ(app->Hosts(), (std::vector<std::string>{"api.acme.example", "*.acme.example", "eu.acme.example"}));
  EXPECT_TRUE(app->AddressHosts().empty());
}

// The suffix has to be exactly "dev" after the first dash, so -rc1 and -dev-2 both stay.
TEST(TrimDev, Forms) {
  EXPECT_EQ(trimDev("1.9.0-dev"), "1.9.0");
  EXPECT_EQ(trimDev("1.9.0-rc1"), "1.9.0-rc1");
  EXPECT_EQ(trimDev("1.9.0-dev-2"), "1.9.0-dev-2");
  EXPECT_EQ(trimDev("1.9.0"), "1.9.0");
}

}  // namespace
}  // namespace orvanel::apps
