/*
 * Checks the indicator parser from two sides. Fixed bodies with known answers cover format
 * detection, plain text, CSV and JSON, down to exact notes, counts and error messages. Comparisons
 * then set one reading against another: one thread against several, a body read whole against the
 * same body scanned while it arrives, and the JSON reader against the tree decoder's reading of
 * the same bytes. Drawn bodies feed those last comparisons; a failing one is shrunk and printed
 * with its seed. The helpers flatten a result to strings, so one comparison covers content, order
 * and count.
 */
#include "internal/intel/parse.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/intel/fetch.h"
#include "internal/json/json.h"
#include "internal/testutil/jsongen.h"
#include "internal/testutil/testutil.h"

namespace orvanel::intel {
namespace {

using detail::confidenceOf;
using detail::parseTime;

// Flattens the indicators to "type:value" strings in their order, so one vector comparison checks
// kind, cleaned value, order and count together. Threat, tags, confidence and times are left out
// and need checks of their own.
std::vector<std::string> Values(const Parsed& p) {
  std::vector<std::string> out;
  for (const auto& i : p.Indicators) out.push_back(i.Type + ":" + i.Value);
  return out;
}

// Builds a list with a chosen split of rows with and without a comma, below a comment that holds a
// comma itself.
std::string Lines(int commas, int plain) {
  std::string out = "# a comment, with a comma\n";
  for (int i = 0; i < commas; ++i) out += "a.example,x\n";
  for (int i = 0; i < plain; ++i) out += "b.example\n";
  return out;
}

TEST(Sniff, Table) {
  EXPECT_EQ(Sniff(""), "text");
  EXPECT_EQ(Sniff(" \n\t "), "text");
  // Of the ten rows that are not comments, eight hold a comma here and seven in the next check.
  // The share that turns a body into csv therefore lies above 70 % and not above 80 %; moving it
  // outside that range breaks one of the two.
  EXPECT_EQ(Sniff(Lines(8, 2)), "csv");
  EXPECT_EQ(Sniff(Lines(7, 3)), "text");
  EXPECT_EQ(Sniff(R"({"type": "bundle", "objects": []})"), "stix");
  // A lone object counts as STIX by its spec_version: the same type without that key, in the next
  // check, is plain JSON.
  EXPECT_EQ(Sniff(R"({"type": "indicator", "spec_version": "2.1"})"), "stix");
  EXPECT_EQ(Sniff(R"({"type": "indicator"})"), "json");
  // The byte order mark has to be passed over before the first character is judged, or the bracket
  // behind it would not be seen as JSON.
  EXPECT_EQ(Sniff("\xEF\xBB\xBF[1]"), "json");
  // A tab separates cells as well as a comma does.
  EXPECT_EQ(Sniff("a\tb\nc\td\n"), "csv");
}

TEST(Parse, EmptyAndUnknown) {
  auto p = Parse("  \n", "", std::nullopt);
  // A body of nothing but white space is a success with zero counts, not an error.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Format, "text");
  EXPECT_EQ(p->Read, 0);
  EXPECT_EQ(p->Skipped, 0);
  EXPECT_EQ(Parse("x", "xml", std::nullopt).error().message(), "unknown format \"xml\"");
  // Just the start of the message is fixed here, since what follows the colon is the detail of why
  // the read failed.
  EXPECT_TRUE(Parse("x", "stix", std::nullopt).error().message().starts_with("the STIX bundle does not read: "));
}

TEST(Parse, TextList) {
  const std::string body =
      "# blocklist, updated daily\n"
      "; another comment\n"
      "\n"
      "192.0.2.7 # Emotet C2\r\n"
      "198.51.100.1 ssh scanner\n"
      "evil[.]example\n"
      "not-an-indicator\n";
  auto p = Parse(body, "", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Format, "text");
  // The two comment lines and the blank line are not counted. The four others are, including the
  // one that is refused: 4 read, 1 skipped, 3 indicators.
  EXPECT_EQ(p->Read, 4);
  EXPECT_EQ(p->Skipped, 1);
  // The defanged "evil[.]example" comes out as a plain domain.
  EXPECT_EQ(Values(*p), (std::vector<std::string>{"ip:192.0.2.7", "ip:198.51.100.1", "domain:evil.example"}));
  // Text behind a '#' on a value's line becomes its threat, without the carriage return that ends
  // this line. The next line has words but no '#', so they are dropped and its threat stays empty.
  EXPECT_EQ(p->Indicators[0].Threat, "Emotet C2");
  EXPECT_EQ(p->Indicators[1].Threat, "");
  // Rows also keeps the refused line, so it has one entry more than Indicators.
  EXPECT_EQ(p->Rows.size(), 4u);
  EXPECT_TRUE(p->Columns.empty());
}

TEST(Parse, LineTooLong) {
  // One byte past the limit fails the whole parse, even though a good line stands before the long
  // one: there is no partial result.
  std::string text = "a.example\n" + std::string(kTextLineLimit + 1, 'a') + "\n";
  EXPECT_EQ(Parse(text, "text", std::nullopt).error().message(), "line too long");
  std::string csv = "ip,x\n" + std::string(kCSVLineLimit + 1, 'a') + "\n";
  EXPECT_EQ(Parse(csv, "csv", std::nullopt).error().message(), "line too long");
  // A CSV row may be longer than a text line. This one holds 8 bytes more than twice
  // kTextLineLimit, so kCSVLineLimit has to stay at least that large for the check to pass.
  std::string fits = "ip,x\n1.2.3.4," + std::string(kTextLineLimit * 2, 'a') + "\n";
  EXPECT_TRUE(Parse(fits, "csv", std::nullopt).has_value());
}

TEST(Parse, CSVCommentHeader) {
  // The second comment has two names and the rows have two cells, so it serves as the header. The
  // quoted comma in the first row must not split its cell, or that row would have three.
  const std::string body =
      "# generated 2024-05-01\n"
      "# ip, threat\n"
      "\"192.0.2.7\",\"Emotet, epoch 4\"\n"
      "198.51.100.1,Qakbot\n";
  auto p = Parse(body, "", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Format, "csv");
  // Header is true although no data row was used up for it: both rows still count in Read.
  EXPECT_TRUE(p->Header);
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"ip", "threat"}));
  EXPECT_EQ(p->Read, 2);
  EXPECT_EQ(Values(*p), (std::vector<std::string>{"ip:192.0.2.7", "ip:198.51.100.1"}));
  EXPECT_EQ(p->Indicators[0].Threat, "Emotet, epoch 4");
  ASSERT_TRUE(p->Mapping);
  EXPECT_EQ(p->Mapping->Value, "ip");
  EXPECT_EQ(p->Mapping->Threat, "threat");
  // Notes are compared as a whole vector, so their order is part of the contract: first where the
  // names come from, then that the mapping was guessed.
  EXPECT_EQ(p->Notes, (std::vector<std::string>{"the column names come from the comment above the first row",
                                                "the columns were mapped by their names and contents; check them"}));
  // The same comment above rows of three cells is ignored.
  auto q = Parse("# ip, threat\n192.0.2.7,x,y\n", "csv", std::nullopt);
  ASSERT_TRUE(q.has_value());
  // Two names cannot label three cells, so the columns fall back to their numbers as text, counted
  // from "1". The mapping then refers to a column by that number.
  EXPECT_FALSE(q->Header);
  EXPECT_EQ(q->Columns, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(q->Mapping->Value, "1");
}

