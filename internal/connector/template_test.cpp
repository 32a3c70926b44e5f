#include "internal/connector/template.h"

#include <gtest/gtest.h>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "internal/connector/host.h"

namespace orvanel::connector {
namespace {

vars sample() {
  vars v;
  v.settings = {{"org", "acme"}, {"path", "a/b c"}, {"host", "acme.okta.com:8443"}, {"empty", ""}};
  v.start = absl::FromUnixSeconds(86400);
  v.end = absl::FromUnixMillis(90061234);
  return v;
}

TEST(CheckTemplate, GrammarAndFilters) {
  struct Case {
    std::string text, want;
  };
  Case cases[] = {
      {"{{org}}", ""},
      {"{{ org \t| unix }}", ""},
      {"a {{window.start|datetime}} b {{cursor}}", ""},
      {"{{window.start|iso}}", "\"{{window.start|iso}}\": the filter iso is not one of rfc3339, unix, unix_ms, date, datetime"},
      {"{{Org}}", "\"{{Org}}\": a placeholder that does not read"},
      {"{{org|}}", "\"{{org|}}\": a placeholder that does not read"},
      {"{{two words}}", "\"{{two words}}\": a placeholder that does not read"},
      {"a }} b", "\"a }} b\": a placeholder that does not read"},
      {"{{", "\"{{\": a placeholder that does not read"},
      {"{{org}}}", ""},  // one brace alone is text
      {"{{{org}}", ""},
      {"{{org}}{{org}}", ""},
      {"{ {org} }", ""},
  };
  for (const auto& c : cases) {
    auto r = checkTemplate(c.text);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.text;
  }
  auto ps = placeholders(" {{ window.end | unix_ms }}x{{org}}");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].begin, 1u);
  EXPECT_EQ(ps[0].name, "window.end");
  EXPECT_EQ(ps[0].filter, "unix_ms");
  EXPECT_EQ(ps[1].name, "org");
}

// The window's dates are worked out by hand from the day count: they
// agree with the time library's across leap days, century years and the
// ends of the range, and a time before 1970 takes the library's path.
TEST(Render, DatesAgreeWithTheTimeLibrary) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  std::vector<base::Time> times = {absl::FromUnixSeconds(0), absl::FromUnixSeconds(-1),
                                   absl::FromUnixSeconds(-86400 * 365 * 70 - 7), absl::FromUnixMillis(951782399999),
                                   absl::FromCivil(absl::CivilSecond(2100, 2, 28, 23, 59, 59), utc),
                                   absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc),
                                   absl::FromCivil(absl::CivilSecond(10000, 1, 1, 0, 0, 0), utc)};
  for (int64_t s = 946684800 - 86400 * 3; s < 4102444800; s += 86400 * 29 + 3671) times.push_back(absl::FromUnixSeconds(s));
  vars v;
  for (base::Time t : times) {
    v.start = t;
    const std::string at = absl::FormatTime(t, utc);
    EXPECT_EQ(v.render("{{window.start}}"), absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, utc)) << at;
    EXPECT_EQ(v.render("{{window.start|datetime}}"), absl::FormatTime("%Y-%m-%dT%H:%M:%S", t, utc)) << at;
    EXPECT_EQ(v.render("{{window.start|date}}"), absl::FormatTime("%Y-%m-%d", t, utc)) << at;
  }
}

