/*
 * Pins how STIX patterns, bundles, bare lists and TAXII envelopes turn into indicators. Pattern
 * texts go through both the plain scanner and the regex reading, and the two must agree. Bodies go
 * through Parse, parseSTIX or an envelopeReader, and the results are flattened to type and value
 * pairs or to one text, so that a single comparison covers order, counts and fields. The later
 * tests read a body as given and again as the tree decoder rewrites it, and expect the same text
 * both times. Fixed cases come first, then drawn ones, where a mismatch is shrunk before it is
 * reported.
 */
#include "internal/intel/stix.h"

#include <gtest/gtest.h>

#include <random>

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include "internal/json/json.h"
#include "internal/testutil/jsongen.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel {
namespace {

// Keeps the order and any repeats, so a comparison with the result fails when values are swapped,
// merged or given twice.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Classified>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : v) out.emplace_back(c.type, c.value);
  return out;
}

// The same view of full indicators. Confidence, tags, reference and times are dropped here, so a
// test that cares about them has to look at the fields themselves.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<Indicator>& v) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : v) out.emplace_back(i.Type, i.Value);
  return out;
}

using P = std::vector<std::pair<std::string, std::string>>;

// An empty want means that the pattern holds no comparison the reader takes; PatternValues has no
// error to return, so a broken pattern looks the same.
struct PatternCase {
  std::string pattern;
  P want;
};

