/*
 * Tests Validate through a table of small edits to a valid sourcetype, and spot-checks the CIM
 * table. Each case starts from a new Sourcetype named st, applies its edit and compares the
 * resulting message with the one wanted, where an empty string means success. Messages are
 * compared whole, so rewording an error in Validate means changing the table here as well.
 */
#include "internal/ingest/sourcetype.h"

#include <functional>

#include <gtest/gtest.h>

namespace orvanel::ingest {
namespace {

TEST(SourcetypeValidate, Rules) {
  struct Case {
    std::string name;
    std::function<void(Sourcetype&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"nginx:access", [](Sourcetype& s) { s.Name = "nginx:access"; }, ""},
      {"linux_secure", [](Sourcetype& s) { s.Name = "linux_secure"; }, ""},
      {"space", [](Sourcetype& s) { s.Name = "a b"; },
       "sourcetype name \"a b\" must be letters, digits, ':', '_', '.' or '-'"},
      {"leading colon", [](Sourcetype& s) { s.Name = ":a"; },
       "sourcetype name \":a\" must be letters, digits, ':', '_', '.' or '-'"},
      {"name of 63", [](Sourcetype& s) { s.Name = std::string(63, 'A'); }, ""},
      {"name of 64", [](Sourcetype& s) { s.Name = std::string(64, 'A'); },
       "sourcetype name \"" + std::string(64, 'A') +
           "\" must be letters, digits, ':', '_', '.' or '-'"},
      {"columns with json", [](Sourcetype& s) {
         s.Decoder = "json";
         // The column name itself is good, so the failure can only come from the decoder.
         s.Columns = {"a"};
       },
       "sourcetype st: columns only apply to the csv decoder"},
      {"bad column", [](Sourcetype& s) {
         s.Decoder = "csv";
         // A hyphen is allowed in a sourcetype name but not in a field name.
         s.Columns = {"a-b"};
       },
       "sourcetype st: bad column name \"a-b\""},
      {"column twice", [](Sourcetype& s) {
         s.Decoder = "csv";
         // The repeat is not next to the first "a", so comparing neighbours alone would miss it.
         s.Columns = {"a", "b", "a"};
       },
       "sourcetype st: column a is named twice"},
      {"regex without groups", [](Sourcetype& s) {
         s.Decoder = "regex";
         // Valid as a regex, but it captures nothing by name. Quoting doubles the backslash in the
         // message, hence four in the literal below.
         s.Regex = "\\d+";
       },
       "sourcetype st: regex \"\\\\d+\" has no named groups"},
      {"regex decoder, no regex", [](Sourcetype& s) { s.Decoder = "regex"; },
       "sourcetype st: the regex decoder needs a regex"},
      {"regex with (?<name>", [](Sourcetype& s) {
         s.Decoder = "regex";
         // The group is written without the P; both spellings have to be accepted.
         s.Regex = "(?<n>\\d+)";
       },
       ""},
      {"JSON in capitals", [](Sourcetype& s) { s.Decoder = "JSON"; },
       "sourcetype st: unknown decoder \"JSON\""},
      {"regex without decoder", [](Sourcetype& s) { s.Regex = "(?P<a>x)"; },
       "sourcetype st: regex only applies to the regex decoder"},
      {"extraction (?<name>", [](Sourcetype& s) { s.Extract = {"user=(?<user>\\w+)"}; }, ""},
      {"extraction unbalanced", [](Sourcetype& s) { s.Extract = {"(?P<a>x"}; },
       "sourcetype st: extraction bad regex: missing ): (?P<a>x"},
      {"numeric", [](Sourcetype& s) { s.Numeric = {"1x"}; },
       "sourcetype st: bad numeric field name \"1x\""},
      {"multiline", [](Sourcetype& s) { s.Multiline = "["; },
       "sourcetype st: bad multiline pattern: missing ]: ["},
      {"timestamp empty field", [](Sourcetype& s) { s.Timestamp = TimestampSpec{}; },
       "sourcetype st: bad timestamp field name \"\""},
      {"timestamp field of 64",
       [](Sourcetype& s) { s.Timestamp = TimestampSpec{.Field = std::string(64, 't')}; }, ""},
      {"timestamp field of 65",
       [](Sourcetype& s) { s.Timestamp = TimestampSpec{.Field = std::string(65, 't')}; },
       "sourcetype st: bad timestamp field name \"" + std::string(65, 't') + "\""},
      {"search-time rules", [](Sourcetype& s) {
         // The rule belongs to SearchTime; this case shows that Validate calls it and passes its
         // message on.
         s.SearchTime = SearchTime{.Aliases = {{"u", "u"}}};
       },
       "sourcetype st: the alias u names itself"},
      {"CIM web", [](Sourcetype& s) { s.CIM = CIMSpec{.Models = {"web"}}; },
       "sourcetype st: unknown CIM model \"web\" (known: Alerts, Authentication, Change, Email, "
       "Endpoint, Inventory, Malware, Network_Traffic, Performance, Vulnerabilities, Web)"},
      {"CIM map", [](Sourcetype& s) {
         // The key is the CIM field and the value the event field, so src is filled from src_ip.
         s.CIM = CIMSpec{.Models = {"Web"}, .Map = {{"src", "src_ip"}}};
       },
       ""},
      {"CIM map with a dot", [](Sourcetype& s) {
         // The left side is good, which shows that the right side is checked too.
         s.CIM = CIMSpec{.Models = {"Web"}, .Map = {{"src", "a.b"}}};
       },
       "sourcetype st: bad CIM mapping \"src\" -> \"a.b\""},
      {"CIM static", [](Sourcetype& s) {
         // Models stays empty: static field names are checked even when no model is named.
         s.CIM = CIMSpec{.Static = {{"1a", "x"}}};
       },
       "sourcetype st: bad CIM field name \"1a\""},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so no edit carries over into the next.
    Sourcetype s{.Name = "st"};
    c.edit(s);
    auto st = s.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(CIM, Table) {
  EXPECT_EQ(CIMModels().size(), 11u);
  // Comparing vectors also fixes the order of the fields.
  EXPECT_EQ(CIMModels().at("Email").Required,
            (std::vector<std::string>{"action", "recipient", "src_user"}));
  auto text = json::Marshal(CIMModels().at("Performance"));
  // The 24 characters end three into the second key, which fixes key spelling, key order and the
  // lack of spaces without tying the test to the recommended fields.
  EXPECT_EQ(text->substr(0, 24), "{\"Required\":[\"dest\"],\"Re");
}

}  // namespace
}  // namespace orvanel::ingest
