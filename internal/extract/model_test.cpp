/*
 * Pins down what Extraction::Validate accepts, the exact sentence it gives when it refuses, and
 * how it rewrites an extraction in place when it passes. Small builders set up one method at a
 * time, so a case spells out little beyond the part it tests. The table test covers limits from
 * both sides, and the tests after it read the object back once Validate has run. The last two
 * tests cover FieldName and Applies, which are called here without validating first.
 */
#include "internal/extract/model.h"

#include <gtest/gtest.h>

namespace orvanel::extract {
namespace {

// No Fields are given: Validate derives them from the named groups in re, so these cases do not
// run into the rule that at least one field is needed.
Extraction Regex(std::string re) { return Extraction{.Sourcetype = "app", .Method = "regex", .Regex = std::move(re)}; }
// An empty sep is accepted and becomes = during Validate, as the output in JSONForm shows.
Extraction KVOf(std::vector<Field> f, std::string sep = "") {
  return Extraction{.Sourcetype = "app", .Method = "kv", .KV = extract::KV{sep}, .Fields = std::move(f)};
}
Extraction Delim(std::string d, std::vector<Field> f) {
  return Extraction{.Sourcetype = "app", .Method = "delimited", .Delimited = extract::Delimited{.Delimiter = d}, .Fields = std::move(f)};
}
// The single field is called f, which is why the path errors in the table start with "field f:".
Extraction PathOf(std::string method, std::string path) {
  return Extraction{.Sourcetype = "app", .Method = method, .Fields = {{.Name = "f", .Path = path}}};
}

// Whole messages are compared, so rewording an error means changing it here too. Limits come in
// pairs: "(?<a>x)" is 7 characters, so 8185 more make 8192 and pass, while 8186 make 8193 and
// fail. In the nested case the innermost of the 1001 brackets is the named group, which leaves
// 1000 plain groups around it. A 120-character name followed by a space passes, so the trailing
// space is not counted.
TEST(Validate, Sentences) {
  struct Case {
    std::string what;
    Extraction x;
    std::string error;  // "" passes
  } cases[] = {
      {"method in capitals", Extraction{.Sourcetype = "a", .Method = "KV", .Fields = {{.Name = "a", .Key = "a"}}},
       R"(method "KV": one of highlight, delimited, kv, json, xml, regex)"},
      {"bad sourcetype", Extraction{.Sourcetype = "a b", .Method = "kv"},
       R"(sourcetype "a b": letters, digits, ':', '_', '.' or '-', up to 63)"},
      {"name 121", [] { auto x = Regex("(?<a>x)"); x.Name = std::string(121, 'n'); return x; }(),
       "the name is longer than 120 characters"},
      {"name 120 and a space", [] { auto x = Regex("(?<a>x)"); x.Name = std::string(120, 'n') + " "; return x; }(), ""},
      {"description 2001", [] { auto x = Regex("(?<a>x)"); x.Description = std::string(2001, 'd'); return x; }(),
       "the description is longer than 2000 characters"},
      {"id with a space", [] { auto x = Regex("(?<a>x)"); x.ID = " a"; return x; }(),
       R"(id " a": lower-case letters, digits, '-' and '_', up to 64)"},
      {"id capital", [] { auto x = Regex("(?<a>x)"); x.ID = "A"; return x; }(),
       R"(id "A": lower-case letters, digits, '-' and '_', up to 64)"},
      {"bad role", [] { auto x = Regex("(?<a>x)"); x.Roles = {"a b"}; return x; }(), R"(role "a b" is not a role's name)"},
      {"kv =>", KVOf({{.Name = "a", .Key = "a"}}, "=>"), "the key=value separator is = or :"},
      {"kv :", KVOf({{.Name = "a", .Key = "a"}}, ":"), ""},
      {"kv empty key", KVOf({{.Name = "a", .Key = ""}}), R"(field a: key "" is not one a key=value pair has)"},
      {"json $.", PathOf("json", "$."), R"(field f: "" is not a JSON path)"},
      {"json a..b", PathOf("json", "a..b"), R"(field f: "a..b" is not a JSON path)"},
      {"xml @Name", PathOf("xml", "@Name"), R"(field f: "@Name" is not a XML path)"},
      {"xml EventID", PathOf("xml", "Event/System/EventID"), ""},
      {"xml Data", PathOf("xml", "Event/Data[@Name=User]"), ""},
      {"xml attr", PathOf("xml", "Event/System/Provider/@Name"), ""},
      {"no delimiter", Delim("", {{.Name = "a", .Column = 1}}), "a delimited extraction needs its delimiter"},
      {"delimiter 17", Delim(std::string(17, ','), {{.Name = "a", .Column = 1}}),
       "the delimiter (16) or the text before the columns (256) is too long"},
      {"delimiter 16", Delim(std::string(16, ','), {{.Name = "a", .Column = 1}}), ""},
      {"tab", Delim("\t", {{.Name = "a", .Column = 1}}), ""},
      {"space", Delim(" ", {{.Name = "a", .Column = 1}}), ""},
      {"column 0", Delim(",", {{.Name = "a", .Column = 0}}), "field a: a column from 1 to 512"},
      {"column 513", Delim(",", {{.Name = "a", .Column = 513}}), "field a: a column from 1 to 512"},
      {"column twice", Delim(",", {{.Name = "a", .Column = 2}, {.Name = "b", .Column = 2}}), "column 2 is named twice"},
      {"no regex", Regex(""), "a regular expression is required"},
      {"regex 8193", Regex("(?<a>x)" + std::string(8186, 'x')), "the regular expression is longer than 8192 characters"},
      {"regex 8192", Regex("(?<a>x)" + std::string(8185, 'x')), ""},
      {"no group", Regex("(x)"), "the regular expression has no named group: put (?<name>...) around each value to keep"},
      {"group twice", Regex("(?<a>x)(?<a>y)"), "the group a is named twice; each field needs one group"},
      {"group twice P", Regex("(?P<a>x)(?<a>y)"), "the group a is named twice; each field needs one group"},
      {"nested 1000 deep", Regex(std::string(1001, '(') + "?<a>x" + std::string(1001, ')')),
       "the regular expression does not compile: expression nests too deeply"},
      {"no fields", KVOf({}), "name at least one field"},
      {"65 fields", [] {
         std::vector<Field> f;
         // The names f0 to f64 differ, so the count limit is reached without tripping the check
         // for repeated names. The shared key k is no error, as the 64-field case confirms.
         for (int i = 0; i < 65; ++i) f.push_back({.Name = "f" + std::to_string(i), .Key = "k"});
         return KVOf(f);
       }(), "at most 64 fields in one extraction"},
      {"64 fields", [] {
         std::vector<Field> f;
         for (int i = 0; i < 64; ++i) f.push_back({.Name = "f" + std::to_string(i), .Key = "k"});
         return KVOf(f);
       }(), ""},
      {"host", KVOf({{.Name = "host", .Key = "h"}}), R"(field name "host" is one every event has; name it otherwise)"},
      {"_time", KVOf({{.Name = "_time", .Key = "h"}}), R"(field name "_time": names starting with _ are the platform's)"},
      {"9lives", KVOf({{.Name = "9lives", .Key = "h"}}),
       R"(field name "9lives": a letter or underscore, then letters, digits and underscores, up to 64)"},
      {"bad utf-8", KVOf({{.Name = "a\xff", .Key = "h"}}),
       R"(field name "a\xff": a letter or underscore, then letters, digits and underscores, up to 64)"},
      {"field twice", KVOf({{.Name = "a", .Key = "a"}, {.Name = "a", .Key = "b"}}), "the field a is named twice"},
      {"bad cim", KVOf({{.Name = "a", .Key = "a", .CIM = "host"}}), R"(field a: "host" is not a name a CIM field can take)"},
      {"cim a field", KVOf({{.Name = "a", .Key = "a", .CIM = "b"}, {.Name = "b", .Key = "b"}}),
       "field a: its CIM name b is also one of the extraction's fields"},
      {"cim twice", KVOf({{.Name = "a", .Key = "a", .CIM = "user"}, {.Name = "b", .Key = "b", .CIM = "user"}}),
       "the fields a and b both take the CIM name user"},
      {"Status as status", KVOf({{.Name = "Status", .Key = "s", .CIM = "status"}}), ""},
  };
  // The reference cannot be const, because Validate normalises c.x in place.
  for (auto& c : cases) {
    auto st = c.x.Validate();
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so st.error() is not
      // called on a success.
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    // ASSERT leaves the whole test here, since the checks below need an error to read; the
    // remaining cases are then not run.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_TRUE(base::Is(st.error(), kErrValidation)) << c.what;
  }
}

// Validate changes its object, so every check here reads the extraction after the call. A blank
// method falls back to regex.
TEST(Validate, Normalises) {
  Extraction x{.Sourcetype = " app ", .Method = " ", .Regex = "(?<a>x)(?<b>y)",
               .Fields = {{.Name = "a", .CIM = "src"}, {.Name = "zzz"}}, .Roles = {" analyst ", "admin", "analyst"}};
  ASSERT_TRUE(x.Validate());
  EXPECT_EQ(x.Method, "regex");
  EXPECT_EQ(x.Sourcetype, "app");
  // For a regex the groups decide the list: a keeps the CIM name it was given, b is added although
  // no entry named it, and zzz is dropped because no group has that name.
  EXPECT_EQ(x.Fields, (std::vector<Field>{{.Name = "a", .CIM = "src"}, {.Name = "b"}}));
  // The two spellings of analyst are equal only once trimmed, so trimming has to come before
  // duplicates are removed.
  EXPECT_EQ(x.Roles, (std::vector<std::string>{"admin", "analyst"}));

  Extraction j = PathOf("json", "$.a.b[0]");
  ASSERT_TRUE(j.Validate());
  // The leading "$." is cut off before the path is checked, which is also why the table's path
  // "$." is reported as "".
  EXPECT_EQ(j.Fields[0].Path, "a.b[0]");

  Extraction d = Delim(",", {{.Name = "c", .Column = 3, .Key = "k"}, {.Name = "a", .Column = 1}});
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(d.Fields[0].Name, "a");
  // Fields are ordered by column, so column 1 comes before column 3, and the key is cleared
  // because a delimited extraction does not use it.
  EXPECT_EQ(d.Fields[1], (Field{.Name = "c", .Column = 3}));

  Extraction k = KVOf({{.Name = "a", .Key = "a", .CIM = "a"}});
  // A missing KV part is a different input from one with an empty separator; both end up with =.
  k.KV.reset();
  ASSERT_TRUE(k.Validate());
  EXPECT_EQ(k.KV->Separator, "=");
  // A CIM name equal to the field's own name adds nothing and is emptied, not refused as a clash
  // with a field.
  EXPECT_EQ(k.Fields[0].CIM, "");
}

TEST(Validate, JSONForm) {
  Extraction x = KVOf({{.Name = "a", .Key = "a"}});
  ASSERT_TRUE(x.Validate());
  x.ID = "i";
  x.CreatedAt = x.UpdatedAt = absl::FromUnixMillis(1767323045120);
  // Unset parts such as description and roles are left out, while an empty name is still written.
  // The time ends in 45120 ms, that is 45.12 s past the minute mark of the raw count, and
  // fractions lose their trailing zero: .120 is written as .12.
  EXPECT_EQ(*json::Marshal(x),
            R"({"id":"i","name":"","sourcetype":"app","method":"kv","kv":{"separator":"="},"fields":[{"name":"a","key":"a"}],)"
            R"("created_at":"2026-01-02T03:04:05.12Z","updated_at":"2026-01-02T03:04:05.12Z"})");
}

TEST(FieldName, Examples) {
  EXPECT_EQ(FieldName("src-ip"), "src_ip");
  EXPECT_EQ(FieldName("Event ID"), "Event_ID");
  // A replaced character adds no underscore right after an existing one, but an underscore in the
  // input is kept: "a-_b" gives a__b, while "a_-b" gives a_b.
  EXPECT_EQ(FieldName("a-_b"), "a__b");
  EXPECT_EQ(FieldName("a_-b"), "a_b");
  EXPECT_EQ(FieldName("---"), "field");
  // The plain results would be refused by Validate, as the table's host and 9lives cases show,
  // hence the suffix here and the prefix below.
  EXPECT_EQ(FieldName("host"), "host_value");
  EXPECT_EQ(FieldName("9lives"), "f_9lives");
}

// One shared role is enough, and the flag true stands in for roles altogether.
TEST(Applies, RolesAndSystem) {
  Extraction x{.Roles = {"analyst"}};
  EXPECT_TRUE(x.Applies({"admin", "analyst"}, false));
  EXPECT_FALSE(x.Applies({"admin"}, false));
  EXPECT_FALSE(x.Applies({}, false));
  EXPECT_TRUE(x.Applies({}, true));
  x.Disabled = true;
  // Disabled is stronger than both a matching role and the flag.
  EXPECT_FALSE(x.Applies({"analyst"}, true));
  // An empty role list puts no limit on who gets the extraction.
  EXPECT_TRUE(Extraction{}.Applies({}, false));
}

}  // namespace
}  // namespace orvanel::extract
