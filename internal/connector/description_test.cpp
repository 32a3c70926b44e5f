/*
 * Exercises the description code end to end: JSON text is parsed to a Spec, Check writes defaults
 * into it and names the first broken rule, and CleanSettings turns typed values into cleaned ones.
 * One sample description is the common ground; tests edit either its text before parsing or the
 * parsed Spec before checking, so a row differs from a valid description by its own edit. Results
 * are flattened to strings, with errors compared word for word, so rewording a sentence in the
 * checks means changing the expected text here. The remaining tests take single settings,
 * durations and the string walk on their own.
 */
#include "internal/connector/description.h"

#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace orvanel::connector {
namespace {

using namespace std::chrono_literals;

// Leaves out the method, max_pages, time_format, window, interval and requests_per_minute, so that
// what the tests find there after Check must be a default. Some tests edit this text by searching
// for a quoted key and changing its first occurrence, so key order and spacing matter: the first
// "title" has to stay the description's own, ahead of those in the settings.
constexpr std::string_view kOkta = R"({
  "name": "okta-logs",
  "title": "Okta system log",
  "hosts": ["*.okta.com", "*.oktapreview.com"],
  "settings": [
    {"name": "domain", "title": "Okta domain", "type": "host", "required": true, "example": "acme.okta.com"},
    {"name": "token", "title": "API token", "type": "secret", "required": true},
    {"name": "limit", "title": "Page size", "type": "integer", "default": "200"}
  ],
  "auth": {"type": "header", "name": "Authorization", "value": "SSWS {{token}}"},
  "request": {"url": "https://{{domain}}/api/v1/logs",
              "query": {"since": "{{window.start}}", "until": "{{window.end}}", "limit": "{{limit}}"},
              "headers": {"Accept": "application/json"}},
  "pagination": {"type": "link"},
  "records": {"time": "published", "id": "uuid"},
  "event": {"sourcetype": "okta:system", "host": "{{domain}}"}
})";

// Returns a fresh Spec per call, so edits in one test or row can't reach another. A parse failure
// is recorded by EXPECT, since ASSERT can't be used in a function that returns a value, and the
// blank Spec keeps the failed result from being dereferenced.
Spec okta() {
  auto s = ParseSpec(kOkta);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : Spec{};
}

// Flattens Check to one string, empty for success. The Spec is taken by value, so the defaults
// land in a copy: a caller that wants to look at them must run Check on its own object as well.
std::string checked(Spec s) {
  auto r = s.Check();
  return r ? "" : r.error().message();
}

TEST(SpecCheck, DefaultsAreWrittenIn) {
  Spec s = okta();
  // This run works on a copy and is there to show the sentence if the check fails; the next line
  // is the one that fills in s.
  ASSERT_EQ(checked(s), "");
  ASSERT_TRUE(s.Check());
  EXPECT_EQ(s.Request.Method, "GET");
  EXPECT_EQ(s.Pagination.Type, "link");
  EXPECT_EQ(s.Pagination.MaxPages, 1000);
  EXPECT_EQ(s.Records.TimeFormat, "rfc3339");
  EXPECT_EQ(s.Window.Start.d, 1h);
  EXPECT_EQ(s.Window.Overlap.d, 1min);
  // A delay of zero is its default, so Check leaves it zero and kOmitEmpty then drops it from the
  // text written further down.
  EXPECT_EQ(s.Window.Delay.d, 0ns);
  EXPECT_EQ(s.Window.Max.d, 24h);
  EXPECT_EQ(s.Interval.d, 1min);
  EXPECT_EQ(s.RequestsPerMinute, 60);
  Spec c = okta();
  // An empty In and a MaxPages of 0 both count as not set. In becomes "query" here, which is
  // needed for a GET request, as a cursor in the body is accepted only with POST.
  c.Pagination = {"cursor", "", "next_token", "token", "", 0};
  ASSERT_EQ(checked(c), "");
  ASSERT_TRUE(c.Check());
  EXPECT_EQ(c.Pagination.In, "query");
  // Written back in field order with the defaults, and read again the same.
  std::string text = json::Marshal(s).value();
  // The title is followed directly by the hosts, because the empty description and docs between
  // them are omitted rather than written as empty values.
  EXPECT_TRUE(text.starts_with("{\"name\":\"okta-logs\",\"title\":\"Okta system log\",\"hosts\":")) << text;
  // The window's 24h maximum comes out as "1d" but its 1h start stays "1h", as the day unit is
  // used for whole days only. No "delay" key appears between overlap and max, since zero is
  // omitted.
  EXPECT_NE(text.find("\"window\":{\"start\":\"1h\",\"overlap\":\"1m\",\"max\":\"1d\"},\"interval\":\"1m\","
                      "\"requests_per_minute\":60"),
            std::string::npos)
      << text;
  // Compares text with text, so it covers the fields without Spec needing an equality operator. It
  // would fail if a default were written in a form that the reader refuses or reads differently.
  EXPECT_EQ(json::Marshal(ParseSpec(text).value()).value(), text);
  // A failed check keeps the defaults of the rules it passed.
  Spec f = okta();
  // The time format is checked after the pagination and before the interval. So the failed Check
  // has already set MaxPages to 1000, while Interval is still the zero it was parsed with; a
  // failed Spec is therefore partly filled in.
  f.Records.TimeFormat = "iso";
  EXPECT_FALSE(f.Check());
  EXPECT_EQ(f.Pagination.MaxPages, 1000);
  EXPECT_EQ(f.Interval.d, 0ns);
}