TEST(Parse, CSVHeaderWithBOMAndTimes) {
  // The byte order mark is a literal of its own because the next character is an 'f'. A hex escape
  // in C++ takes as many hex digits as follow, so joined up, \xBF would swallow it.
  const std::string body =
      "\xEF\xBB\xBF" "first_seen_utc,dst_ip,dst_port,c2_status,last_online,malware\n"
      "2024-03-05 10:00:00 PST,192.0.2.7,443,online,2024-03-06,Emotet\n"
      "2024-03-05 10:00:00,198.51.100.1,8080,offline,,QakBot\n";
  auto p = Parse(body, "", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // If the mark were left on the first cell, the name would not match and FirstSeen below would
  // stay unmapped.
  EXPECT_EQ(p->Columns[0], "first_seen_utc");
  const Mapping& m = *p->Mapping;
  EXPECT_EQ(m.Value, "dst_ip");
  EXPECT_EQ(m.FirstSeen, "first_seen_utc");
  EXPECT_EQ(m.LastSeen, "last_online");
  EXPECT_EQ(m.Threat, "malware");
  ASSERT_EQ(p->Indicators.size(), 2u);
  // PST is eight hours behind UTC, so 10:00 becomes 18:00 UTC. The next row has the same clock
  // time without a zone and is taken as UTC, 28,800 seconds earlier.
  EXPECT_EQ(p->Indicators[0].FirstSeen, absl::FromUnixSeconds(1709661600));  // 18:00Z
  EXPECT_EQ(p->Indicators[1].FirstSeen, absl::FromUnixSeconds(1709632800));
  // A date without a time stands for midnight UTC, here the start of 6 March.
  EXPECT_EQ(p->Indicators[0].LastSeen, absl::FromUnixSeconds(1709683200));
}

TEST(Parse, CSVGuesses) {
  auto p = Parse("url,ioc,threat\nhttp://a.example/,b.example,x\n", "csv", std::nullopt);
  ASSERT_TRUE(p.has_value());
  // Both the "url" and the "ioc" column hold usable values, and "url" comes first; the name "ioc"
  // still wins.
  EXPECT_EQ(p->Mapping->Value, "ioc");
  EXPECT_EQ(p->Mapping->Threat, "threat");
  // No recognisable names: the column with most classified cells.
  auto q = Parse("alpha,beta,gamma\nx,a.example,1.2.3.4\ny,b.example,z\n", "csv", std::nullopt);
  ASSERT_TRUE(q.has_value());
  // "beta" has two cells that classify as indicators and "gamma" has one, so content decides once
  // the names say nothing.
  EXPECT_EQ(q->Mapping->Value, "beta");
  EXPECT_EQ(Values(*q), (std::vector<std::string>{"domain:a.example", "domain:b.example"}));
  // A first row holding an address is no header; a saved mapping naming "1" reads it.
  Mapping m{.Value = "1"};
  auto r = Parse("192.0.2.7,a\n192.0.2.8,b\n", "csv", m);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->Header);
  EXPECT_EQ(r->Read, 2);
  // A mapping given by the caller is no guess, so the note asking to check the mapping must be
  // absent.
  EXPECT_EQ(r->Notes.size(), 0u);
  // Only comments: empty, no error. Only a header: no value column.
  auto s = Parse("# a\n# b\n", "csv", std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Columns.empty());
  EXPECT_FALSE(s->Mapping);
  EXPECT_EQ(Parse("alpha,beta\n", "csv", std::nullopt).error().message(),
            "no column holds indicators: choose the column of values in the mapping");
  // A mapping that names an unknown column is an error rather than a fall back to guessing, and
  // the message lists the real columns to choose from.
  Mapping bad{.Value = "nope"};
  EXPECT_EQ(Parse("alpha,beta\n1.2.3.4,x\n", "csv", bad).error().message(),
            "the mapping's value column \"nope\" is not a column of this file (alpha, beta)");
}

TEST(Parse, JSONDataList) {
  const std::string body = R"({"query_status":"ok","data":[
    {"ioc_value":"192.0.2.7:443","ioc_type":"ip:port","threat_type":"botnet_cc","confidence_level":75,
     "first_seen":"2024-05-01 10:00:00 UTC","tags":["Emotet","c2"],"reference":null},
    {"ioc_value":"evil.example","ioc_type":"domain","threat_type":"payload","confidence_level":"0.5","tags":null},
    {"ioc_value":"bogus","ioc_type":"domain"},
    7
  ]})";
  auto p = Parse(body, "", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->Format, "json");
  // The list has four elements. The bare 7 is no record and is not counted at all; "bogus" is
  // counted and then refused, although its record calls it a domain. That leaves 3 read and 1
  // skipped.
  EXPECT_EQ(p->Read, 3);
  EXPECT_EQ(p->Skipped, 1);
  EXPECT_EQ(Values(*p), (std::vector<std::string>{"ip:192.0.2.7", "domain:evil.example"}));
  EXPECT_EQ(p->Indicators[0].Confidence, 75);
  // A score written as a string works like a number, and one with a decimal point up to 1 is a
  // fraction: "0.5" gives 50.
  EXPECT_EQ(p->Indicators[1].Confidence, 50);
  EXPECT_EQ(p->Indicators[0].Tags, (std::vector<std::string>{"emotet", "c2"}));
  EXPECT_EQ(p->Indicators[0].Threat, "botnet_cc");
  EXPECT_EQ(p->Indicators[0].FirstSeen, absl::FromUnixSeconds(1714557600));
  const Mapping& m = *p->Mapping;
  EXPECT_EQ(m.Value, "ioc_value");
  EXPECT_EQ(m.Type, "ioc_type");
  EXPECT_EQ(m.Path, "data");
  // Columns are the union of the records' keys in alphabetical order, not in order of appearance.
  // The cell index used below depends on that: "tags" is at 5.
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"confidence_level", "first_seen", "ioc_type", "ioc_value",
                                                  "reference", "tags", "threat_type"}));
  // The row shows the tags as they were written, joined with a comma, while the indicator's own
  // tags above are in lower case.
  EXPECT_EQ(p->Rows[0][5], "Emotet,c2");
  EXPECT_EQ(p->Notes, (std::vector<std::string>{"the indicators are the list at \"data\"",
                                                "the keys were mapped by their names and contents; check them"}));
}

TEST(Parse, JSONLinesAndShapes) {
  const std::string lines =
      "{\"type\":\"metadata\",\"count\":2}\n"
      "{\"indicator\":\"a.example\",\"meta\":{\"score\":\"high\"}}\n"
      "{\"indicator\":\"b.example\",\"meta\":{\"score\":\"low\"}}\n";
  // The dotted name reaches into a nested object: "meta.score" is the key "score" inside "meta".
  Mapping m{.Value = "indicator", .Confidence = "meta.score"};
  auto p = Parse(lines, "json", m);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Of the three lines the metadata record is left out of the count, so two remain.
  EXPECT_EQ(p->Read, 2);
  // Words stand for fixed scores: "high" gives 85 and "low" gives 30.
  EXPECT_EQ(p->Indicators[0].Confidence, 85);
  EXPECT_EQ(p->Indicators[1].Confidence, 30);
  EXPECT_EQ(p->Notes, (std::vector<std::string>{"read as one JSON object per line"}));

  auto s = Parse(R"(["a.example", "1.2.3.4", 5])", "json", std::nullopt);
  ASSERT_TRUE(s.has_value());
  // Bare strings in a list have no key, so they are put under a column called "value". The number
  // 5 beside them is not counted.
  EXPECT_EQ(s->Columns, (std::vector<std::string>{"value"}));
  EXPECT_EQ(s->Read, 2);

  auto r = Parse(R"({"results":[{"host":"a.example","x":{"b":1,"a":[2]}}]})", "json", std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Mapping->Path, "results");
  // A nested value appears in its cell as compact JSON with sorted keys, so {"b":1,"a":[2]} is
  // shown with "a" first.
  EXPECT_EQ(r->Rows[0][1], R"({"a":[2],"b":1})");

  const std::string no_key = "no key holds indicators: choose the key of values in the mapping";
  EXPECT_EQ(Parse("[]", "json", std::nullopt).error().message(), no_key);
  // An empty list, at the top or under a key, gives the same error as records without a usable
  // key, because there is nothing to guess from.
  EXPECT_EQ(Parse(R"({"data":[]})", "json", std::nullopt).error().message(), no_key);
  EXPECT_EQ(Parse("42", "json", std::nullopt).error().message(), "the JSON is neither a list nor an object");
  Mapping path{.Value = "v", .Path = "a.b"};
  // The path leads to the number 3. A path that exists but does not end at a list is an error, not
  // an empty result.
  EXPECT_EQ(Parse(R"({"a":{"b":3}})", "json", path).error().message(), "\"a.b\" in the JSON is not a list");
  EXPECT_TRUE(Parse("{\"a\":", "json", std::nullopt).error().message().starts_with("the body is not JSON: "));
  // Here the first line is a complete value and the second is cut off, so the message speaks of
  // JSON lines. The body before it broke in its first value and is called plain JSON.
  auto bad_lines = Parse("{\"a\":1}\n{\"b\":", "json", std::nullopt);
  ASSERT_FALSE(bad_lines.has_value());
  EXPECT_TRUE(bad_lines.error().message().starts_with("the body is not JSON lines: ")) << bad_lines.error().message();
  // Nesting this deep has to come back as an ordinary error; a reader that recursed without a
  // bound would run out of stack instead.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto d = Parse(deep, "json", std::nullopt);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().message().starts_with("the body is not JSON")) << d.error().message();
}