// The values come out as written, not checked against their type: 'aa' is no SHA-256 digest, yet
// it is returned as sha256. Only "=" and "IN" give values; "!=" and LIKE give none, and neither
// does a path such as file:name that has no indicator type.
TEST(STIX, PatternValues) {
  const PatternCase cases[] = {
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

// Escapes, unicode, AND/OR, odd and broken forms: the plain scanner and the
// regex it stands in for give the values the regex alone gave.
TEST(STIX, PatternValuesTricky) {
  const PatternCase cases[] = {
      {"[ipv4-addr:value = '10.0.0.1']", {{"ip", "10.0.0.1"}}},
      {"[domain-name:value = 'a.example' OR domain-name:value = 'b.example']",
       {{"domain", "a.example"}, {"domain", "b.example"}}},
      {"[file:hashes.'SHA-256' = 'AA' AND file:hashes.MD5='bb']", {{"sha256", "AA"}, {"md5", "bb"}}},
      {"[url:value = 'http://x.example/it\\'s \\\\ ok']", {{"url", "http://x.example/it's \\ ok"}}},
      {"[url:value = 'http://例え.jp/パス']", {{"url", "http://例え.jp/パス"}}},
      {"[ipv4-addr:value = '1.2.3.4'] OR [ipv6-addr:value = '2001:db8::1']",
       {{"ip", "1.2.3.4"}, {"ip", "2001:db8::1"}}},
      {"([ipv4-addr:value = '1.2.3.4'] AND [domain-name:value = 'x.example']) WITHIN 10 SECONDS",
       {{"ip", "1.2.3.4"}, {"domain", "x.example"}}},
      {"[ipv4-addr:value IN ('1.1.1.1', '2.2.2.2')]", {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}}},
      {"[ipv4-addr:valueIN ('1.1.1.1')]", {{"ip", "1.1.1.1"}}},
      {"[ipv4-addr:value\t=\t'1.1.1.1']", {{"ip", "1.1.1.1"}}},
      {"[ipv4-addr:value = '1.1.1.1]", {}},
      {"[IPV4-ADDR:value = '1.1.1.1']", {}},
      {"[x-ipv4-addr:value = '1.1.1.1']", {}},
      {"[ipv4-addr:VALUE = '1.1.1.1']", {{"ip", "1.1.1.1"}}},
      {"[ipv4-addr:value = '' ]", {{"ip", ""}}},
      {"[domain-name:value = 'a.example' AND domain-name:value != 'b.example']", {{"domain", "a.example"}}},
      {"[process:name = 'x' AND ipv4-addr:value = '9.9.9.9']", {{"ip", "9.9.9.9"}}},
      {"[ipv4-addr:value = '1.1.1.1'] START t'2016-06-01T00:00:00Z' STOP t'2016-07-01T00:00:00Z'", {{"ip", "1.1.1.1"}}},
      {"[ipv4-addr:value = 'a\\nb']", {{"ip", "a\\nb"}}},
      {"[email-addr:value='a@b.example']", {{"email", "a@b.example"}}},
      {"[network-traffic:src_ref.value = '10.0.0.9' AND network-traffic:dst_port = 80]", {{"ip", "10.0.0.9"}}},
      {"", {}},
      {"[]", {}},
      {"[ipv4-addr:value = '1.1.1.1' OR ipv4-addr:value = '2.2.2.2' OR ipv4-addr:value = '3.3.3.3']",
       {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}, {"ip", "3.3.3.3"}}},
      {"[ipv4-addr:value = '1.1.1.1'OR ipv4-addr:value = '2.2.2.2']", {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}}},
      {"[domain-name:value = 'it''s']", {{"domain", "it"}}},
      {"[domain-name:value = 'x\\'] OR [ipv4-addr:value = '5.5.5.5']", {{"domain", "x'] OR [ipv4-addr:value = "}}},
      {"[ipv4-addr:value = '1.1.1.1'] and ipv4-addr:value = '6.6.6.6'", {{"ip", "1.1.1.1"}, {"ip", "6.6.6.6"}}},
      {"[ipv4-addr:value = '1.1.1.1' AND ipv4-addr:value = '7.7.7.7'", {{"ip", "1.1.1.1"}, {"ip", "7.7.7.7"}}},
      {"[ipv4-addr:value=='1.1.1.1']", {}},
      {"[ipv4-addr:value = \"1.1.1.1\"]", {}},
      {"[ipv4-addr:value = '1.1.1.1'] FOLLOWEDBY [domain-name:value = 'f.example']",
       {{"ip", "1.1.1.1"}, {"domain", "f.example"}}},
      {"[file:hashes.'SHA-1' = 'da39a3ee5e6b4b0d3255bfef95601890afd80709']",
       {{"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}}},
      {"[file:hashes.sha-256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855']",
       {{"sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"[artifact:hashes.MD5 = 'd41d8cd98f00b204e9800998ecf8427e']", {{"md5", "d41d8cd98f00b204e9800998ecf8427e"}}},
      {"[ipv4-addr:value = '1.1.1.1'  ]  ", {{"ip", "1.1.1.1"}}},
      {"  [ipv4-addr:value = '8.8.8.8']", {{"ip", "8.8.8.8"}}},
      {"[ipv4-addr:value = '\\\\']", {{"ip", "\\"}}},
      {"[ipv4-addr:value = 'a\\\\\\'b']", {{"ip", "a\\'b"}}},
      {"[ipv6-addr:value = '::1' OR ipv6-addr:value = 'fe80::1%eth0']", {{"ip", "::1"}, {"ip", "fe80::1%eth0"}}},
      {"[ipv4-addr:value = '1.1.1.1' OR x:y = 'z' OR ipv4-addr:value = '2.2.2.2']",
       {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}}},
      {"[ipv4-addr:value = '1.1.1.1']]]", {{"ip", "1.1.1.1"}}},
      {"[[ipv4-addr:value = '1.1.1.1']", {{"ip", "1.1.1.1"}}},
      {"[ipv4-addr:value = '1.1.1.1' OR ipv4-addr:value IN ('2.2.2.2','3.3.3.3')]",
       {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}, {"ip", "3.3.3.3"}}},
      {"[ipv4-addr:value ='1.1.1.1' OR  ipv4-addr:value=  '2.2.2.2']", {{"ip", "1.1.1.1"}, {"ip", "2.2.2.2"}}},
      {"[ipv4-addr:value = '1.1.1.1' OR -:value = '2.2.2.2']", {{"ip", "1.1.1.1"}}},
      {"[domain-name:value = 'x' OR domain-name:value = 'y'']", {{"domain", "x"}, {"domain", "y"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pairs(PatternValues(c.pattern)), c.want) << c.pattern;
    // Both readings are held to the same written answer, since a check of one against the other
    // would also pass if both changed in the same way.
    EXPECT_EQ(Pairs(detail::patternValuesByRegex(c.pattern)), c.want) << c.pattern;
  }
}

// Patterns strung together from pieces of comparisons read alike both ways.
TEST(STIX, PatternValuesMatchTheRegex) {
  // The pieces are parts of comparisons, not whole patterns, so that joining them gives near
  // misses: a quote left open, an escape before a quote, an operator without spaces. The one
  // complete comparison at the end makes sure that some strings do yield a value, even between
  // broken neighbours.
  const std::string_view pieces[] = {"[", "]", "(", ")", " ", "  ", "AND", "OR", "IN", "=", "!=", "'", "\\'",
                                     "\\\\", ":", "-", "9", "\t", "é", "x", "url", "ipv4-addr", "value",
                                     "hashes.'SHA-256'", "file:hashes.MD5", "'1.2.3.4'", "'a b'",
                                     "domain-name:value = 'a.example'"};
  // A fixed seed gives the same 20000 strings on each run with one standard library. The
  // distributions' algorithm is left to the library, so another one may draw other strings from
  // the same seed.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    for (int k = std::uniform_int_distribution<int>(1, 14)(rng); k > 0; --k)
      p += pieces[std::uniform_int_distribution<size_t>(0, std::size(pieces) - 1)(rng)];
    // Stops at the first string read differently, and prints it, as there is no written answer to
    // compare with here.
    ASSERT_EQ(Pairs(PatternValues(p)), Pairs(detail::patternValuesByRegex(p))) << p;
  }
}

// Hash names match with or without quotes and hyphen and in either case: 'SHA-1' gives sha1, and
// sha256 gives sha256. Object type and path must both be known, so "value" on x-custom gives the
// empty string just as "name" on a file does.
TEST(STIX, Path) {
  EXPECT_EQ(stixPath("file", "hashes.'SHA-1'"), "sha1");
  EXPECT_EQ(stixPath("artifact", "hashes.sha256"), "sha256");
  EXPECT_EQ(stixPath("ipv6-addr", "value"), "ip");
  EXPECT_EQ(stixPath("file", "name"), "");
  EXPECT_EQ(stixPath("x-custom", "value"), "");
}

TEST(STIX, Time) {
  // 1704164645 is 2024-01-02T03:04:05Z. The next case names the same second through an offset:
  // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC, hence the added 500 milliseconds.
  EXPECT_EQ(stixTime("2024-01-02T03:04:05Z"), absl::FromUnixSeconds(1704164645));
  EXPECT_EQ(stixTime("2024-01-02T05:04:05.5+02:00"), absl::FromUnixSeconds(1704164645) + absl::Milliseconds(500));
  EXPECT_EQ(stixTime("2024-01-02T03:04:05.123456789Z"),
            absl::FromUnixSeconds(1704164645) + absl::Nanoseconds(123456789));
  // A day the month does not have is refused, not rolled over into March, although 2024 is a leap
  // year and has a 29 February.
  EXPECT_EQ(stixTime("2024-02-30T00:00:00Z"), std::nullopt);
  // A point must be followed by at least one digit of the fraction.
  EXPECT_EQ(stixTime("2024-01-02T03:04:05.Z"), std::nullopt);
  EXPECT_EQ(stixTime("yesterday"), std::nullopt);
  EXPECT_EQ(stixTime(""), std::nullopt);
}

// Nine objects, each there for one outcome. The counts and row positions in the Bundle test depend
// on their number and order, so an object added here changes those too.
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
  // The format name is left empty, so the "stix" found in Format below has to come from the body
  // itself.
  auto p = Parse(kBundle, "", std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Format, "stix");
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"type", "name", "pattern"}));
  // The file object lists two hashes, but only its MD5 becomes an indicator: SHA-512 is passed
  // over without making the object count as skipped.
  EXPECT_EQ(Pairs(p->Indicators),
            (P{{"ip", "198.51.100.7"}, {"domain", "evil.example"}, {"md5", "d41d8cd98f00b204e9800998ecf8427e"}}));
  // Read: every object of a known type; skipped: other language, revoked,
  // expired, no usable comparison, the empty domain.
  EXPECT_EQ(p->Read, 8);
  EXPECT_EQ(p->Skipped, 5);
  // Revoked and expired indicators are counted as skipped and also listed here, with their type
  // and value. The valid_until in 2020 is past on any run, so the test needs no fixed clock.
  EXPECT_EQ(Pairs(p->Withdrawn), (P{{"ip", "203.0.113.1"}, {"url", "http://old.example/a"}}));
  ASSERT_EQ(p->Rows.size(), 7u);  // the other language adds no row
  // The expired indicator is the fifth object but the fourth row, because the snort rule before it
  // adds none.
  EXPECT_EQ(p->Rows[3], (std::vector<std::string>{"indicator", "expired", "[url:value = 'http://old.example/a']"}));

  const Indicator& a = p->Indicators[0];
  EXPECT_EQ(a.Confidence, 80);
  EXPECT_EQ(a.Threat, "Bad IPs");
  // Tags hold indicator_types first and labels after them, whatever the order of the keys in the
  // object.
  EXPECT_EQ(a.Tags, (std::vector<std::string>{"malicious-activity", "c2"}));
  // The first external reference has only a source_name, so the reference comes from the second,
  // the first one with a url.
  EXPECT_EQ(a.Ref, "https://ref.example/1");
  // This object has no valid_from, so the first sighting falls back to created; the last one is
  // modified.
  EXPECT_EQ(a.FirstSeen, *stixTime("2024-01-01T00:00:00Z"));
  EXPECT_EQ(a.LastSeen, *stixTime("2024-02-01T00:00:00Z"));
  const Indicator& b = p->Indicators[1];
  // Without a name the description becomes the threat; the first indicator has both, and there the
  // name wins.
  EXPECT_EQ(b.Threat, "only a description");
  // valid_from is preferred to created, which is two months earlier in this object.
  EXPECT_EQ(b.FirstSeen, *stixTime("2024-03-01T00:00:00Z"));
  EXPECT_EQ(b.Confidence, 0);
}

