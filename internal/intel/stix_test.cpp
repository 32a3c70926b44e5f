#include "internal/intel/stix.h"

#include <gtest/gtest.h>

#include <absl/time/clock.h>
#include <absl/time/time.h>

namespace orvanel::intel {
namespace {

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Classified>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : v) out.emplace_back(c.type, c.value);
  return out;
}

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Indicator>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : v) out.emplace_back(i.Type, i.Value);
  return out;
}

using P = std::vector<std::pair<std::string, std::string>>;

TEST(STIX, PatternValues) {
  struct Case {
    std::string pattern;
    P want;
  } cases[] = {
      {"[ipv4-addr:value = '198.51.100.1' OR ipv4-addr:value = '198.51.100.2']",
       {{"ip", "198.51.100.1"}, {"ip", "198.51.100.2"}}},
      {"[ipv4-addr:value IN ('192.0.2.1', '192.0.2.2','192.0.2.3')]",
       {{"ip", "192.0.2.1"}, {"ip", "192.0.2.2"}, {"ip", "192.0.2.3"}}},
      {"[file:hashes.'SHA-256' = 'aa'] AND [file:hashes.MD5 = 'bb']", {{"sha256", "aa"}, {"md5", "bb"}}},
      {"[file:name = 'evil.exe']", {}},
      {"[domain-name:value != 'a.example']", {}},
      {"[url:value LIKE 'http://%']", {}},
      {R"([url:value = 'http://x.example/it\'s'])", {{"url", "http://x.example/it's"}}},
      {"[network-traffic:dst_ref.value = '203.0.113.9']", {{"ip", "203.0.113.9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pairs(PatternValues(c.pattern)), c.want) << c.pattern;
}

TEST(STIX, Path) {
  EXPECT_EQ(stixPath("file", "hashes.'SHA-1'"), "sha1");
  EXPECT_EQ(stixPath("artifact", "hashes.sha256"), "sha256");
  EXPECT_EQ(stixPath("ipv6-addr", "value"), "ip");
  EXPECT_EQ(stixPath("file", "name"), "");
  EXPECT_EQ(stixPath("x-custom", "value"), "");
}

TEST(STIX, Time) {
  EXPECT_EQ(stixTime("2024-01-02T03:04:05Z"), absl::FromUnixSeconds(1704164645));
  EXPECT_EQ(stixTime("2024-01-02T05:04:05.5+02:00"), absl::FromUnixSeconds(1704164645) + absl::Milliseconds(500));
  EXPECT_EQ(stixTime("2024-01-02T03:04:05.123456789Z"),
            absl::FromUnixSeconds(1704164645) + absl::Nanoseconds(123456789));
  EXPECT_EQ(stixTime("2024-02-30T00:00:00Z"), std::nullopt);
  EXPECT_EQ(stixTime("2024-01-02T03:04:05.Z"), std::nullopt);
  EXPECT_EQ(stixTime("yesterday"), std::nullopt);
  EXPECT_EQ(stixTime(""), std::nullopt);
}

constexpr std::string_view kBundle = R"({"type": "bundle", "id": "bundle--1", "objects": [
  {"type": "indicator", "id": "indicator--1", "name": "Bad IPs", "description": "ignored",
   "pattern": "[ipv4-addr:value = '198.51.100.7']", "pattern_type": "stix", "confidence": 80,
   "indicator_types": ["malicious-activity"], "labels": ["c2"], "created": "2024-01-01T00:00:00Z",
   "modified": "2024-02-01T00:00:00Z", "external_references": [{"source_name": "x"}, {"url": "https://ref.example/1"}]},
  {"type": "indicator", "description": "only a description", "pattern": "[domain-name:value = 'evil.example']",
   "valid_from": "2024-03-01T00:00:00Z", "created": "2024-01-01T00:00:00Z"},
  {"type": "indicator", "pattern": "alert tcp any any", "pattern_type": "snort"},
  {"type": "indicator", "name": "revoked", "pattern": "[ipv4-addr:value = '203.0.113.1']", "revoked": true},
  {"type": "indicator", "name": "expired", "pattern": "[url:value = 'http://old.example/a']",
   "valid_until": "2020-01-01T00:00:00Z"},
  {"type": "indicator", "name": "nothing usable", "pattern": "[file:name = 'a.exe']"},
  {"type": "file", "hashes": {"MD5": "d41d8cd98f00b204e9800998ecf8427e", "SHA-512": "abc"}},
  {"type": "relationship", "source_ref": "indicator--1"},
  {"type": "domain-name", "value": ""}
]})";

TEST(STIX, Bundle) {
  auto p = Parse(kBundle, "", std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Format, "stix");
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"type", "name", "pattern"}));
  EXPECT_EQ(Pairs(p->Indicators),
            (P{{"ip", "198.51.100.7"}, {"domain", "evil.example"}, {"md5", "d41d8cd98f00b204e9800998ecf8427e"}}));
  // Read: every object of a known type; skipped: other language, revoked,
  // expired, no usable comparison, the empty domain.
  EXPECT_EQ(p->Read, 8);
  EXPECT_EQ(p->Skipped, 5);
  EXPECT_EQ(Pairs(p->Withdrawn), (P{{"ip", "203.0.113.1"}, {"url", "http://old.example/a"}}));
  ASSERT_EQ(p->Rows.size(), 7u);  // the other language adds no row
  EXPECT_EQ(p->Rows[3], (std::vector<std::string>{"indicator", "expired", "[url:value = 'http://old.example/a']"}));

  const Indicator& a = p->Indicators[0];
  EXPECT_EQ(a.Confidence, 80);
  EXPECT_EQ(a.Threat, "Bad IPs");
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"malicious-activity", "c2"}));
  EXPECT_EQ(a.Ref, "https://ref.example/1");
  EXPECT_EQ(a.FirstSeen, *stixTime("2024-01-01T00:00:00Z"));
  EXPECT_EQ(a.LastSeen, *stixTime("2024-02-01T00:00:00Z"));
  const Indicator& b = p->Indicators[1];
  EXPECT_EQ(b.Threat, "only a description");
  EXPECT_EQ(b.FirstSeen, *stixTime("2024-03-01T00:00:00Z"));
  EXPECT_EQ(b.Confidence, 0);
}