// Bodies past the reader's 1 MiB batches and its 64 KiB list copy limit.
TEST(Parse, JSONLargeBodies) {
  // An escaped quote followed by brackets and commas at every offset of a
  // 64-byte block: the scanner must not end the string there.
  std::string records;
  for (int i = 0; i < 30000; ++i) {
    if (i) records += ",\n";
    // In the JSON text this tail is an escaped quote, then ],{ and then an escaped backslash right
    // before the closing quote. A scanner has to see that the first quote is text and that the
    // second, behind two backslashes, really ends the string.
    std::string threat = std::string(i % 70, 'a') + "\\\"],{\\\\";
    records += "{\"ioc\":\"h" + std::to_string(i) + ".example\",\"threat\":\"" + threat + "\"}";
  }
  // A better value key shows first after the 50 records the guess starts from.
  records += ",{\"ioc_value\":\"late.example\"}";
  // A list of over 100,000 bytes, nearly all white space, which goes past the 64 KiB copy limit
  // before the real list is reached. It holds one number, so it is no candidate for the
  // indicators.
  std::string junk = "[" + std::string(100000, ' ') + "1]";
  const std::string body = "{\"junk\":" + junk + ",\"data\":[" + records + "],\"n\":1}";
  // Guards the test itself: with a body of 2 MiB or less, the records might not span several
  // batches and the checks below would prove little.
  ASSERT_GT(body.size(), size_t{2} << 20);
  auto p = Parse(body, "", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The last record's better key replaces the earlier guess for the whole body. All 30,001 records
  // are read, but the 30,000 that have "ioc" alone no longer yield an indicator.
  EXPECT_EQ(p->Mapping->Value, "ioc_value");
  EXPECT_EQ(p->Mapping->Path, "data");
  EXPECT_EQ(p->Read, 30001);
  EXPECT_EQ(Values(*p), (std::vector<std::string>{"domain:late.example"}));
  EXPECT_EQ(p->Columns, (std::vector<std::string>{"ioc", "ioc_value", "threat"}));

  Mapping m{.Value = "ioc", .Threat = "threat"};
  auto q = Parse(body, "json", m);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // With the mapping fixed to "ioc" it is the other way round: the 30,000 generated records count
  // and the late one, which lacks that key, gives nothing.
  ASSERT_EQ(q->Indicators.size(), 30000u);
  // The run of 'a' is i % 70 long, so indexes 63, 64 and 65 put the escape on either side of a
  // 64-byte length. Index 29999 checks the far end of the body, with 39 letters.
  for (int i : {0, 1, 63, 64, 65, 29999})
    EXPECT_EQ(q->Indicators[i].Threat, std::string(i % 70, 'a') + "\"],{\\") << i;
  // Rows is a capped sample of the records, while Indicators holds them all.
  EXPECT_EQ(q->Rows.size(), 12u);

  // The same records as JSON lines, with a control character late in a string.
  std::string lines;
  for (int i = 0; i < 30000; ++i) lines += "{\"ioc\":\"h" + std::to_string(i) + ".example\"}\n";
  auto l = Parse(lines, "json", std::nullopt);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_EQ(l->Indicators.size(), 30000u);
  std::string bad = lines;
  // The file ends in l, e, quote, brace and newline, so the fifth byte from the end is the 'l' of
  // the last "example". A raw control character is not allowed inside a JSON string, and one in
  // the last record refuses the whole body in spite of all the good ones before it.
  bad[bad.size() - 5] = '\x01';
  EXPECT_TRUE(Parse(bad, "json", std::nullopt).error().message().starts_with("the body is not JSON lines: "));
}

TEST(Parse, JSONOddKeysAndBrokenBodies) {
  // A list under an escaped key is found by its unescaped name.
  auto p = Parse(R"({"i\u00f1":["a.example"]})", "json", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The path holds the decoded key in UTF-8, where U+00F1 is the two bytes C3 B1, not the escape
  // as it was written.
  EXPECT_EQ(p->Mapping->Path, "i\xC3\xB1");
  EXPECT_EQ(p->Read, 1);
  // A list key with a point is then read as a path.
  EXPECT_EQ(Parse(R"({"a.b":["a.example"]})", "json", std::nullopt).error().message(),
            "\"a.b\" in the JSON is not a list");
  // Unclosed strings and brackets fail, whatever follows.
  for (std::string body : {R"({"a.b": ";x", "ioc: 1, "c": "1::2"})", R"([{"a":1},{"b":[)", R"({"a":1}})"}) {
    auto r = Parse(body, "json", std::nullopt);
    ASSERT_FALSE(r.has_value()) << body;
    // This prefix begins both the plain and the JSON lines message, so the check holds whichever
    // way the body is refused.
    EXPECT_TRUE(r.error().message().starts_with("the body is not JSON")) << r.error().message();
  }
}

// Escapes, unicode, nested lists and objects, duplicate keys, zones, scores
// and broken records, read as the reader has always read them.
TEST(Parse, JSONTricky) {
  // One body and all it should give. A case is run as "json" without a mapping, so the guess of
  // list and keys is tested along with the values.
  struct Case {
    // err is the full message of a refusal. When it is empty the body must read, and the other
    // fields are compared.
    std::string body, err;
    // read includes refused records. In the second case seven records are read; the accented host,
    // the plain words, the number and the null are refused, which leaves 4 skipped and 3
    // indicators. A metadata record is in neither count.
    int64_t read, skipped;
    // Notes and indicators are compared in order. Two records with the zone "XYZ" give one note,
    // and their times stay at 10:00, whereas EST moves 10:00 to 15:00 UTC. Seconds as a number and
    // milliseconds as a string give the same instant.
    std::vector<std::string> notes, indicators;
  } cases[] = {
      {R"j({"data":[{"ioc_value":"host-1.evil.example","ioc_type":"domain","threat_type":"botnet_cc","confidence_level":80,"first_seen":"2024-05-01 10:00:00 UTC"},{"ioc_value":"host-2.evil.example","ioc_type":"domain","threat_type":"botnet_cc","confidence_level":80,"first_seen":"2024-05-01 10:00:00 UTC"}]})j",
       R"j()j",
       2,
       0,
       {R"j(the indicators are the list at "data")j", R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"host-1.evil.example","confidence":80,"threat":"botnet_cc","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"host-2.evil.example","confidence":80,"threat":"botnet_cc","first_seen":"2024-05-01T10:00:00Z"})j"}},
      {R"j({"data":[{"ioc":"h\u0065llo.example","threat":"caf\u00e9 \"q\" \\ x","tags":["A","b",["c","d"],{"z":1,"a":2},null,7],"confidence":"85%"},{"ioc":"h\u00e9llo.example"},{"ioc":"evil[.]example","first_seen":"2024-05-01T10:00:00Z","last_seen":"2024-05-01T10:00:00Z"},{"ioc":"not a value"},{"ioc":12},{"ioc":null},{"ioc":"1.2.3.4","confidence":"0.5","tags":"x;y|z"}]})j",
       R"j()j",
       7,
       4,
       {R"j(the indicators are the list at "data")j", R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"hello.example","confidence":85,"threat":"café \"q\" \\ x","tags":["a","b","c","d","{\"a\":2","\"z\":1}","7"]})j",
        R"j({"type":"domain","value":"evil.example","first_seen":"2024-05-01T10:00:00Z","last_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"ip","value":"1.2.3.4","confidence":50,"tags":["x","y","z"]})j"}},
      {R"j({"results":[{"value":"a.example","first_seen":"2024-05-01 10:00:00 EST"},{"value":"b.example","first_seen":"2024-05-01 10:00:00 EST"},{"value":"c.example","first_seen":"2024-05-01 10:00:00 XYZ"},{"value":"d.example","first_seen":"2024-05-01 10:00:00 XYZ"},{"value":"e.example","first_seen":1714557600},{"value":"f.example","first_seen":"1714557600000"}]})j",
       R"j()j",
       6,
       0,
       {R"j(the indicators are the list at "results")j", R"j(the keys were mapped by their names and contents; check them)j", R"j(times in zone "XYZ" were read as UTC)j"},
       {R"j({"type":"domain","value":"a.example","first_seen":"2024-05-01T15:00:00Z"})j",
        R"j({"type":"domain","value":"b.example","first_seen":"2024-05-01T15:00:00Z"})j",
        R"j({"type":"domain","value":"c.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"d.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"e.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"f.example","first_seen":"2024-05-01T10:00:00Z"})j"}},
      {R"j([{"url":"hxxp://x.example/a\/b","date_added":"2024-05-01 10:00:00"},{"url":"http://x.example/\u00e9\ud83d\ude00","date_added":"2024-05-01 10:00:00"},"plain.example",{"type":"metadata","url":"http://meta.example/"},{"url":"http://y.example/","date_added":"2024-05-01 10:00:00","url":"http://dup.example/"}])j",
       R"j()j",
       4,
       3,
       {R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"plain.example"})j"}},
      {R"j({"ioc":"1.2.3.4","confidence":"007"})j",
       R"j()j",
       1,
       0,
       {R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"ip","value":"1.2.3.4","confidence":7})j"}},
      {R"j({"ioc":"1.2.3.4"})j",
       R"j()j",
       1,
       0,
       {R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"ip","value":"1.2.3.4"})j"}},
      {R"j({"ioc":"5.6.7.8","score":100})j",
       R"j()j",
       1,
       0,
       {R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"ip","value":"5.6.7.8","confidence":100})j"}},
      {R"j({"data":[{"ioc":"a.example","score":"101"},{"ioc":"b.example","score":101},{"ioc":"c.example","score":0},{"ioc":"d.example","score":"high"},{"ioc":"e.example","score":" 60 "},{"ioc":"f.example","score":1},{"ioc":"g.example","score":1.0},{"ioc":"h.example","score":"\u0038\u0030"}]})j",
       R"j()j",
       8,
       0,
       {R"j(the indicators are the list at "data")j", R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"a.example"})j",
        R"j({"type":"domain","value":"b.example"})j",
        R"j({"type":"domain","value":"c.example"})j",
        R"j({"type":"domain","value":"d.example","confidence":85})j",
        R"j({"type":"domain","value":"e.example","confidence":60})j",
        R"j({"type":"domain","value":"f.example","confidence":1})j",
        R"j({"type":"domain","value":"g.example","confidence":100})j",
        R"j({"type":"domain","value":"h.example","confidence":80})j"}},
      {R"j({"data":[{"ioc":"a.example","x":"\u0000"},{"ioc":"b.example\t"},{"ioc":"c.example","threat":"line\nbreak"}]})j",
       R"j()j",
       3,
       0,
       {R"j(the indicators are the list at "data")j", R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"a.example"})j",
        R"j({"type":"domain","value":"b.example"})j",
        R"j({"type":"domain","value":"c.example","threat":"line break"})j"}},
      {R"j({"data":[{"ioc":"a.example"},{"ioc":"b.example",]})j",
       R"j(the body is not JSON: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.)j",
       0,
       0,
       {},
       {}},
      {R"j({"data":[{"ioc":"a.example","first_seen":"2024-05-01 10:00:00 UTC"},{"ioc":"b.example","first_seen":"2024-05-01 10:00:00 UTC "},{"ioc":"c.example","first_seen":"2024-05-01 10:00:00 UTC"},{"ioc":"d.example","first_seen":"bad"},{"ioc":"e.example","first_seen":"bad"}]})j",
       R"j()j",
       5,
       0,
       {R"j(the indicators are the list at "data")j", R"j(the keys were mapped by their names and contents; check them)j"},
       {R"j({"type":"domain","value":"a.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"b.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"c.example","first_seen":"2024-05-01T10:00:00Z"})j",
        R"j({"type":"domain","value":"d.example"})j",
        R"j({"type":"domain","value":"e.example"})j"}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.body, "json", std::nullopt);
    // A refused body has no result to look at, so the case ends once the message is checked.
    if (!c.err.empty()) {
      ASSERT_FALSE(p.has_value()) << c.body;
      EXPECT_EQ(p.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.body << ": " << p.error().message();
    EXPECT_EQ(p->Read, c.read) << c.body;
    EXPECT_EQ(p->Skipped, c.skipped) << c.body;
    EXPECT_EQ(p->Notes, c.notes) << c.body;
    // The encoded form shows how tags are flattened: a nested list is merged in, null is dropped,
    // and an object is written as JSON with sorted keys and then split at its comma. That is why
    // one case expects the two tags {"a":2 and "z":1}.
    std::vector<std::string> got;
    // Encoding leaves out what is not set, so a score of 0, 101 or "101" shows as an indicator
    // without confidence. A score of 1 shows as 1, but 1.0 is read as a fraction and shows as 100.
    for (const auto& i : p->Indicators) got.push_back(json::Encode(ToJSON(i)));
    EXPECT_EQ(got, c.indicators) << c.body;
  }
}