TEST(SpecCheck, RulesInOrder) {
  // Builds an optional setting with a valid title and no default, so that a row using it is
  // refused for its name or its use and not for some other rule.
  auto setting = [](std::string name, std::string type) {
    return Setting{std::move(name), "A title", std::move(type), false, "", "", "", {}};
  };
  struct Case {
    std::string name;
    // Changes a parsed Spec that has not been checked yet, so zero and empty fields still mean
    // "not set" at this point.
    std::function<void(Spec&)> edit;
    std::string want;
  };
  // The prefix holds the bare name. A name that is itself refused is quoted instead, so the rows
  // with a bad connector name spell out their whole sentence.
  const std::string p = "connector okta-logs: ";
  // Limits are tried on both sides where it matters: a name of 63 passes and 64 fails, an interval
  // of 30s passes and 29s fails. Zero is taken as not set, but a negative number is not: max_pages
  // of -1 is refused, not replaced by 1000. Rows that swap the auth leave the token setting
  // unused, which the check accepts.
  Case cases[] = {
      {"as written", [](Spec&) {}, ""},
      {"a name of 63", [](Spec& s) { s.Name = std::string(63, 'a'); }, ""},
      {"a name of 64", [](Spec& s) { s.Name = std::string(64, 'a'); },
       "connector \"" + std::string(64, 'a') + "\": a name is 1 to 63 of a-z, 0-9, _ and -"},
      {"upper case", [](Spec& s) { s.Name = "Okta"; }, "connector \"Okta\": a name is 1 to 63 of a-z, 0-9, _ and -"},
      {"leading _", [](Spec& s) { s.Name = "_okta"; }, "connector \"_okta\": a name is 1 to 63 of a-z, 0-9, _ and -"},
      {"blank title", [](Spec& s) { s.Title = " \t"; }, p + "a title of 1 to 120 characters"},
      {"title of 120", [](Spec& s) { s.Title = std::string(120, 't'); }, ""},
      {"title of 121", [](Spec& s) { s.Title = std::string(121, 't'); }, p + "a title of 1 to 120 characters"},
      {"long description", [](Spec& s) { s.Description = std::string(4001, 'd'); },
       p + "the description is at most 4000 characters"},
      {"no hosts", [](Spec& s) { s.Hosts.clear(); }, p + "hosts: 1 to 16"},
      {"16 hosts", [](Spec& s) { s.Hosts.assign(16, "api.example.com"); }, ""},
      {"17 hosts", [](Spec& s) { s.Hosts.assign(17, "api.example.com"); }, p + "hosts: 1 to 16"},
      {"33 settings",
       [&](Spec& s) {
         // The sample already has 3 settings, so 30 more make 33, one past the limit of 32. The
         // names s0 to s29 are distinct and valid, which leaves the count as the only rule broken.
         for (int i = 0; i < 30; i++) s.Settings.push_back(setting("s" + std::to_string(i), "string"));
       },
       p + "at most 32 settings"},
      {"a star in the middle", [](Spec& s) { s.Hosts = {"api.*.example.com"}; }, ""},
      {"a star and one label", [](Spec& s) { s.Hosts = {"*.com"}; }, ""},
      {"three stars", [](Spec& s) { s.Hosts = {"*.*.*.com"}; }, p + "host \"*.*.*.com\": a host name, or *. and a domain"},
      {"a star alone", [](Spec& s) { s.Hosts = {"*"}; }, p + "host \"*\": a host name, or *. and a domain"},
      {"one label", [](Spec& s) { s.Hosts = {"localhost"}; }, p + "host \"localhost\": a host name, or *. and a domain"},
      {"a bad setting", [&](Spec& s) { s.Settings.push_back(setting("Bad", "string")); },
       p + "setting \"Bad\": a name is a-z, 0-9 and _, starting with a letter"},
      {"a setting named cursor", [&](Spec& s) { s.Settings.push_back(setting("cursor", "string")); },
       p + "setting cursor: the name is taken"},
      {"a setting named window", [&](Spec& s) { s.Settings.push_back(setting("window", "string")); },
       p + "setting window: the name is taken"},
      {"a setting named now", [&](Spec& s) { s.Settings.push_back(setting("now", "string")); },
       p + "setting now: the name is taken"},
      {"two of one name", [&](Spec& s) { s.Settings.push_back(setting("limit", "string")); },
       p + "setting limit: the name is taken"},
      {"no auth type", [](Spec& s) { s.Auth = {}; },
       p + "auth type \"\" is not one of none, header, query, basic, oauth2_client, google_service_account, "
           "aws_sigv4, duo"},
      {"a bad header name", [](Spec& s) { s.Auth.Name = "X Api"; }, p + "auth header: a name and a value"},
      {"a query without value", [](Spec& s) { s.Auth = {.Type = "query", .Name = "key"}; },
       p + "auth query: a name and a value"},
      {"basic", [](Spec& s) { s.Auth = {.Type = "basic", .Password = "{{token}}"}; }, p + "auth basic: a username"},
      {"oauth2", [](Spec& s) { s.Auth = {.Type = "oauth2_client", .TokenURL = "https://x.okta.com/t"}; },
       p + "auth oauth2_client: token_url, client_id and client_secret"},
      {"google", [](Spec& s) { s.Auth = {.Type = "google_service_account", .Key = "{{token}}"}; },
       p + "auth google_service_account: key and scopes"},
      {"sigv4", [](Spec& s) { s.Auth = {.Type = "aws_sigv4", .Region = "eu-west-1"}; },
       p + "auth aws_sigv4: region, service, access_key and secret_key"},
      {"duo", [](Spec& s) { s.Auth = {.Type = "duo", .SecretKey = "{{token}}"}; },
       p + "auth duo: integration_key and secret_key"},
      {"window in auth", [](Spec& s) { s.Auth.Value = "{{window.start}}"; },
       p + "auth: \"{{window.start}}\" names window.start, which is not a setting"},
      {"a secret in a header", [](Spec& s) { s.Request.Headers["X-Token"] = "{{token}}"; },
       p + "the secret setting token may be used only in auth"},
      {"a json setting as the key",
       [&](Spec& s) {
         // A json setting is a secret kind like "secret", so this row and the one after it form a
         // pair: the same placeholder is accepted in auth and refused in the request body.
         s.Settings.push_back(setting("key", "json"));
         s.Auth = {.Type = "google_service_account", .Scopes = {"https://www.googleapis.com/auth/x"}, .Key = "{{key}}"};
       },
       ""},
      {"a json setting in the body",
       [&](Spec& s) {
         // The placeholder sits in an array inside the object, so the secret rule has to look at
         // nested strings too. POST is set because a body under the default GET would break a rule
         // of its own.
         s.Settings.push_back(setting("key", "json"));
         s.Request.Method = "POST";
         s.Request.Body = json::Parse(R"({"a": ["{{key}}"]})").value();
       },
       p + "the secret setting key may be used only in auth"},
      {"method", [](Spec& s) { s.Request.Method = "get"; }, p + "request method: GET or POST"},
      {"a GET with a body", [](Spec& s) { s.Request.Body = json::Parse(R"({"c": "{{cursor}}"})").value(); },
       p + "a GET request has no body"},
      {"a POST with the cursor in its body",
       [](Spec& s) {
         // The cursor is a known name in the body even though the pagination here is still "link".
         // The number, boolean and null show that values other than strings are accepted and have
         // no template to check.
         s.Request.Method = "POST";
         s.Request.Body = json::Parse(R"({"c": "{{cursor}}", "n": 5, "x": [true, null]})").value();
       },
       ""},
      {"http", [](Spec& s) { s.Request.URL = "http://{{domain}}/x"; }, p + "request url: https://"},
      {"HTTPS", [](Spec& s) { s.Request.URL = "HTTPS://{{domain}}/x"; }, p + "request url: https://"},
      {"now in the url", [](Spec& s) { s.Request.URL = "https://{{domain}}/{{now}}"; },
       p + "request url: \"https://{{domain}}/{{now}}\" names now, which is not a setting"},
      {"a bad filter", [](Spec& s) { s.Request.URL = "https://{{domain}}/{{window.start|iso}}"; },
       p + "request url: \"https://{{domain}}/{{window.start|iso}}\": the filter iso is not one of rfc3339, unix, "
           "unix_ms, date, datetime"},
      {"a stray brace", [](Spec& s) { s.Request.Query["q"] = "{{limit}}}}"; },
       p + "request query q: \"{{limit}}}}\": a placeholder that does not read"},
      {"an empty parameter name", [](Spec& s) { s.Request.Query[""] = "x"; }, p + "request query: a parameter name"},
      {"a header Authorization", [](Spec& s) { s.Request.Headers["authorization"] = "x"; },
       p + "request header \"authorization\": a header the connector may set"},
      {"a header Host", [](Spec& s) { s.Request.Headers["Host"] = "x"; },
       p + "request header \"Host\": a header the connector may set"},
      {"a header COOKIE", [](Spec& s) { s.Request.Headers["COOKIE"] = "x"; },
       p + "request header \"COOKIE\": a header the connector may set"},
      {"a header value", [](Spec& s) { s.Request.Headers["X-A"] = "{{who}}"; },
       p + "request header X-A: \"{{who}}\" names who, which is not a setting"},
      {"a body array",
       [](Spec& s) {
         // An array is valid JSON and parses, so it is the check and not the reader that insists
         // on an object at the top of the body.
         s.Request.Method = "POST";
         s.Request.Body = json::Parse("[1]").value();
       },
       p + "request body: a JSON object"},
      {"a body too deep",
       [](Spec& s) {
         // 70 nested arrays are past kMaxBodyDepth, which is 64, yet shallow enough for the JSON
         // reader. The depth rule of the check is thus what answers here.
         s.Request.Method = "POST";
         s.Request.Body = json::Parse("{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}").value();
       },
       p + "request body: too deep"},
      {"a body string", [](Spec& s) {
         // The unknown name lies two levels down, in an array inside an object, and the sentence
         // quotes the string itself rather than its place in the body.
         s.Request.Method = "POST";
         s.Request.Body = json::Parse(R"({"a": {"b": ["{{who}}"]}})").value();
       },
       p + "request body: \"{{who}}\" names who, which is not a setting"},
      {"pagination header", [](Spec& s) { s.Pagination = {.Type = "header", .Header = "Link Next"}; },
       p + "pagination header: the name of the header holding the next page's URL"},
      {"pagination cursor", [](Spec& s) { s.Pagination = {.Type = "cursor", .Next = "a..b", .Param = "c"}; },
       p + "pagination cursor: next (a path) and param"},
      {"pagination in", [](Spec& s) { s.Pagination = {.Type = "cursor", .Next = "n", .Param = "c", .In = "header"}; },
       p + "pagination in: query or body"},
      {"cursor in a GET body", [](Spec& s) { s.Pagination = {.Type = "cursor", .Next = "n", .Param = "c", .In = "body"}; },
       p + "pagination cursor in the body needs a POST request"},
      {"pagination type", [](Spec& s) { s.Pagination.Type = "offset"; },
       p + "pagination type: none, link, header or cursor"},
      {"max_pages 100001", [](Spec& s) { s.Pagination.MaxPages = 100001; }, p + "pagination max_pages: 1 to 100000"},
      {"max_pages -1", [](Spec& s) { s.Pagination.MaxPages = -1; }, p + "pagination max_pages: 1 to 100000"},
      {"no time", [](Spec& s) { s.Records.Time = ""; }, p + "records time: a path"},
      {"a bad id", [](Spec& s) { s.Records.ID = "a b"; }, p + "records id: a path"},
      {"a bad raw", [](Spec& s) { s.Records.Raw = "x."; }, p + "records: \"x.\" is not a path"},
      {"follow_path alone", [](Spec& s) { s.Records.FollowPath = "items"; }, p + "records follow_path: only with follow"},
      {"time format", [](Spec& s) { s.Records.TimeFormat = "iso"; }, p + "records time_format: rfc3339, unix or unix_ms"},
      {"start 30d", [](Spec& s) { s.Window.Start.d = 30 * 24h; }, ""},
      {"start 30d and a second", [](Spec& s) { s.Window.Start.d = 30 * 24h + 1s; }, p + "window start: at most 30 days"},
      {"delay 25h", [](Spec& s) { s.Window.Delay.d = 25h; }, p + "window overlap and delay: at most a day"},
      {"max 31d", [](Spec& s) { s.Window.Max.d = 31 * 24h; }, p + "window max: a minute to 30 days"},
      {"max 30d", [](Spec& s) { s.Window.Max.d = 30 * 24h; }, ""},
      {"max 59s", [](Spec& s) { s.Window.Max.d = 59s; }, p + "window max: a minute to 30 days"},
      {"interval 29s", [](Spec& s) { s.Interval.d = 29s; }, p + "interval: 30 s to a day"},
      {"interval 30s", [](Spec& s) { s.Interval.d = 30s; }, ""},
      {"601 a minute", [](Spec& s) { s.RequestsPerMinute = 601; }, p + "requests_per_minute: 1 to 600"},
      {"no sourcetype", [](Spec& s) { s.Event.Sourcetype = ""; }, p + "event sourcetype"},
      {"window in the source", [](Spec& s) { s.Event.Source = "{{window.start}}"; },
       p + "event: \"{{window.start}}\" names window.start, which is not a setting"},
  };
  for (const auto& c : cases) {
    // Starts each row from a new Spec, because both the edit and the expected sentence assume that
    // the rest of the description is valid.
    Spec s = okta();
    c.edit(s);
    EXPECT_EQ(checked(s), c.want) << c.name;
  }
}