TEST(STIX, BareListReadsLikeABundle) {
  // With no bundle around them the objects are read the same way. The keys a reader does not need,
  // such as spec_version, do no harm.
  auto p = Parse(R"([{"type": "url", "value": "http://a.example/x", "spec_version": "2.1"},
                     {"type": "ipv4-addr", "value": "192.0.2.5"}])",
                 "stix", std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Pairs(p->Indicators), (P{{"url", "http://a.example/x"}, {"ip", "192.0.2.5"}}));
  EXPECT_EQ(p->Read, 2);
}

// The start of the message tells which form was being read: "the STIX bundle" for an object and
// "the STIX objects" for a list. The key at fault follows in quotes. An element that is not an
// object is reported against "objects" even in a bare list, where no such key is written.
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
    // The rest of the message is the JSON library's own wording, so only the prefix is held.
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
  // An envelope without "objects" is a valid empty page: it reads without error and counts zero
  // objects.
  auto m = readEnvelope(R"({"more": false})", &none, absl::Now());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->objects, 0);
  EXPECT_FALSE(readEnvelope("not json", &none, absl::Now()));
  EXPECT_FALSE(readEnvelope(R"({"more": "no"})", &none, absl::Now()));
}

// Objects and envelopes read as the reader read them before strings were
// taken where they stand and list strings reused from object to object: the
// answers below are the earlier reader's. Each envelope is read with and
// without the first look at "more" and "next" (the look must change nothing).
std::string Dump(const base::Result<envelopeInfo>& e, const Parsed& p) {
  // On an error only the message is kept. Whatever was added to the Parsed before the reader
  // failed is not part of the comparison.
  if (!e) return "error: " + e.error().message();
  std::string out = fmt::format("more={} next={} objects={} read={} skipped={}", e->more, e->next, e->objects, p.Read,
                                p.Skipped);
  for (const auto& i : p.Indicators) out += "\n" + json::Encode(ToJSON(i));
  for (const auto& i : p.Withdrawn) out += "\nwithdrawn " + json::Encode(ToJSON(i));
  // The row is encoded twice, first as a JSON array and then as one JSON string, so the expected
  // texts show it in quotes with its inner quotes escaped. This keeps a row on one line, even if a
  // cell holds a line break.
  for (const auto& r : p.Rows) out += "\nrow " + json::Encode(json::Marshal(r).value_or(""));
  return out;
}