TEST(Render, ValuesAndFilters) {
  vars v = sample();
  struct Case {
    std::string text, want;
  };
  Case cases[] = {
      {"{{window.start|unix}}", "86400"},
      {"{{window.start|unix_ms}}", "86400000"},
      {"{{window.start|date}}", "1970-01-02"},
      {"{{window.start|datetime}}", "1970-01-02T00:00:00"},
      {"{{window.start}}", "1970-01-02T00:00:00Z"},
      {"{{window.start|rfc3339}}", "1970-01-02T00:00:00Z"},
      {"{{window.end|unix_ms}}", "90061234"},
      {"{{window.end}}", "1970-01-02T01:01:01Z"},
      {"{{org|unix}}", "acme"},
      {"{{missing}}", ""},
      {"[{{ cursor }}]", "[]"},
      {"{{Org}}", "{{Org}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(v.render(c.text), c.want) << c.text;
  EXPECT_EQ(v.render("x{{path}}y", escapeSegment), "xa%2Fb%20cy");
  auto s = v.single("  {{window.start|unix}} ");
  EXPECT_TRUE(s.lone);
  EXPECT_TRUE(s.numeric);
  EXPECT_FALSE(v.single("{{window.start}}").numeric);
  EXPECT_FALSE(v.single("a{{org}}").lone);
  EXPECT_FALSE(v.single("{{org}}{{org}}").lone);
  // Lone and empty: not sent; text around it: sent.
  EXPECT_EQ(v.renderField("{{cursor}}"), std::nullopt);
  EXPECT_EQ(v.renderField("{{empty}}"), std::nullopt);
  EXPECT_EQ(v.renderField("after:{{cursor}}"), "after:");
  v.cursor = "c2";
  EXPECT_EQ(v.renderField("{{cursor}}"), "c2");
}

TEST(RenderURL, EscapingByPart) {
  vars v = sample();
  struct Case {
    std::string text, want;
  };
  Case cases[] = {
      {"https://{{org}}.okta.com/api/v1/logs", "https://acme.okta.com/api/v1/logs"},
      {"https://{{host}}/x/{{path}}", "https://acme.okta.com:8443/x/a%2Fb%20c"},
      {"https://x.example.com/{{path}}?q={{path}}", "https://x.example.com/a%2Fb%20c?q=a%2Fb%20c"},
      {"https://x.example.com/since/{{window.start}}", "https://x.example.com/since/1970-01-02T00:00:00Z"},
      {"https://x.example.com", "https://x.example.com"},
      {"http://{{org}}.example.com/", "error: \"http://acme.example.com/\" is not an https URL"},
      {"https://{{empty}}/x", "error: \"https:///x\" is not an https URL"},
      // The scheme part is not rendered; the parser's error comes back as it is.
      {"{{org}}", "error: parse \"{{org}}://\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto r = v.renderURL(c.text);
    EXPECT_EQ(r ? *r : "error: " + r.error().message(), c.want) << c.text;
  }
  // A value in the authority goes in as it is: a slash there moves the path.
  vars odd = v;
  odd.settings["org"] = "evil.com/x";
  EXPECT_EQ(odd.renderURL("https://{{org}}/y").value(), "https://evil.com/x/y");
}

TEST(RenderBody, LonePlaceholdersAndNothing) {
  vars v = sample();
  auto body = json::Parse(R"({"since": "{{window.start|unix}}", "from": "{{window.start}}", "c": "{{cursor}}",
    "after": "x{{cursor}}", "n": 1.50, "big": 1e3, "t": true, "gone": null,
    "list": ["{{cursor}}", "{{org}}", 2], "inner": {"o": "{{org}}", "e": "{{empty}}"}})")
                  .value();
  auto r = v.renderBody(body);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Encode(*r),
            "{\"since\":86400,\"from\":\"1970-01-02T00:00:00Z\",\"after\":\"x\",\"n\":1.5,\"big\":1000,\"t\":true,"
            "\"list\":[null,\"acme\",2],\"inner\":{\"o\":\"acme\"}}");
  v.cursor = "p2";
  EXPECT_EQ(json::Encode(*v.renderBody(json::Parse(R"({"c": "{{cursor}}"})").value())), "{\"c\":\"p2\"}");
  EXPECT_EQ(v.renderBody(json::Value()), std::nullopt);
}

TEST(HostRules, PatternsMatchingAndAddresses) {
  EXPECT_TRUE(isHostPattern("api.*.example.com"));
  EXPECT_TRUE(isHostPattern("10.0.0.1"));
  EXPECT_FALSE(isHostPattern("example"));
  EXPECT_FALSE(isHostPattern("-a.example.com"));
  EXPECT_FALSE(isHostPattern("a-.example.com"));
  EXPECT_FALSE(isHostPattern("A.example.com"));
  EXPECT_FALSE(isHostPattern(std::string(64, 'a') + ".com"));
  EXPECT_TRUE(isHostPattern(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(isHostPattern("a..com"));
  struct Case {
    std::string host, pattern;
    bool want;
  };
  Case cases[] = {
      {"api.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false},
      {"a.b.example.com", "*.example.com", false},
      {"API.Example.COM.", "api.example.com", true},
      {"api.example.com..", "api.example.com", false},
      {"x.com", "*.com", true},
      {"com", "*.com", false},
      {"a.b.com", "*.com", false},
      {"api.eu.example.com", "api.*.example.com", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, {c.pattern}), c.want) << c.host << " " << c.pattern;
  EXPECT_TRUE(hostAllowed("b.org", {"a.org", "b.org"}));
  struct Addr {
    std::string pattern;
    bool want;
  };
  Addr addrs[] = {{"10.0.0.1", true},   {"10.0.*.*", true},     {"*.0.0.1", true},    {"300.400.500.600", true},
                  {"10.0.1", false},    {"*.example.com", false}, {"10.0.0.1.5", false}, {"10.a.0.1", false}};
  for (const auto& a : addrs) EXPECT_EQ(IsAddressHost(a.pattern), a.want) << a.pattern;
  EXPECT_EQ(urlHost("https://API.Example.com:8443/x").value(), "api.example.com");
  EXPECT_EQ(urlHost("https://[::1]:8443/x").value(), "::1");
  EXPECT_FALSE(urlHost("https://exa mple.com/"));
}

}  // namespace
}  // namespace orvanel::connector