// Bodies of several batches read by one thread and by several: the same
// answer, field for field, or the same error. Things the later batches hold
// alone: a key, the first unknown zone (and a second one after it), metadata
// records, refused values, escapes, and in the broken bodies errors in two
// batches (the first is the answer).
// body fed to a scan as it arrives, piece bytes at a time, then read from
// the scan's layout; *used says whether the layout served. With served, the
// body ends only once the scan has read a batch ahead (the end drops those
// not begun, so otherwise whether any is read is the scheduler's choice),
// and *served adds how many of them the read took.
base::Status ParseAsItArrives(std::string_view body, const std::optional<Mapping>& mapping, size_t piece, Parsed* out,
                              bool whole, bool* used = nullptr, size_t* served = nullptr) {
  // Declared before the scan that is built on it, so it is also destroyed after it.
  arrivingBody in(1);
  detail::jsonScan scan(in, mapping);
  bool ahead_in_time = true;
  // The thread shares this function's locals by reference. They are safe to read without a lock
  // once join has returned, and the code below touches them from then on.
  std::thread fill([&] {
    // piece must be above zero, or this loop would not advance. The last piece may be shorter,
    // because substr stops at the end of the body.
    for (size_t at = 0; at < body.size(); at += piece) {
      in.append(body.substr(at, piece));
      std::this_thread::yield();
    }
    if (served) {
      // Generous: a batch is a few milliseconds' work on an idle machine.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (scan.cachedSoFar() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          // A timeout just sets a flag and leaves the loop, so the body is still ended and the
          // thread can be joined. The failure is reported after the join, from the calling thread.
          ahead_in_time = false;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    in.end(whole);
  });
  fill.join();
  if (!ahead_in_time) ADD_FAILURE() << "no batch was read ahead in 120 s while the whole body was in";
  // The text moved out here backs the views made below, so it has to live until the parse is done.
  std::string all = in.take();
  std::string_view trimmed = all;
  if (trimmed.starts_with("\xEF\xBB\xBF")) trimmed.remove_prefix(3);
  // The scan is asked about the text without its mark and outer white space. The parse below gets
  // the text with just the mark removed and does its own trimming.
  bool scanned = scan.scanned(base::TrimSpace(trimmed));
  if (used) *used = scanned;
  auto st = detail::parseJSON(trimmed, mapping, out, 2, &scan);
  // Read after the parse, because the count is of batches the parse took. It is added to the
  // caller's number, which therefore has to start at a known value.
  if (served) *served += scan.readAhead().second;
  return st;
}

TEST(Parse, JSONScanAsItArrives) {
  struct Case {
    std::string body;
    bool served;  // the scan's layout is used
  } cases[] = {
      {"{\"data\":[{\"v\":\"a.example\"},{\"v\":\"b.example\"}]}", true},
      {"\xEF\xBB\xBF \n [\"a.example\", \"b\\\\\\\"c.example\"]\r\n\n", true},
      {"{\"v\":\"a.example\"}\n{\"v\":\"b.example\"} 12 \"c.example\"\ntrue", true},
      {"{\"meta\":{\"x\":[1,[2,{\"y\":[]}]]},\"items\":[\"a.example\",\"b.example\"]}\n", true},
      // Cut short, in a record, a string and an escape.
      {"{\"data\":[{\"v\":\"a.example\"},{\"v\":\"b.ex", false},
      {"[\"ab\n\n", false},
      {"[\"a\\", false},
      {"{\"data\":[{\"v\":\"a.example\"}]}]", false},
      // White space that a trim of the whole body takes, and bytes after
      // the value that only look like it.
      {"{\"data\":[\"a.example\"]}\f\v", true},
      // (long enough for the block that holds the end of the list to be
      // scanned before the last bytes are in)
      {"[\"a.example\"]" + fmt::format("{}", fmt::join(std::vector<std::string_view>(40, "\xC2\xA0"), "")), true},
      {"[\"a.example\"]" + std::string(70, '\t'), true},
      {"[\"a.example\"]\xC2\xA1", true},
      {"\xC2\xA0[\"a.example\"]", false},
      {"\"a.example\"\n\"b.example\"\n", false},
      {"a.example,b\n", false},
  };
  for (const auto& c : cases) {
    Parsed whole;
    std::string_view b = c.body;
    // detail::parseJSON is called directly here, so the byte order mark has to be removed first,
    // as the helper does for the arriving body.
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    auto want = detail::parseJSON(b, std::nullopt, &whole, 2);
    // Result or error message, either way one string, so a broken body is held to the same answer
    // as a sound one.
    std::string want_text = want ? *json::Marshal(whole) : want.error().message();
    // Pieces of one byte cut the body at each possible place, including inside escapes and the
    // byte order mark; the last size delivers it in one go.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.body.size()}) {
      Parsed got;
      bool used = false;
      auto st = ParseAsItArrives(c.body, std::nullopt, piece, &got, true, &used);
      EXPECT_EQ(st ? *json::Marshal(got) : st.error().message(), want_text) << c.body << ", pieces of " << piece;
      // Whether the layout is used must depend on the body, not on how it was cut. When it is not
      // used, the answer above still has to be the same, because the parse then reads the body
      // without it.
      EXPECT_EQ(used, c.served) << c.body << ", pieces of " << piece;
      // A piece size of 0 gives the reference layout. A body whose layout cannot be used has to
      // report that it gave way, for each cut.
      EXPECT_EQ(detail::scanLayoutText(c.body, piece), c.served ? detail::scanLayoutText(c.body, 0) : "gave way")
          << c.body << ", pieces of " << piece;
    }
  }
  // A body the fetch did not get whole is never scanned as one.
  Parsed got;
  // Starts as true so that the false expected below can only come from the call.
  bool used = true;
  auto st = ParseAsItArrives("[\"a.example\"]", std::nullopt, 3, &got, false, &used);
  EXPECT_TRUE(st);
  EXPECT_FALSE(used);
}