TEST(STIX, ObjectsReadAsBefore) {
  // The order of these ten objects matters. One with three labels is followed by objects whose
  // labels are absent, null, empty, given twice and given then set to null, so a label left over
  // from an earlier object would show up in the tags of a later one. After them come escaped
  // texts, a plain observable, an expired hash and a pattern with two values.
  const std::string objects =
      R"([{"type": "indicator", "name": "one", "labels": ["malicious-activity-long-label", "c2-and-more-text", "x"],)"
      R"( "indicator_types": ["anomalous-activity"], "pattern": "[ipv4-addr:value = '198.51.100.1']",)"
      R"( "valid_from": "2024-01-01T00:00:00Z", "modified": "2024-02-01T00:00:00.123Z"},)"
      R"({"type": "indicator", "name": "no labels", "pattern": "[domain-name:value = 'a.example']"},)"
      R"({"type": "indicator", "name": "null labels", "labels": null, "indicator_types": null,)"
      R"( "pattern": "[domain-name:value = 'b.example']"},)"
      R"({"type": "indicator", "name": "empty", "labels": [], "pattern": "[domain-name:value = 'c.example']"},)"
      R"({"type": "indicator", "name": "twice", "labels": ["first-label-of-some-length", "y"], "labels": ["z"],)"
      R"( "pattern": "[domain-name:value = 'd.example']"},)"
      R"({"type": "indicator", "name": "then null", "labels": ["kept-label-of-some-length"], "labels": null,)"
      R"( "pattern": "[domain-name:value = 'e.example']"},)"
      R"({"type": "indicator", "name": "esc \"q\" \\ \u00e9 \/", "labels": ["l\u00c9", "a\"b"],)"
      R"( "description": "d\nline", "pattern": "[url:value = 'http://f.example/\\'x']",)"
      R"( "external_references": [{"source_name": "s", "url": "https://r.example/\u0031"}]},)"
      R"({"type": "ipv4-addr", "value": "192.0.2.9", "name": "ignored"},)"
      R"({"type": "indicator", "name": "", "description": "from the description", "confidence": 55,)"
      R"( "pattern": "[file:hashes.'SHA-256' = 'aec070645fe53ee3b3763059376134f058cc337247c978add178b6ccdfb0019f']",)"
      R"( "valid_until": "2000-01-01T00:00:00Z"},)"
      R"({"type": "indicator", "spec_version": "2.1", "pattern": "[domain-name:value = 'g.example' OR ipv4-addr:value = '192.0.2.10']",)"
      R"( "created": "2024-03-01T00:00:00Z", "labels": ["last"]}])";
  // The same objects stand after "more" and "next" in the first body and before them in the
  // second, so the answer must not depend on the order of the keys. The others cover keys given
  // twice, null, an escaped "next", and wrong types in the envelope, in an object and in a list.
  const std::string bodies[] = {
      R"({"more": true, "next": "p2", "objects": )" + objects + "}",
      R"({"objects": )" + objects + R"(, "more": true, "next": "after"})",
      R"({"more": true, "next": "a", "next": "b", "objects": []})",
      R"({"more": null, "next": null, "objects": null})",
      R"({"more": true, "next": "p\u0041ge", "objects": [{"type": "domain-name", "value": "h.example"}]})",
      R"({"more": true, "objects": [], "more": false})",
      R"({"more": "yes", "objects": []})",
      R"({"next": 5, "objects": []})",
      R"({"more": true, "next": "n", "objects": [{"type": "indicator", "name": 7}]})",
      R"({"more": true, "next": "n", "objects": [{"type": "indicator", "labels": ["a", 1]}]})",
      R"({"more": true, "next": "n", "objects": [{"type": "indicator", "pattern": "[domain-name:value = 'i.example']"}, 3]})",
      R"([1])",
  };
  // What the ten objects give, wherever the envelope's keys stand. Labels
  // given twice are the last, null too, as the tree decoder reads them.
  const std::string read = R"w({"type":"ip","value":"198.51.100.1","threat":"one","tags":["anomalous-activity","malicious-activity-long-label","c2-and-more-text","x"],"first_seen":"2024-01-01T00:00:00Z","last_seen":"2024-02-01T00:00:00.123Z"}
{"type":"domain","value":"a.example","threat":"no labels"}
{"type":"domain","value":"b.example","threat":"null labels"}
{"type":"domain","value":"c.example","threat":"empty"}
{"type":"domain","value":"d.example","threat":"twice","tags":["z"]}
{"type":"domain","value":"e.example","threat":"then null"}
{"type":"url","value":"http://f.example/'x","threat":"esc \"q\" \\ é /","tags":["lé","a\"b"],"ref":"https://r.example/1"}
{"type":"ip","value":"192.0.2.9","threat":"ignored"}
{"type":"domain","value":"g.example","tags":["last"],"first_seen":"2024-03-01T00:00:00Z"}
{"type":"ip","value":"192.0.2.10","tags":["last"],"first_seen":"2024-03-01T00:00:00Z"}
withdrawn {"type":"sha256","value":"aec070645fe53ee3b3763059376134f058cc337247c978add178b6ccdfb0019f"}
row "[\"indicator\",\"one\",\"[ipv4-addr:value = '198.51.100.1']\"]"
row "[\"indicator\",\"no labels\",\"[domain-name:value = 'a.example']\"]"
row "[\"indicator\",\"null labels\",\"[domain-name:value = 'b.example']\"]"
row "[\"indicator\",\"empty\",\"[domain-name:value = 'c.example']\"]"
row "[\"indicator\",\"twice\",\"[domain-name:value = 'd.example']\"]"
row "[\"indicator\",\"then null\",\"[domain-name:value = 'e.example']\"]"
row "[\"indicator\",\"esc \\\"q\\\" \\\\ é /\",\"[url:value = 'http://f.example/\\\\'x']\"]"
row "[\"ipv4-addr\",\"ignored\",\"192.0.2.9\"]"
row "[\"indicator\",\"\",\"[file:hashes.'SHA-256' = 'aec070645fe53ee3b3763059376134f058cc337247c978add178b6ccdfb0019f']\"]"
row "[\"indicator\",\"\",\"[domain-name:value = 'g.example' OR ipv4-addr:value = '192.0.2.10']\"]")w";
  // Matched to bodies by index, so the two lists must be changed together. In the first two, ten
  // objects give ten indicators: the expired hash gives none and the last pattern gives two. The
  // expired one is the single skip, and its confidence of 55 does not appear because a withdrawn
  // entry carries type and value alone.
  const std::string want[] = {
      "more=true next=p2 objects=10 read=10 skipped=1\n" + read,
      "more=true next=after objects=10 read=10 skipped=1\n" + read,
      R"w(more=true next=b objects=0 read=0 skipped=0)w",
      R"w(more=false next= objects=0 read=0 skipped=0)w",
      R"w(more=true next=pAge objects=1 read=1 skipped=0
{"type":"domain","value":"h.example"}
row "[\"domain-name\",\"\",\"h.example\"]")w",
      R"w(more=false next= objects=0 read=0 skipped=0)w",
      R"w(error: "more" is not true or false)w",
      R"w(error: "next" is not a string)w",
      R"w(error: "name" is not a string)w",
      R"w(error: "labels" is not a string)w",
      R"w(error: "objects" is not a list of objects)w",
      R"w(error: "envelope" is not an object)w",
  };
  // The start of 2025 in UTC. With a fixed time the expired object is decided alike on every run.
  const base::Time now = absl::FromUnixSeconds(1735689600);
  for (size_t i = 0; i < std::size(bodies); ++i) {
    Parsed plain, looked;
    // Each read gets a new reader, so nothing can carry over from one body to the next; keeping
    // one reader for several pages is tested separately below.
    const std::string a = Dump(envelopeReader().read(bodies[i], &plain, now), plain);
    int calls = 0;
    const std::string b = Dump(envelopeReader().read(bodies[i], &looked, now, [&](bool, std::string_view) { ++calls; }),
                               looked);
    EXPECT_EQ(a, b) << i;
    // A body added at the end without a written answer is still read both ways and compared.
    if (i < std::size(want)) {
      EXPECT_EQ(a, want[i]) << i;
    }
    // The number of calls is held only for the first body, a well-formed page with both keys ahead
    // of its objects.
    if (i == 0) {
      EXPECT_EQ(calls, 1);
    }
  }
  // The same objects as a bundle.
  auto p = parseSTIX(R"({"type": "bundle", "objects": )" + objects + "}");
  ASSERT_TRUE(p) << p.error().message();
  // The count is filled in from Read, so what this really checks is that the bundle form reads ten
  // objects too. Thirty characters reach just past "objects=10" and leave the rest of the dump
  // out.
  EXPECT_EQ(Dump(envelopeInfo{.objects = p->Read}, *p).substr(0, 30), "more=false next= objects=10 re");
}