TEST(SpecRead, UnknownKeysAndDurations) {
  // The first occurrence of from is replaced by to. Each to ends with from or begins with it, so
  // the original key survives and the insertion is the only change.
  struct Case {
    std::string from, to, want;
  };
  // An unknown key at the top level is reported bare, and a nested one is preceded by the field
  // that holds it, such as "pagination: ". Within the settings array the prefix is just "settings:
  // ", without saying which element.
  Case cases[] = {
      {"\"title\"", "\"titel\": 1, \"title\"", "json: unknown field \"titel\""},
      {"\"type\": \"link\"", "\"type\": \"link\", \"next_url\": \"x\"", "pagination: json: unknown field \"next_url\""},
      {"\"example\"", "\"hint\": \"x\", \"example\"", "settings: json: unknown field \"hint\""},
      {"\"event\"", "\"window\": {\"start\": 3600}, \"event\"",
       "a duration is a string such as \"90s\", \"15m\", \"1h\" or \"7d\""},
      {"\"event\"", "\"interval\": \"-1m\", \"event\"", "\"-1m\" is not a duration"},
  };
  for (const auto& c : cases) {
    std::string text(kOkta);
    // If from no longer occurs in the sample, find gives npos and replace throws
    // std::out_of_range, so a stale row fails loudly instead of testing the unchanged text.
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = ParseSpec(text);
    // Gives "read" when parsing succeeds. No row expects that word, so an accepted bad text shows
    // up as a mismatch.
    EXPECT_EQ(r ? "read" : r.error().message(), c.want) << c.to;
  }
  // 10,000 nested arrays in the body: the JSON reader's own bound refuses
  // them (65 to its bound meet the body's "too deep", a table row above).
  std::string deep(kOkta);
  // The 5 is the length of "url" with its quotes. The key is put back at the end of the insertion,
  // so that the request keeps its url after the new method and body.
  deep.replace(deep.find("\"url\""), 5,
               "\"method\": \"POST\", \"body\": {\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}, \"url\"");
  auto d = ParseSpec(deep);
  // The "read: " prefix tells the two stages apart: with it the parser refused the text, without
  // it the text was parsed and Check had to answer.
  std::string got = d ? checked(*d) : "read: " + d.error().message();
  EXPECT_EQ(got, "read: invalid character '[' exceeded max depth");
  std::string text(kOkta);
  // The 7 is the length of "event" with its quotes. The two durations differ in outcome: "0s"
  // cannot be told from an absent overlap and gets the default, while "7d" is kept.
  text.replace(text.find("\"event\""), 7, "\"window\": {\"overlap\": \"0s\", \"start\": \"7d\"}, \"event\"");
  Spec s = ParseSpec(text).value();
  ASSERT_TRUE(s.Check());
  EXPECT_EQ(s.Window.Overlap.d, 1min);  // zero seconds is not set
  EXPECT_EQ(s.Window.Start.d, 7 * 24h);
}