TEST(Parse, JSONThreadsAgree) {
  // Builds record i of n from these two numbers alone, so each run compares the same bytes. The
  // remainders mix addresses, defanged links, refused values, escaped hosts and ordinary domains.
  auto record = [](size_t i, size_t n) {
    std::string r = "{\"ioc_value\":\"";
    switch (i % 13) {
      // The two middle octets stay below 250, so the address is valid for any i. Record 507, for
      // example, gives 10.7.2.1.
      case 0: r += "10." + std::to_string(i % 250) + "." + std::to_string(i / 250 % 250) + ".1"; break;
      case 1: r += "hxxps://evil-" + std::to_string(i) + "[.]example/P?q=" + std::to_string(i); break;
      case 2: r += "not a value " + std::to_string(i); break;  // refused
      case 3: r += "h\\u00e9st-" + std::to_string(i) + ".example"; break;
      default: r += "host-" + std::to_string(i) + ".evil-" + std::to_string(i % 97) + ".example";
    }
    r += "\",\"ioc_type\":\"" + std::string(i % 13 == 0 ? "ip" : i % 13 == 1 ? "url" : "domain") + "\"";
    r += ",\"threat_type\":\"bot\\\"net " + std::to_string(i % 5) + "\"";
    // Each seventh record has a score of 150, which is out of range; the others run from 0 to 100.
    r += ",\"confidence_level\":" + std::to_string(i % 7 == 0 ? 150 : i % 101);
    r += ",\"tags\":[\"A" + std::to_string(i % 3) + "\",\"b\",null," + std::to_string(i % 4) + "]";
    // For n = 20000, records up to 6666 alternate between UTC and EST, 6667 to 10000 have QRS and
    // the later ones XYZ. The first unknown zone thus appears well into the body, and threads
    // working further on can meet XYZ before another reaches QRS.
    std::string zone = i > n / 2 ? "XYZ" : i > n / 3 ? "QRS" : i % 2 ? "EST" : "UTC";
    r += ",\"first_seen\":\"2024-05-01 10:00:0" + std::to_string(i % 10) + " " + zone + "\"";
    // This key first appears at record 15004 of 20000, so a column list taken from the early
    // batches alone would miss it.
    if (i > n * 3 / 4 && i % 11 == 0) r += ",\"late_key\":1";
    // Repeats the value key in a few records, where the last value has to win in each way of
    // reading.
    if (i % 500 == 7) r += ",\"ioc_value\":\"dup.example\"";
    return r + "}";
  };
  // Puts the records under "data". An index named in broken gets that text instead of a record,
  // and each thousandth of the others becomes a metadata record.
  auto list = [&](size_t n, const std::vector<std::pair<size_t, std::string>>& broken) {
    std::string out = "{\"query_status\":\"ok\",\"data\":[";
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ",\n";
      auto b = std::find_if(broken.begin(), broken.end(), [&](const auto& x) { return x.first == i; });
      if (b != broken.end()) out += b->second;
      else if (i % 1000 == 999) out += "{\"type\":\"metadata\",\"ioc_value\":\"meta.example\"}";
      else out += record(i, n);
    }
    return out + "]}";
  };
  auto lines = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += record(i, n) + "\n";
    return out;
  };
  const size_t n = 20000;
  // Names the keys but no path, so the reader skips the guess of keys and still has to find the
  // list at "data" by itself.
  const Mapping given{.Value = "ioc_value", .Type = "ioc_type", .Confidence = "confidence_level",
                      .Threat = "threat_type", .Tags = "tags", .FirstSeen = "first_seen"};
  struct Case {
    std::string name, body;
    std::optional<Mapping> mapping;
  } cases[] = {
      {"list", list(n, {}), std::nullopt},
      {"list, mapping given", list(n, {}), given},
      {"lines", lines(n), std::nullopt},
      {"lines, mapping given", lines(n), given},
      // More batches than the threads may read ahead of the ones taken.
      {"lines, many batches", lines(3 * n), given},
      {"an atom and a number broken late", list(n, {{n * 2 / 3, "{\"ioc_value\":\"a.example\",\"confidence_level\":tru}"},
                                                 {n - 10, "{\"ioc_value\":\"b.example\",\"confidence_level\":-}"}}),
       std::nullopt},
      {"a number broken late, mapping given",
       list(n, {{n / 2, "{\"ioc_value\":\"a.example\",\"confidence_level\":-}"},
                {n - 10, "{\"ioc_value\":\"b.example\",\"confidence_level\":tru}"}}),
       given},
  };
  // Turns success or failure into one string. Notes and columns are added on their own so that a
  // difference in them is easy to find.
  auto text = [](const base::Status& st, const Parsed& p) {
    if (!st) return "error: " + st.error().message();
    std::string out = *json::Marshal(p) + "\n";
    out += "zone notes and columns: " + *json::Marshal(p.Notes) + *json::Marshal(p.Columns);
    return out;
  };
  for (const auto& c : cases) {
    // Guards the test: a body that fits in one batch would leave the threads nothing to share.
    ASSERT_GT(c.body.size(), size_t{3} << 20) << c.name;
    Parsed one;
    // The reading by one thread is the reference for all the others below.
    const std::string want = text(detail::parseJSON(c.body, c.mapping, &one, 1), one);
    for (size_t threads : {2, 5}) {
      Parsed many;
      const std::string got = text(detail::parseJSON(c.body, c.mapping, &many, threads), many);
      EXPECT_EQ(got.size(), want.size()) << c.name << ", " << threads << " threads";
      // Comparing inside EXPECT_TRUE and cutting the text to 2000 characters keeps a failure
      // readable; EXPECT_EQ would print both texts in full.
      EXPECT_TRUE(got == want) << c.name << ", " << threads << " threads: " << got.substr(0, 2000);
      // After an error there are no indicators to compare.
      if (got.starts_with("error")) continue;
      // The indicators are compared directly, in order, so batches put together in the wrong
      // sequence would fail here.
      EXPECT_TRUE(many.Indicators == one.Indicators) << c.name << ", " << threads << " threads";
    }
    // The same body scanned as it arrives, in pieces of odd sizes that cut
    // records, strings and escapes anywhere.
    // A whole list's batches are read ahead, and those serve its read.
    const bool ahead = c.name.starts_with("list");
    // The first two sizes are odd, and 65537 is one more than 64 KiB, so the cuts drift against
    // any block or batch whose size is a power of two.
    for (size_t piece : {size_t{4093}, size_t{65537}, size_t{1} << 20}) {
      Parsed streamed;
      size_t served = 0;  // batches read as the body arrived that served its read
      // The counter is passed just for lists. It makes the helper hold back the end of the body
      // until a batch has been read ahead; for the other bodies a null pointer is passed and the
      // end comes at once.
      const std::string got =
          text(ParseAsItArrives(c.body, c.mapping, piece, &streamed, true, nullptr, ahead ? &served : nullptr),
               streamed);
      EXPECT_TRUE(got == want) << c.name << ", pieces of " << piece << ": " << got.substr(0, 2000);
      if (ahead) {
        EXPECT_GT(served, 0u) << c.name << ", pieces of " << piece;
      }
      EXPECT_EQ(detail::scanLayoutText(c.body, piece), detail::scanLayoutText(c.body, 0)) << c.name;
    }
    if (c.name.starts_with("list")) {
      // Agreement alone would also hold if each reading lost most of the records, so a lower bound
      // is set on the reference itself.
      EXPECT_GT(one.Indicators.size(), n / 2) << c.name;
      // Record 1 traced through: the link is refanged and put in lower case, 1 % 101 gives the
      // confidence, "A1" becomes "a1", the null tag is dropped, and 10:00:01 EST becomes 15:00:01
      // UTC.
      EXPECT_EQ(json::Encode(ToJSON(one.Indicators[1])),
                R"({"type":"url","value":"https://evil-1.example/p?q=1","confidence":1,"threat":"bot\"net 1",)"
                R"("tags":["a1","b","1"],"first_seen":"2024-05-01T15:00:01Z"})");
      EXPECT_NE(want.find("late_key"), std::string::npos) << c.name;
      // The note must name QRS, the first unknown zone in the order of the body. The quotes carry
      // a backslash because the note is searched inside encoded JSON.
      EXPECT_NE(want.find("times in zone \\\"QRS\\\" were read as UTC"), std::string::npos) << c.name;
    } else if (c.name.find("broken") != std::string::npos) {
      EXPECT_TRUE(want.starts_with("error: the body is not JSON: ")) << c.name << ": " << want;
    }
  }
}