// The reader views each page's texts where they stand (or where the parser
// unescaped them) while it reads the page: what it keeps must hold once the
// page is overwritten and the next page has been read with the same parser.
// One object's fields go to each of its values kept, cleaned as one.
TEST(STIX, PagesReadByOneReader) {
  const std::string pages[] = {
      R"({"more": true, "next": "2", "objects": [{"type": "indicator", "name": "esc \u00e9 one", "description": "d",)"
      R"( "labels": ["L\u00c9 Label ", "x"], "indicator_types": ["Malicious-Activity"], "confidence": 140,)"
      R"( "external_references": [{"url": ""}, {"url": "https://r.example/\u0031"}],)"
      R"( "pattern": "[domain-name:value = 'not a domain!' OR ipv4-addr:value = '192.0.2.1' OR url:value = 'http://u.example/a']",)"
      R"( "valid_from": "2024-01-01T00:00:00Z"}]})",
      R"({"more": false, "objects": [{"type": "file", "name": "pl\u0061in",)"
      R"( "hashes": {"MD5": "d41d8cd98f00b204e9800998ecf8427e", "x\u0041": "zz"}},)"
      R"({"type": "indicator", "description": "second", "labels": ["y"], "pattern": "[ipv4-addr:value = '192.0.2.2']"}]})",
  };
  const base::Time now = absl::FromUnixSeconds(1735689600);
  // Both pages append to this one Parsed, so the counts at the end are sums over the pages.
  Parsed got;
  envelopeReader reader;
  for (const std::string& page : pages) {
    // A copy that the test may spoil. Overwriting it after the read turns any view still pointing
    // into the page into a run of x, which the comparison at the end would catch.
    std::string body = page;
    ASSERT_TRUE(reader.read(body, &got, now));
    std::fill(body.begin(), body.end(), 'x');
  }
  // The expected indicators go through the same Clean as those read, so they can be written with
  // the raw field values of the page, such as the confidence of 140 or the label with a trailing
  // space.
  auto cleaned = [](Indicator i) {
    EXPECT_TRUE(i.Clean()) << i.Value;
    return i;
  };
  const base::Time from = absl::FromUnixSeconds(1704067200);
  // The fields that all values of the first object share. The reference is the second one because
  // the first has an empty url, and LastSeen stays unset because the object has no modified time.
  const Indicator first{.Confidence = 140,
                        .Threat = "esc \u00e9 one",
                        .Tags = {"Malicious-Activity", "L\u00c9 Label ", "x"},
                        .Ref = "https://r.example/1",
                        .FirstSeen = from};
  // Two copies for three comparisons: 'not a domain!' does not make an indicator, and its failure
  // must not stop the two values after it.
  Indicator ip = first, url = first;
  ip.Type = "ip", ip.Value = "192.0.2.1";
  url.Type = "url", url.Value = "http://u.example/a";
  const std::vector<Indicator> want = {
      cleaned(ip),
      cleaned(url),
      cleaned({.Type = "md5", .Value = "d41d8cd98f00b204e9800998ecf8427e", .Threat = "plain"}),
      cleaned({.Type = "ip", .Value = "192.0.2.2", .Threat = "second", .Tags = {"y"}}),
  };
  EXPECT_EQ(got.Indicators, want);
  EXPECT_EQ(got.Read, 3);
  // Each of the three objects read gives at least one indicator, so this skip stands for a single
  // value and not for a whole object.
  EXPECT_EQ(got.Skipped, 1);
}