TEST(SettingCheck, Sentences) {
  struct Case {
    // Filled by position, in the order name, title, type, required, default, example, help,
    // choices. Reordering the members of Setting would silently shift the strings in these rows.
    Setting s;
    std::string want;
  };
  // A default goes through the same cleaning as a typed value, and its sentence follows "the
  // default: ". So "EU" is refused where the choices are us and eu, as case counts. A secret or
  // json setting is refused any default, even the well-formed "{}".
  Case cases[] = {
      {{"region", "Region", "choice", false, "eu", "", "", {"us", "eu"}}, ""},
      {{"region", "Region", "choice", false, "EU", "", "", {"us", "eu"}}, "setting region: the default: one of us, eu"},
      {{"region", "Region", "choice", false, "", "", "", {}}, "setting region: a choice needs choices"},
      {{"key", "Key", "json", false, "{}", "", "", {}}, "setting key: a secret has no default"},
      {{"token", "Token", "secret", false, "x", "", "", {}}, "setting token: a secret has no default"},
      {{"n", "N", "number", false, "", "", "", {}},
       "setting n: type \"number\" is not one of string, host, secret, integer, choice, duration, json"},
      {{"n", "", "integer", false, "", "", "", {}}, "setting n: a title of 1 to 120 characters"},
      {{"n", "N", "integer", false, "", "", std::string(1001, 'h'), {}}, "setting n: help is at most 1000 characters"},
      {{"9n", "N", "integer", false, "", "", "", {}}, "setting \"9n\": a name is a-z, 0-9 and _, starting with a letter"},
      {{std::string(64, 'n'), "N", "integer", false, "", "", "", {}},
       "setting \"" + std::string(64, 'n') + "\": a name is a-z, 0-9 and _, starting with a letter"},
      {{"site", "Site", "host", false, "other.example.net", "", "", {}}, ""},  // the hosts are not matched here
      {{"every", "Every", "duration", false, "1.5x", "", "", {}},
       "setting every: the default: \"1.5x\" is not a duration"},
  };
  for (const auto& c : cases) {
    // check works without the connector's host patterns, which belong to the Spec, so a host
    // default is tested for its form alone.
    auto r = c.s.check();
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.s.Name;
  }
}