// What a parse gave, whole: the result's record, its indicators, or its
// refusal.
std::string Outcome(const base::Result<Parsed>& p) {
  if (!p) return "refused: " + p.error().message();
  std::string out = json::Marshal(*p).value_or("?");
  for (const auto& i : p->Indicators) out += "\n" + json::Encode(ToJSON(i));
  return out;
}

// Against the tree decoder's reading (the body written back from its tree):
// "" when they agree, else how they differ.
std::string DiffersFromTheTree(std::string_view body, const std::optional<Mapping>& m) {
  auto got = Parse(body, "json", m);
  auto tree = testutil::jsongen::Canonical(body);
  // When the tree decoder refuses the body, the reader has to refuse it too. The two messages are
  // not compared here.
  if (!tree) return got ? "read a body the tree decoder refuses: " + Outcome(got) : "";
  // Both sides go through the same Parse with the same mapping, so guessing and cleaning are alike
  // and a difference comes from how the JSON itself was read.
  std::string g = Outcome(got), w = Outcome(Parse(*tree, "json", m));
  if (g == w) return "";
  return "got\n" + g + "\nagainst the tree's\n" + w;
}

// A key given twice keeps its first place and last value, as the tree
// decoder reads it: the record's, the list's and a path's step's (the
// generator's finds; the first value was kept).
TEST(Parse, JSONKeysGivenTwiceKeepTheLast) {
  struct Case {
    std::string body;
    std::optional<Mapping> m;
    // The expected values follow the last occurrence. In one case "data" is first a list and then
    // 5, so it no longer counts as a list and "other" is used; in another a trailing null leaves
    // no value at all.
    std::vector<std::string> values;
  } cases[] = {
      {R"([{"ioc":"a.example","ioc":"b.example"}])", std::nullopt, {"domain:b.example"}},
      {R"([{"ioc":"a.example","\u0069oc":"b.example"}])", std::nullopt, {"domain:b.example"}},
      {R"([{"ioc":"a.example","ioc":null}])", std::nullopt, {}},
      {R"([{"ioc":"1.2.3.4","tags":["x"],"tags":"y"}])", Mapping{.Value = "ioc", .Tags = "tags"}, {"ip:1.2.3.4"}},
      {R"({"data":[{"ioc":"a.example"}],"data":[{"ioc":"b.example"}]})", std::nullopt, {"domain:b.example"}},
      {R"({"data":[{"ioc":"a.example"}],"data":5,"other":[{"ioc":"c.example"}]})", std::nullopt, {"domain:c.example"}},
      {R"({"x":{"y":[{"ioc":"a.example"}]},"x":{"y":[{"ioc":"b.example"}]}})", Mapping{.Value = "ioc", .Path = "x.y"},
       {"domain:b.example"}},
      {R"({"x":{"y":[{"ioc":"a.example"}],"y":[{"ioc":"b.example"}]}})", Mapping{.Value = "ioc", .Path = "x.y"},
       {"domain:b.example"}},
      {R"([{"a":{"b":"a.example"},"a":{"b":"b.example"}}])", Mapping{.Value = "a.b"}, {"domain:b.example"}},
      // The generator's first find: the preview's row showed the null.
      {R"([{"results":null,"results":5}])", Mapping{.Value = "a.b", .Threat = "threat", .Tags = "tags"}, {}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.body, "json", c.m);
    ASSERT_TRUE(p.has_value()) << c.body << ": " << p.error().message();
    EXPECT_EQ(Values(*p), c.values) << c.body;
    // The comparison also covers rows, columns and notes, which the list of values above does not
    // show.
    EXPECT_EQ(DiffersFromTheTree(c.body, c.m), "") << c.body;
  }
  // The tags of a repeated key are the last value's, a list or not.
  auto tags = Parse(R"([{"ioc":"1.2.3.4","tags":"y","tags":["p","q"]}])", "json", Mapping{.Value = "ioc", .Tags = "tags"});
  ASSERT_TRUE(tags.has_value());
  ASSERT_EQ(tags->Indicators.size(), 1u);
  // The table has a list followed by a string; this is the reverse. The earlier "y" must be
  // replaced, not merged with the later tags.
  EXPECT_EQ(tags->Indicators[0].Tags, (std::vector<std::string>{"p", "q"}));
}

// Bytes that are not UTF-8 and lone surrogates read as U+FFFD, as the tree
// decoder reads them (the body was refused), in a record, in a list's key
// and in a key a path passes.
TEST(Parse, JSONTextThatIsNotUTF8ReadsAsTheTreeDecoderReadsIt) {
  struct Case {
    std::string body;
    std::optional<Mapping> m;
    // The threat of the first indicator. With JSON lines that need not come from the first line:
    // there the first record has no "ioc" of its own, so the second one supplies it.
    std::string threat;
  } cases[] = {
      {"[{\"ioc\":\"a.example\",\"threat\":\"caf\xe9\"}]", std::nullopt, "caf\xef\xbf\xbd"},
      {R"([{"ioc":"a.example","threat":"x\ud800"}])", std::nullopt, "x\xef\xbf\xbd"},
      {"{\"d\xffta\":[],\"data\":[{\"ioc\":\"a.example\",\"threat\":\"t\"}]}", std::nullopt, "t"},
      {"{\"a\":[{\"ioc\":\"a.example\",\"threat\":\"t\"}]}\n{\"ioc\":\"a.example\",\"threat\":\"\xc3\"}", std::nullopt,
       "\xef\xbf\xbd"},
      {R"({"x":[{"ioc":"a.example","threat":"t"}],"\ud83d\u0041":null})", Mapping{.Value = "ioc", .Threat = "threat", .Path = "x"},
       "t"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.body, "json", c.m);
    ASSERT_TRUE(p.has_value()) << c.body << ": " << p.error().message();
    ASSERT_FALSE(p->Indicators.empty()) << c.body;
    EXPECT_EQ(p->Indicators[0].Threat, c.threat) << c.body;
    EXPECT_EQ(DiffersFromTheTree(c.body, c.m), "") << c.body;
  }
  // A string that does not unescape is still refused, with the tree's words.
  auto bad = Parse(R"([{"ioc":"a.example","threat":"\u00zz"}])", "json", std::nullopt);
  ASSERT_FALSE(bad.has_value());
  // Here the escape is malformed, unlike the lone surrogates above, which are well formed and
  // merely replaced.
  EXPECT_EQ(bad.error().message(), "the body is not JSON: invalid character 'z' in \\u hexadecimal character escape");
}

// Drawn bodies of every shape the reader takes (a list, an object with
// lists, a path, JSON lines, one record), with keys given twice at any
// depth and spelled with escapes, the empty key and text, 5 beside "5",
// nested values and bytes that are not UTF-8: the reader gives what it
// gives for the tree decoder's reading of the same body, and refuses what
// that refuses.
// Strings the tree decoder refuses for their escape alone.
const char* const kBadEscapes[] = {R"("a\x")", R"("\u12g4")", R"("\u00")", R"("\U0041")", R"("\'")", R"("\ ")",
                                   R"("ok\\\a")"};