// A body read as a bundle or list (parseSTIX) or as an envelope, with and
// without the look ahead at "more" and "next".
std::string Read(std::string_view body, bool envelope, base::Time now) {
  // parseSTIX takes no time, so now has a bearing on envelopes only. The default envelopeInfo
  // makes these dumps begin with objects=0 whatever was read; the count to look at is read=.
  if (!envelope) {
    auto p = parseSTIX(body);
    return p ? Dump(envelopeInfo{}, *p) : "error: " + p.error().message();
  }
  Parsed plain, looked;
  auto e = readEnvelope(body, &plain, now);
  // The callback does nothing; passing one is enough to turn on the first look.
  auto l = envelopeReader().read(body, &looked, now, [](bool, std::string_view) {});
  std::string a = Dump(e, plain), b = Dump(l, looked);
  // When the two reads differ, both are returned, so the text can no longer equal a written answer
  // and a failure shows the two side by side.
  return a == b ? a : a + "\nwith the look ahead:\n" + b;
}

// Against the tree decoder's reading of the body: "" when they agree.
std::string DiffersFromTheTree(std::string_view body, bool envelope, base::Time now) {
  std::string got = Read(body, envelope, now);
  auto tree = testutil::jsongen::Canonical(body);
  // For a body the tree decoder refuses, any error will do, as the two word their reasons
  // differently.
  if (!tree) return got.starts_with("error: ") ? "" : "read a body the tree decoder refuses:\n" + got;
  // The same reader reads the rewritten body, so errors must match here to the letter: a
  // confidence of the wrong type has to give one message in both.
  std::string want = Read(*tree, envelope, now);
  if (got == want) return "";
  return "got\n" + got + "\nagainst the tree's\n" + want;
}