TEST(SettingClean, ValueRules) {
  const std::vector<std::string> hosts = {"*.okta.com", "10.0.*.*"};
  struct Case {
    std::string type, value, want;  // the cleaned value, or "error: " and the sentence
    // Defaults to none, so only the rows of type choice need to give it.
    std::vector<std::string> choices = {};
  };
  Case cases[] = {
      {"string", "  one line\n", "one line"},
      {"string", "two\nlines", "error: one line of at most 1024 characters"},
      {"string", std::string(1025, 's'), "error: one line of at most 1024 characters"},
      {"string", std::string(65537, 's'), "error: too long"},
      {"secret", std::string(8192, 's'), std::string(8192, 's')},
      {"secret", std::string(8193, 's'), "error: one line of at most 8192 characters"},
      {"integer", " -42 ", "-42"},
      {"integer", "+7", "+7"},
      {"integer", "9223372036854775807", "9223372036854775807"},
      {"integer", "9223372036854775808", "error: a whole number"},
      {"integer", "1.5", "error: a whole number"},
      {"integer", "+-1", "error: a whole number"},
      {"integer", "", "error: a whole number"},
      {"choice", "eu", "eu", {"us", "eu"}},
      {"choice", "EU", "error: one of us, eu", {"us", "eu"}},
      {"duration", " 90m ", "90m"},
      {"duration", "7d", "7d"},
      {"duration", "soon", "error: \"soon\" is not a duration"},
      {"json", "{\"type\": \"service_account\"}", "{\"type\": \"service_account\"}"},
      {"json", "[1]", "error: a JSON object (the key file as downloaded)"},
      {"json", "{", "error: a JSON object (the key file as downloaded)"},
      {"host", "https://Acme.Okta.com/", "acme.okta.com"},
      {"host", "http://acme.okta.com//", "acme.okta.com"},
      {"host", "acme.okta.com:8443", "acme.okta.com:8443"},
      {"host", "HTTPS://acme.okta.com", "error: a host name, with a port if any"},
      {"host", "acme.okta.com:0", "error: a host name, with a port if any"},
      {"host", "acme.okta.com:65536", "error: a host name, with a port if any"},
      {"host", "acme.okta.com:", "error: a host name, with a port if any"},
      {"host", "*.okta.com", "error: a host name such as api.example.com"},
      {"host", "acme_corp.okta.com", "error: a host name such as api.example.com"},
      {"host", "acme.example.com", "error: acme.example.com is not one of the connector's hosts (*.okta.com, 10.0.*.*)"},
      {"host", "10.0.3.4:443", "10.0.3.4:443"},
      {"host", "[10.0.3.4]:443", "[10.0.3.4]:443"},
  };
  for (const auto& c : cases) {
    Setting s{"x", "X", c.type, false, "", "", "", c.choices};
    // The sentences from Clean carry no setting name; the caller puts one in front, as
    // CleanSettings does with the title. The patterns are passed for each type but matter only to
    // the host rows.
    auto r = s.Clean(c.value, &hosts);
    // The value is cut to 40 characters in the label, as some rows hold thousands.
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << c.type << " " << c.value.substr(0, 40);
  }
}