// Bodies with bad where the reader never looks: in a record, deeper in
// one, in a later JSON line, beside the list.
std::vector<std::string> BodiesWithUnread(std::string_view bad) {
  // Doubled braces are fmt's way to write a literal one; the single pair marks where the bad value
  // goes.
  return {fmt::format(R"([{{"ioc":"a.example","x":{}}}])", bad),
          fmt::format(R"([{{"ioc":"a.example","x":[1,{{"y":{}}}]}}])", bad),
          fmt::format("{{\"ioc\":\"a.example\"}}\n{{\"ioc\":\"b.example\",\"x\":{}}}", bad),
          fmt::format(R"({{"other":{},"data":[{{"ioc":"a.example"}}]}})", bad)};
}

// A bad escape in a value the reader never looks at is refused as the tree
// decoder refuses it (the body was read).
TEST(Parse, ABadEscapeWhereNothingIsReadIsRefused) {
  for (const char* bad : kBadEscapes) {
    for (const auto& body : BodiesWithUnread(bad)) {
      auto p = Parse(body, "json", std::nullopt);
      EXPECT_FALSE(p.has_value()) << body << " read " << (p ? Outcome(p) : "");
      // Messages differ from escape to escape, so this checks just that the refusal names the
      // escape as its reason.
      if (!p) EXPECT_NE(p.error().message().find("escape"), std::string::npos) << p.error().message();
    }
  }
  // Good escapes of every kind still read.
  auto p = Parse(R"([{"ioc":"a.example","x":"\"\\\/\b\f\n\r\t\u00e9\uD800"}])", "json", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(Values(*p), std::vector<std::string>{"domain:a.example"});
}