// A key given twice is the last one, as the tree decoder reads it, also
// where its first value was of another type (the generator's finds: the
// first was kept, or both were read, or the first one's type failed the
// body).
TEST(STIX, KeysGivenTwiceAreTheLast) {
  const base::Time now = absl::Now();
  // Each case has a written answer besides the comparison with the tree, which fixes which of the
  // two values is kept. envelope chooses the entry point. In the second case the number 5 stands
  // where a string is due, but the later string replaces it, so the body must read without error.
  struct Case {
    std::string body;
    bool envelope;
    std::string want;
  } cases[] = {
      {R"([{"type":"url","value":"http://a.example/","value":"http://b.example/"}])", false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"url\",\"value\":\"http://b.example/\"}\n"
       "row \"[\\\"url\\\",\\\"\\\",\\\"http://b.example/\\\"]\""},
      {R"([{"type":"url","value":5,"value":"http://b.example/"}])", false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"url\",\"value\":\"http://b.example/\"}\n"
       "row \"[\\\"url\\\",\\\"\\\",\\\"http://b.example/\\\"]\""},
      {R"([{"type":"url","v\u0061lue":"http://a.example/","confidence":"x","confidence":null}])", false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"url\",\"value\":\"http://a.example/\"}\n"
       "row \"[\\\"url\\\",\\\"\\\",\\\"http://a.example/\\\"]\""},
      {R"({"objects":[{"type":"domain-name","value":"a.example"}],"objects":[{"type":"domain-name","value":"b.example"}]})",
       false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"domain\",\"value\":\"b.example\"}\n"
       "row \"[\\\"domain-name\\\",\\\"\\\",\\\"b.example\\\"]\""},
      {R"([{"type":"file","hashes":{"MD5":"00000000000000000000000000000000","MD5":"11111111111111111111111111111111"}}])",
       false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"md5\",\"value\":\"11111111111111111111111111111111\"}\n"
       "row \"[\\\"file\\\",\\\"\\\",\\\"\\\"]\""},
      {R"([{"type":"url","value":"http://a.example/","external_references":[{"url":"http://r1.example/","url":"http://r2.example/"}]}])",
       false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"url\",\"value\":\"http://a.example/\",\"ref\":\"http://r2.example/\"}\n"
       "row \"[\\\"url\\\",\\\"\\\",\\\"http://a.example/\\\"]\""},
      {R"({"more":true,"next":"a","objects":[{"type":"ipv4-addr","value":"192.0.2.1"}],"more":false,"next":"b"})", true,
       "more=false next=b objects=1 read=1 skipped=0\n{\"type\":\"ip\",\"value\":\"192.0.2.1\"}\nrow \"[\\\"ipv4-addr\\\",\\\"\\\",\\\"192.0.2.1\\\"]\""},
      // Bytes that are not UTF-8 and a lone surrogate read as U+FFFD, as the
      // tree decoder reads them (the body was refused).
      {"[{\"type\":\"url\",\"value\":\"http://a.example/\",\"name\":\"caf\xe9 \\ud800\"}]", false,
       "more=false next= objects=0 read=1 skipped=0\n{\"type\":\"url\",\"value\":\"http://a.example/\",\"threat\":"
       "\"caf\xef\xbf\xbd \xef\xbf\xbd\"}\nrow \"[\\\"url\\\",\\\"caf\xef\xbf\xbd \xef\xbf\xbd\\\",\\\"http://a.example/\\\"]\""},
      // The generator's first find: the first "more"'s type failed the page.
      {R"({"more":"no","more":true})", true, "more=true next= objects=0 read=0 skipped=0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(c.body, c.envelope, now), c.want) << c.body;
    EXPECT_EQ(DiffersFromTheTree(c.body, c.envelope, now), "") << c.body;
  }
}

// A bad escape in a value the reader never looks at is refused as the tree
// decoder refuses it (the bundle, list or page was read).
// A bundle, a list and an envelope (true) with bad where the reader never
// looks.
std::vector<std::pair<std::string, bool>> STIXBodiesWithUnread(std::string_view bad) {
  // bad is put in as raw JSON text at three depths: a value in an object, an element of a list and
  // a value in a nested object. In the last two it stands before "objects", so the reader passes
  // it on the way to what it wants. Doubled braces are single ones to fmt.
  return {{fmt::format(R"([{{"type":"url","value":"http://a.example/","x":{}}}])", bad), false},
          {fmt::format(R"({{"type":"bundle","x":[{}],"objects":[{{"type":"url","value":"http://a.example/"}}]}})", bad),
           false},
          {fmt::format(R"({{"more":false,"x":{{"y":{}}},"objects":[{{"type":"url","value":"http://a.example/"}}]}})", bad),
           true}};
}

TEST(STIX, ABadEscapeWhereNothingIsReadIsRefused) {
  const base::Time now = absl::Now();
  for (std::string_view bad : {R"("a\x")", R"("\u12g4")", R"("\u00")", R"("ok\\\a")"}) {
    for (const auto& [body, envelope] : STIXBodiesWithUnread(bad)) {
      EXPECT_EQ(DiffersFromTheTree(body, envelope, now), "") << body;
    }
  }
}

// So is a number or word outside JSON's grammar.
TEST(STIX, ABadNumberOrWordWhereNothingIsReadIsRefused) {
  const base::Time now = absl::Now();
  // A leading zero, a sign or point or exponent without digits, a plus sign, letters run on to a
  // number, and words that are cut short, too long or unknown to JSON.
  for (std::string_view bad : {"01", "-", "1.", "1e+", "+1", "12abc", "tru", "truex", "NaN"}) {
    for (const auto& [body, envelope] : STIXBodiesWithUnread(bad)) {
      EXPECT_EQ(DiffersFromTheTree(body, envelope, now), "") << body;
    }
  }
}

// Drawn bundles, lists and envelopes of STIX objects, with keys given twice
// at any depth and spelled with escapes, values of the wrong type now and
// then, the empty key and text, 5 beside "5", nested values and bytes that
// are not UTF-8: the reader gives what it gives for the tree decoder's
// reading of the same body, and refuses what that refuses.
TEST(STIX, GeneratedBodiesReadAsTheTreeDecoderReadsThem) {
  namespace jg = testutil::jsongen;
  auto gen = testutil::GenFromEnv(283, 300);
  // Every draw comes from this one generator, so a case depends on all draws before it. Adding,
  // removing or reordering a draw gives other bodies for the same seed.
  std::mt19937_64 rng(gen.seed);
  jg::Draw d{rng};
  const base::Time now = absl::Now();
  const std::vector<std::string> keys = {
      "type",    "id",       "name",  "description", "pattern",    "pattern_type", "valid_from",         "valid_until",
      "created", "modified", "value", "labels",      "indicator_types", "confidence", "revoked", "hashes",
      "external_references", "x"};
  // The entries are raw JSON, so strings carry their own quotes and null or 5.0 can stand beside
  // them. The list must not be empty, as one of its entries is always taken.
  auto pick = [&](std::initializer_list<const char*> l) { return jg::Node::Raw(l.begin()[d.Below(l.size())]); };
  auto texts = [&] {
    jg::Node a = jg::Node::Array();
    for (size_t n = d.Below(3); n > 0; --n) a.items.push_back(d.OneIn(6) ? d.Scalar() : jg::Node::Raw(d.Text()));
    return a;
  };
  // The two general draws come before the choice by key, so any key, "type" included, can get an
  // unsuitable value. With one in twenty and then one in twelve, the second applies to about 8
  // percent of values. Keys without a case of their own, such as name and x, end at the last line.
  auto value = [&](std::string_view key) -> jg::Node {
    if (d.OneIn(20)) return d.Refused();
    if (d.OneIn(12)) return d.Value(1, {"url", "x"});  // of any type
    if (key == "type") return pick({"\"url\"", "\"ipv4-addr\"", "\"domain-name\"", "\"file\"", "\"indicator\"", "\"x\""});
    // Drawn without regard to the object's type, so an address can land in a url object and a
    // refused value is met as often as a good one.
    if (key == "value")
      return pick({"\"http://a.example/\"", "\"192.0.2.1\"", "\"a.example\"", "\"b.\\u0065xample\"", "\"\"", "\"5\""});
    if (key == "pattern")
      return pick({"\"[url:value = 'http://p.example/']\"", "\"[ipv4-addr:value = '192.0.2.9'] OR [domain-name:value = 'c.example']\"",
                   "\"[file:hashes.'SHA-256' = '" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" "']\"",
                   "\"no pattern\""});
    if (key == "pattern_type") return pick({"\"stix\"", "\"sigma\"", "\"\"", "null"});
    // The years 2000 and 2999 lie on either side of the current time, so valid_until gives both
    // expired and live indicators; "bad" is a string that holds no time.
    if (key == "valid_from" || key == "valid_until" || key == "created" || key == "modified")
      return pick({"\"2024-05-01T10:00:00Z\"", "\"2000-01-01T00:00:00Z\"", "\"2999-01-01T00:00:00Z\"", "\"bad\"", "null"});
    if (key == "labels" || key == "indicator_types") return d.OneIn(8) ? jg::Node::Raw("null") : texts();
    // Whole numbers beside the same digits as a string and with a fraction, so the type check is
    // met as well as the value.
    if (key == "confidence") return pick({"5", "50", "\"5\"", "5.0", "null", "101"});
    if (key == "revoked") return pick({"true", "false", "null"});
    if (key == "hashes")
      return d.Object(0, {"MD5", "SHA-256", "sha1", "x"}, [&](std::string_view h) {
        if (d.OneIn(8)) return d.Scalar();
        // One hexadecimal digit repeated to the length of the digest: 32 for MD5, 40 for sha1 and
        // 64 for the rest, which also gives the unknown name x a value of plausible length.
        return jg::Node::Raw("\"" + std::string(h == "MD5" ? 32 : h == "sha1" ? 40 : 64, "0123456789abcdef"[d.Below(16)]) + "\"");
      });
    if (key == "external_references") {
      jg::Node a = jg::Node::Array();
      for (size_t n = d.Below(3); n > 0; --n)
        a.items.push_back(d.Object(0, {"url", "source_name"}, [&](std::string_view) {
          return d.OneIn(6) ? d.Scalar() : pick({"\"http://r1.example/\"", "\"http://r2.example/\"", "\"\""});
        }));
      return a;
    }
    return d.Value(1, {"a", ""});
  };
  auto objects = [&] {
    jg::Node a = jg::Node::Array();
    for (size_t n = d.Below(5); n > 0; --n) a.items.push_back(d.Object(0, keys, value));
    return a;
  };
  for (int n = 0; gen.More(n); ++n) {
    // One body in three is an envelope. Of the others one in three is a bare list, so lists make
    // up two ninths of all bodies and bundles four ninths.
    bool envelope = d.OneIn(3);
    jg::Node doc;
    if (!envelope && d.OneIn(3)) {
      doc = objects();
    } else {
      doc = d.Object(0, envelope ? std::vector<std::string>{"more", "next", "objects", "x"}
                                 : std::vector<std::string>{"type", "id", "objects", "x"},
                     [&](std::string_view k) -> jg::Node {
                       if (k == "objects") return d.OneIn(8) ? d.Scalar() : objects();
                       if (k == "more") return pick({"true", "false", "null", "\"no\""});
                       // "type" is never "bundle" in this list, which does no harm because Read
                       // calls parseSTIX directly and does not rely on the format being
                       // recognised.
                       if (k == "next" || k == "type") return pick({"\"a\"", "\"b\"", "\"\"", "null", "5"});
                       return d.Value(1, {"a"});
                     });
    }
    std::vector<jg::Node> docs{doc};
    std::string why = DiffersFromTheTree(jg::Body(docs), envelope, now);
    if (why.empty()) continue;
    // A smaller body is kept as long as it still differs, whatever the difference is, so the
    // shrunk case may show another mismatch than the one first found.
    docs = jg::Shrink(docs, [&](const std::vector<jg::Node>& t) {
      return !DiffersFromTheTree(jg::Body(t), envelope, now).empty();
    });
    // The difference is worked out again for the shrunk body, so that the text printed belongs to
    // the body beside it. The body is quoted because it may hold bytes that are not UTF-8. FAIL
    // ends the test at the first mismatch.
    FAIL() << "seed " << gen.seed << " case " << n << (envelope ? ", an envelope" : "") << ":\n  "
           << base::Quote(jg::Body(docs)) << "\n" << DiffersFromTheTree(jg::Body(docs), envelope, now);
  }
}

}  // namespace
}  // namespace orvanel::intel