TEST(CleanSettings, NamesDefaultsAndRequired) {
  Spec s = okta();
  ASSERT_TRUE(s.Check());
  // Captures s by reference, so the default cleared near the end of this test takes effect in the
  // last call. The result is a map, so the output is in name order, domain, limit, token, and not
  // in the order in which the settings are declared.
  auto clean = [&](std::map<std::string, std::string> in) {
    auto r = s.CleanSettings(in);
    if (!r) return r.error().message();
    std::string out;
    for (const auto& [k, v] : *r) out += k + "=" + v + ";";
    return out;
  };
  EXPECT_EQ(clean({{"domain", "Acme.Okta.com"}, {"token", " t0k "}}), "domain=acme.okta.com;limit=200;token=t0k;");
  // A value of blanks counts as not typed, so the default 200 is used instead of the integer rule
  // refusing an empty string.
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}, {"token", "t"}, {"limit", "  "}}), "domain=acme.okta.com;limit=200;token=t;");
  // A misspelt name is refused rather than ignored; otherwise the operator would get the default
  // limit without being told.
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}, {"token", "t"}, {"limt", "5"}}), "limt is not a setting of okta-logs");
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}}), "API token (token) is required");
  // The newline is trimmed away before the required rule is applied, so a blank value is reported
  // as missing, just like an absent one.
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}, {"token", "\n"}}), "API token (token) is required");
  EXPECT_EQ(clean({{"domain", "example.org"}, {"token", "t"}}),
            "Okta domain: example.org is not one of the connector's hosts (*.okta.com, *.oktapreview.com)");
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}, {"token", "t"}, {"limit", "x"}}), "Page size: a whole number");
  // An optional setting without a default and no value is left out.
  s.Settings[2].Default.clear();
  // The key is absent from the result, not present with an empty value, so whoever reads the map
  // has to allow for a missing name.
  EXPECT_EQ(clean({{"domain", "acme.okta.com"}, {"token", "t"}}), "domain=acme.okta.com;token=t;");
}