// A number or word outside JSON's grammar in a value the reader never
// looks at is refused as the tree decoder refuses it, with its words (the
// body was read); the good ones beside still read.
TEST(Parse, ABadNumberOrWordWhereNothingIsReadIsRefused) {
  for (const char* bad : {"01", "-", "1.", "1e+", "+1", "0x10", "12abc", "tru", "truex", "NaN"}) {
    for (const auto& body : BodiesWithUnread(bad)) {
      auto p = Parse(body, "json", std::nullopt);
      ASSERT_FALSE(p.has_value()) << body << " read " << (p ? Outcome(p) : "");
      EXPECT_EQ(DiffersFromTheTree(body, std::nullopt), "") << body;
      // The tree decoder takes one document, so for JSON lines it gets the second line, where the
      // bad value is. In a body without a newline, find returns npos and adding 1 wraps to 0,
      // which passes the whole body.
      auto tree = json::Parse(body.substr(body.find('\n') + 1));
      ASSERT_FALSE(tree.has_value()) << body;
      // The reader puts its own prefix before the decoder's words, so this looks for them inside
      // the message.
      EXPECT_NE(p.error().message().find(tree.error().message()), std::string::npos)
          << p.error().message() << " against " << tree.error().message();
    }
  }
  auto p = Parse(R"([{"ioc":"a.example","x":[0,-0,-1.5e+10,0.25E-3,1E5,true,false,null]}])", "json", std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(Values(*p), std::vector<std::string>{"domain:a.example"});
}

// The readers' check of escapes, numbers and words says what the tree
// decoder says of drawn bodies whose structure is sound: none refused, or
// one value it refuses for itself alone, anywhere in the 64-byte blocks
// the check reads (white space before it of any length, long strings and
// runs of backslashes across a block's end, JSON lines).
TEST(Parse, TokensValidIsTheTreeDecodersVerdict) {
  namespace jg = testutil::jsongen;
  auto gen = testutil::GenFromEnv(283, 3000);
  // All draws come from this one generator, so the seed printed on a failure is enough to draw the
  // same cases again.
  std::mt19937_64 rng(gen.seed);
  jg::Draw d{rng};
  // Invalid UTF-8 is kept out because this test is about escapes, numbers and words.
  d.bad_utf8 = false;
  const std::vector<std::string> keys = {"ioc", "a", "", "tags"};
  // Draws a string of up to 39 parts, at most 312 bytes between its quotes, so it can cross
  // several 64-byte blocks. The parts are sound on their own: a run of backslashes is either even
  // or ends in an escaped character.
  auto text = [&] {
    static const char* const runs[] = {"\\\\", "\\\"", "\\\\\\\"", "\\u00e9", "x", "\\/"};
    std::string s = "\"";
    for (size_t n = d.Below(40); n > 0; --n) s += d.OneIn(3) ? runs[d.Below(std::size(runs))] : "abcdefgh";
    return jg::Node::Raw(s + "\"");
  };
  // A std::function because the lambda calls itself, which one declared with auto could not do.
  // depth drops by one at each level, so the nesting ends.
  std::function<jg::Node(int)> value = [&](int depth) -> jg::Node {
    if (d.OneIn(6)) return text();
    if (depth > 0 && d.OneIn(3)) return d.Object(0, keys, [&](std::string_view) { return value(depth - 1); });
    if (depth > 0 && d.OneIn(3)) {
      jg::Node a = jg::Node::Array();
      for (size_t n = d.Below(5); n > 0; --n) a.items.push_back(value(depth - 1));
      return a;
    }
    return d.Scalar();
  };
  // True when both sides agree, whether they accept or refuse. It does not say that the body is
  // valid.
  auto verdict = [](const std::string& body) {
    return detail::tokensValid(body) == testutil::jsongen::Canonical(body).has_value();
  };
  for (int n = 0; gen.More(n); ++n) {
    std::vector<jg::Node> docs;
    for (size_t k = 1 + d.Below(3); k > 0; --k) docs.push_back(value(3));
    // One refused value put in place of a drawn one inside a list or an
    // object, now and then (at the top, 00 or 1-2 are two values run
    // together, which the readers read one by one).
    if (d.OneIn(2)) {
      // Walks down from a random document to a value inside it. The pointer stays good because
      // nothing is added or removed during the walk.
      jg::Node* at = &docs[d.Below(docs.size())];
      bool nested = false;
      while (at->kind != jg::Node::kRaw) {
        if (at->kind == jg::Node::kArray && !at->items.empty()) {
          at = &at->items[d.Below(at->items.size())];
        } else if (at->kind == jg::Node::kObject && !at->members.empty()) {
          at = &at->members[d.Below(at->members.size())].second;
        } else {
          break;
        }
        nested = true;
      }
      // The walk can also end at an empty list or object, or at a bare value at the top. Nothing
      // is replaced then, and the body stays one that both sides should accept.
      if (nested && at->kind == jg::Node::kRaw) *at = d.Refused();
    }
    // Up to 63 bytes of white space shift the whole body, so its tokens can begin at any offset in
    // a 64-byte block.
    const std::string pad(d.Below(64), d.OneIn(2) ? ' ' : '\n');
    auto body = [&](const std::vector<jg::Node>& t) { return pad + jg::Body(t); };
    if (verdict(body(docs))) continue;
    // Shrinking keeps a smaller body just as long as the two sides still disagree on it.
    docs = jg::Shrink(docs, [&](const std::vector<jg::Node>& t) { return !verdict(body(t)); });
    FAIL() << "seed " << gen.seed << " case " << n << ": tokensValid says " << detail::tokensValid(body(docs))
           << " of\n  " << base::Quote(body(docs));
  }
}

TEST(Parse, GeneratedBodiesReadAsTheTreeDecoderReadsThem) {
  namespace jg = testutil::jsongen;
  auto gen = testutil::GenFromEnv(283, 400);
  std::mt19937_64 rng(gen.seed);
  jg::Draw d{rng};
  const std::vector<std::string> keys = {"ioc", "value", "type", "tags", "threat", "confidence", "first_seen",
                                         "score", "a", "a.b", "data", "results"};
  // "b" is here so that the mapping "a.b" used below can find something inside an object under
  // "a".
  const std::vector<std::string> inner = {"b", "ioc", "a", ""};
  auto indicator = [&] {
    static const char* const v[] = {"\"a.example\"", "\"1.2.3.4\"", "\"\\u0061.example\"", "\"http://x.example/p\"",
                                    "\"not a value\"", "\"evil[.]example\"", "5", "\"5\""};
    return jg::Node::Raw(v[d.Below(std::size(v))]);
  };
  auto value = [&](std::string_view key) -> jg::Node {
    // Now and then a value is drawn that the decoder refuses, so agreement on refusals is tested
    // together with agreement on results.
    if (d.OneIn(20)) return d.Refused();
    // The value keys mostly get text that looks like an indicator; with purely random values few
    // records would yield one and little would be compared.
    if ((key == "ioc" || key == "value") && !d.OneIn(5)) return indicator();
    if (key == "a" && !d.OneIn(4)) return d.Object(1, inner, [&](std::string_view) { return indicator(); });
    if (key == "tags" && d.OneIn(2)) {
      jg::Node l = jg::Node::Array();
      for (size_t n = d.Below(4); n > 0; --n) l.items.push_back(d.OneIn(3) ? d.Value(1, inner) : jg::Node::Raw(d.Text()));
      return l;
    }
    return d.Value(2, inner);
  };
  // One record in ten is a bare value instead of an object, so lists of mixed shape occur.
  auto record = [&] { return d.OneIn(10) ? indicator() : d.Object(0, keys, value); };
  auto records = [&] {
    jg::Node l = jg::Node::Array();
    for (size_t n = d.Below(5); n > 0; --n) l.items.push_back(record());
    return l;
  };
  // Draws a body and, through m, the mapping that goes with it. They are drawn together because
  // the shape that is reached by a path needs a mapping to hold that path.
  auto body = [&](std::optional<Mapping>* m) {
    std::vector<jg::Node> docs;
    *m = std::nullopt;
    if (d.OneIn(3)) *m = Mapping{.Value = d.OneIn(3) ? "a.b" : "ioc", .Threat = "threat", .Tags = "tags"};
    // One of five shapes: a top-level list, an object with lists, a list behind a path, one to
    // four documents in a row, or a single record.
    switch (d.Below(5)) {
      case 0: docs.push_back(records()); break;
      case 1: {
        // Lists under the list keys and others, some given twice.
        docs.push_back(d.Object(0, {"data", "results", "x", "a"}, [&](std::string_view) {
          return d.OneIn(5) ? d.Scalar() : records();
        }));
        break;
      }
      case 2: {
        // The path is set on the next line through the optional, so a mapping has to exist first.
        if (!*m) *m = Mapping{.Value = "ioc"};
        (*m)->Path = d.OneIn(2) ? "x.y" : "x";
        // The drawn value may be a list where the path expects an object, or the reverse. Both
        // readings then have to fail in the same way.
        docs.push_back(d.Object(0, {"x", "y"}, [&](std::string_view) {
          return d.OneIn(2) ? d.Object(0, {"y", "x"}, [&](std::string_view) { return records(); }) : records();
        }));
        break;
      }
      case 3:
        for (size_t n = 1 + d.Below(4); n > 0; --n) docs.push_back(record());
        break;
      default: docs.push_back(d.Object(0, keys, value));
    }
    return docs;
  };
  for (int n = 0; gen.More(n); ++n) {
    std::optional<Mapping> m;
    auto docs = body(&m);
    std::string why = DiffersFromTheTree(jg::Body(docs), m);
    if (why.empty()) continue;
    // The mapping stays fixed while the documents shrink, since a changed mapping could turn the
    // failure into a different one.
    docs = jg::Shrink(docs, [&](const std::vector<jg::Node>& t) { return !DiffersFromTheTree(jg::Body(t), m).empty(); });
    // The difference is worked out again for the shrunk body, so the text printed belongs to the
    // body shown, not to the larger one first drawn.
    FAIL() << "seed " << gen.seed << " case " << n << ", mapping "
           << (m ? json::Marshal(*m).value_or("?") : std::string("guessed")) << ":\n  " << base::Quote(jg::Body(docs))
           << "\n" << DiffersFromTheTree(jg::Body(docs), m);
  }
}

TEST(Parse, BodyUnchanged) {
  std::string body = "\xEF\xBB\xBF" "ip,threat\n1.2.3.4,x\n";
  std::string copy = body;
  ASSERT_TRUE(Parse(body, "", std::nullopt).has_value());
  // The parser skips the byte order mark for itself; the caller's bytes must stay as they were.
  EXPECT_EQ(body, copy);
}

TEST(Helpers, Confidence) {
  // The way a number is written matters: "1" is one point, but "1.0" is a whole fraction and gives
  // 100. "0.005" is 0.5 points and rounds up to 1, and "99.5" is past 1, so it is not scaled and
  // rounds to 100. Values out of range, such as "150" or "-5", become 0 and are not clamped to the
  // nearest end.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0.75", 75}, {"1", 1},   {"1.0", 100}, {"85%", 85}, {"High", 85}, {"150", 0},
      {"-5", 0},    {"99.5", 100}, {"0.005", 1}, {"", 0},    {"x", 0},    {" 60 % ", 60},
      {"0", 0},     {"9", 9},     {"80", 80},   {"100", 100}, {"101", 0},  {"999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(confidenceOf(in), want) << in;
}

TEST(Helpers, Times) {
  const base::Time t = absl::FromUnixSeconds(1714557600);  // 2024-05-01T10:00:00Z
  // Slashed dates with the year last are read day first, so 01/05/2024 is 1 May. Thirteen digits
  // are milliseconds, and the trailing 999 are cut, not rounded. Eight digits are taken neither as
  // a date nor as seconds, and give the zero time like the words that mean no value.
  const std::vector<std::pair<std::string, base::Time>> cases = {
      {"2024-05-01T10:00:00Z", t},
      {"2024-05-01T12:00:00.25+02:00", t + absl::Milliseconds(250)},
      {"2024-05-01 10:00:00", t},
      {"2024-05-01T10:00:00", t},
      {"2024-05-01 10:00:00 UTC", t},
      {"2024-05-01 03:00:00 PDT", t},
      {"2024-05-01 19:00:00 JST", t},
      {"2024-05-01 10:00", t},
      {"2024-05-01", t - absl::Hours(10)},
      {"2024/05/01 10:00:00", t},
      {"01/05/2024 10:00", t},
      {"1714557600", t},
      {"1714557600999", t},
      {"20240501", base::kZeroTime},
      {"None", base::kZeroTime},
      {"null", base::kZeroTime},
      {"yesterday", base::kZeroTime},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseTime(in), want) << in;
  // 31 cannot be a month, so this confirms the order of day and month without any doubt.
  absl::CivilSecond dec = absl::ToCivilSecond(parseTime("31/12/2024 23:59"), absl::UTCTimeZone());
  EXPECT_EQ(dec.month(), 12);
  EXPECT_EQ(dec.day(), 31);
  std::string zone;
  // A zone the parser does not resolve is not an error: the clock time is taken as UTC, and the
  // zone's name is handed back so that the caller can report it.
  EXPECT_EQ(parseTime("2024-05-01 10:00:00 IST", &zone), t);
  EXPECT_EQ(zone, "IST");
  auto p = Parse("ip,first_seen\n1.2.3.4,2024-05-01 10:00:00 BST\n1.2.3.5,2024-05-01 10:00:00 IST\n", "csv",
                 std::nullopt);
  ASSERT_TRUE(p.has_value());
  // Two unknown zones occur in this body, and the last note names BST, the one in the first row.
  EXPECT_EQ(p->Notes.back(), "times in zone \"BST\" were read as UTC");
}

TEST(Helpers, TypeName) {
  // Case and punctuation do not matter, and several names map to one type. An unknown name gives
  // an empty string, not an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SHA-256", "sha256"}, {"FileHash-SHA1", "sha1"}, {"md5", "md5"}, {"netblock", "cidr"},
      {"URI", "url"},        {"email-addr", "email"},   {"hostname", "domain"}, {"ipv4-addr", "ip"},
      {"ip:port", "ip"},     {"yara", ""},              {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::typeName(in), want) << in;
}

TEST(ReadAll, Limit) {
  auto source = [](size_t total) {
    // The count of bytes left is held by a shared pointer, so the lambda can change it without
    // being mutable, and copies of the lambda draw on the same count.
    auto left = std::make_shared<size_t>(total);
    return [left](char* buf, size_t n) -> base::Result<size_t> {
      // Hands out at most 1 MiB per call, so the reader has to loop and join the pieces. Once
      // nothing is left it returns 0, which marks the end.
      size_t k = std::min({n, *left, size_t{1} << 20});
      std::fill(buf, buf + k, 'x');
      *left -= k;
      return k;
    };
  };
  const size_t limit = size_t{200} << 20;
  // A body of exactly the limit is accepted; a single byte more, in the next call, is refused.
  auto ok = readAll(source(limit), limit);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), limit);
  auto over = readAll(source(limit + 1), limit);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "the body is larger than 200 MiB");
  EXPECT_TRUE(over.error().Is(kErrValidation));
  // The size in the message follows the limit that was passed in and is not a fixed text.
  EXPECT_EQ(readAll(source((size_t{50} << 20) + 1), size_t{50} << 20).error().message(),
            "the body is larger than 50 MiB");
  // An error from the source has to come through with its own message, not be taken for the end of
  // the body or for one that is too large.
  auto failing = [](char*, size_t) -> base::Result<size_t> { return base::Fail(kErrBody, "boom"); };
  EXPECT_EQ(readAll(failing, 10).error().message(), "boom");
}

}  // namespace
}  // namespace orvanel::intel