TEST(STIX, BareListReadsLikeABundle) {
  auto p = Parse(R"([{"type": "url", "value": "http://a.example/x", "spec_version": "2.1"},
                     {"type": "ipv4-addr", "value": "192.0.2.5"}])",
                 "stix", std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Pairs(p->Indicators), (P{{"url", "http://a.example/x"}, {"ip", "192.0.2.5"}}));
  EXPECT_EQ(p->Read, 2);
}

TEST(STIX, BadBodies) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"type": "bundle", "objects": [{"type": "indicator", "confidence": "high"}]})",
       "the STIX bundle does not read: \"confidence\" is not a whole number"},
      {R"({"type": "bundle", "objects": [{"type": "indicator", "labels": "x"}]})",
       "the STIX bundle does not read: \"labels\" is not a list"},
      {R"({"type": "bundle", "objects": {}})", "the STIX bundle does not read: \"objects\" is not a list"},
      {R"([{"type": "indicator", "revoked": "yes"}])", "the STIX objects do not read: \"revoked\" is not true or false"},
      {R"([1])", "the STIX objects do not read: \"objects\" is not a list of objects"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.body, "stix", std::nullopt);
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().message(), c.want);
  }
  // Not JSON at all, or cut short: simdjson's reason after the prefix.
  for (std::string body : {"{\"type\": \"bundle\", \"objects\": [", "[{]"}) {
    auto p = Parse(body, "stix", std::nullopt);
    ASSERT_FALSE(p) << body;
    EXPECT_TRUE(p.error().message().starts_with("the STIX ")) << p.error().message();
  }
}

TEST(STIX, Envelope) {
  Parsed out;
  auto e = readEnvelope(R"({"more": true, "next": "abc", "objects": [{"type": "ipv4-addr", "value": "192.0.2.1"}]})",
                        &out, absl::Now());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE(e->more);
  EXPECT_EQ(e->next, "abc");
  EXPECT_EQ(e->objects, 1);
  EXPECT_EQ(out.Indicators.size(), 1u);
  Parsed none;
  auto m = readEnvelope(R"({"more": false})", &none, absl::Now());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->objects, 0);
  EXPECT_FALSE(readEnvelope("not json", &none, absl::Now()));
  EXPECT_FALSE(readEnvelope(R"({"more": "no"})", &none, absl::Now()));
}

}  // namespace
}  // namespace orvanel::intel