TEST(Durations, ReadAndWritten) {
  struct Case {
    std::string text, want;  // the nanoseconds' text form, or the sentence
  };
  // Days are accepted only as a whole number standing alone: "1.5d" is refused although "2.5s" is
  // read. Nanoseconds in 64 bits hold a little under 106752 days, so 106751d (2562024 hours) is
  // the largest count that fits and 106752d is refused instead of wrapping. A minus sign passes
  // only on zero, as in "-0d".
  Case cases[] = {
      {"7d", "168h0m0s"},   {"0d", "0s"},      {"-0d", "0s"},  {"1h30m", "1h30m0s"}, {"2.5s", "2.5s"},
      {"0", "0s"},          {"-1d", "\"-1d\" is not a duration"}, {"1.5d", "\"1.5d\" is not a duration"},
      {"d", "\"d\" is not a duration"}, {"", "\"\" is not a duration"}, {"-5m", "\"-5m\" is not a duration"},
      {"106751d", "2562024h0m0s"},  {"106752d", "\"106752d\" is not a duration"},
      {"5 m", "\"5 m\" is not a duration"},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    // Uses the formatter from base, which has no day unit, so 7d shows as 168h0m0s and the parsed
    // length is checked independently of the connector's own formatter.
    EXPECT_EQ(r ? base::FormatDuration(r->d) : r.error().message(), c.want) << c.text;
  }
  struct Out {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Days are used only when nothing is left over: 48h gives 2d, but 36h and 25h stay in hours.
  // Trailing zero units are dropped, so 90min gives 1h30m, while a zero between two units is kept,
  // as in 24h0m1s.
  Out outs[] = {{48h, "2d"},   {1h, "1h"},      {25h, "25h"},  {0ns, "0s"},        {90min, "1h30m"},
                {15min, "15m"}, {90s, "1m30s"}, {36h, "36h"}, {500ms, "500ms"}, {24h + 1s, "24h0m1s"}};
  for (const auto& o : outs) EXPECT_EQ(FormatDuration({o.d}), o.want) << o.want;
}

TEST(WalkStrings, EveryStringInOrder) {
  std::vector<std::string> seen;
  // The parsed value is a temporary that lives until the end of this statement, so the callback
  // copies the strings; keeping references to them would leave them dangling for the comparison
  // below.
  walkStrings(json::Parse(R"({"k": "a", "n": [1, "b", {"x": "c", "y": null}, ["d"]], "t": true})").value(),
              [&](const std::string& s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d"}));
  Spec s = okta();
  // The empty source still takes its place between the sourcetype and the host. Query values
  // follow the map's key order, limit, since, until, not the order in the JSON. The auth value
  // with {{token}} is absent, and the null body adds nothing.
  EXPECT_EQ(s.nonAuthTemplates(),
            (std::vector<std::string>{"https://{{domain}}/api/v1/logs", "okta:system", "", "{{domain}}", "{{limit}}",
                                      "{{window.start}}", "{{window.end}}", "application/json"}));
}

}  // namespace
}  // namespace orvanel::connector
