/*
 * Pins the patterns and expressions built for each extraction method, and how they are merged into
 * existing sourcetypes. Exact strings are compared where the form matters, and Capture runs the
 * patterns over sample text to show that they pick the right value. The later tests check that
 * calculated expressions parse in the query language and that Merge leaves its input alone.
 */
#include "internal/extract/searchtime.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace orvanel::extract {
namespace {

// The value of group name when re runs over text; nullopt: no match.
std::optional<std::string> Capture(const std::string& re, const std::string& text, const std::string& name) {
  auto c = Compile(re);
  EXPECT_TRUE(c) << re;
  if (!c) return std::nullopt;
  // One more than the groups, since index 0 holds the whole match.
  std::vector<re2::StringPiece> sub((*c)->NumberOfCapturingGroups() + 1);
  if (!(*c)->Match(text, 0, text.size(), RE2::UNANCHORED, sub.data(), sub.size())) return std::nullopt;
  // at throws for a name the pattern does not have, so a wrong group name cannot pass as a missing
  // match.
  return std::string(sub[(*c)->NamedCapturingGroups().at(name)]);
}

TEST(SearchTime, DelimitedExpressions) {
  std::vector<Field> ac = {{.Name = "a", .Column = 1}, {.Name = "c", .Column = 3}};
  // Column 2 belongs to no field, so it is matched without a group.
  EXPECT_EQ(DelimitedRegex(Delimited{.Delimiter = ","}, ac), "^(?<a>[^,]*),[^,]*,(?<c>[^,]*)");
  // Three characters cannot be negated in a class, so the pieces are lazy and the pattern ends on
  // a delimiter or the end of the text.
  EXPECT_EQ(DelimitedRegex(Delimited{.Delimiter = " | "}, ac), R"(^(?<a>.*?) \| .*? \| (?<c>.*?)(?: \| |$))");
  EXPECT_EQ(DelimitedRegex(Delimited{.Delimiter = "\t"}, ac), R"(^(?<a>[^\t]*)\t[^\t]*\t(?<c>[^\t]*))");
  // A closing bracket has to be escaped both outside and inside the class.
  EXPECT_EQ(DelimitedRegex(Delimited{.Delimiter = "]"}, ac), R"(^(?<a>[^\]]*)\][^\]]*\](?<c>[^\]]*))");
  EXPECT_EQ(DelimitedRegex(std::nullopt, ac), "");
  // The lazy last column stops at the third delimiter and leaves w out.
  EXPECT_EQ(Capture(DelimitedRegex(Delimited{.Delimiter = " | "}, ac), "x | y | z | w", "c"), "z");
  // Here z is the last column, so the end of the text has to stop it.
  EXPECT_EQ(Capture(DelimitedRegex(Delimited{.Delimiter = " | "}, ac), "x | y | z", "c"), "z");
  EXPECT_EQ(Capture(DelimitedRegex(Delimited{.Delimiter = "\t"}, ac), "1\t2\t3\t4", "c"), "3");
}

TEST(SearchTime, KVExpression) {
  const std::string re = KVRegex("user", "=", "user");
  EXPECT_EQ(re, R"((?:^|[^A-Za-z0-9_.@$/-])user\s*=\s*(?<user>"[^"]*"|[^"\s,;)\]}]*))");
  // Spaces around the separator are skipped, and the comma ends the value.
  EXPECT_EQ(Capture(re, "a=1 user = bob, x", "user"), "bob");
  // The quotes stay in the capture; the calculated expression removes them later.
  EXPECT_EQ(Capture(re, R"(user="bob smith")", "user"), R"("bob smith")");
  // The character before user is an r, which may be part of a name, so this is another key.
  EXPECT_EQ(Capture(re, "superuser=root", "user"), std::nullopt);
  // With an unescaped dot the pattern would stop at axb and capture 1.
  EXPECT_EQ(Capture(KVRegex("a.b", "=", "v"), "axb=1 a.b=2", "v"), "2");
}

const char* kWindows =
    R"(<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625}'/>)"
    "\n"
    R"(<EventID>4624</EventID><Version>2</Version><Level>0</Level></System><EventData><Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='User'>alice</Data></EventData></Event>)";

TEST(SearchTime, XMLExpressions) {
  // An empty want skips the comparison of the whole pattern; the captured value is checked in each
  // case.
  struct Case {
    std::string path, name, want, value;
  } cases[] = {
      {"Event/System/EventID", "event_id",
       R"(<System(?:\s[^>]*[^/>]|\s)?>(?:[^<]|<(?:<|/(?:<|S(?:<|y(?:<|s(?:<|t(?:<|e(?:<|m<)))))))*(?:[^/<]|/(?:[^S<]|S(?:[^y<]|y(?:[^s<]|s(?:[^t<]|t(?:[^e<]|e(?:[^m<]|m[^><]))))))))*<EventID(?:\s[^>]*)?>(?<event_id>[^<]*)</EventID>)",
       "4624"},
      {"Event/System/Provider/@Name", "provider", "", "Microsoft-Windows-Security-Auditing"},
      {"Event/EventData/Data[@Name=User]", "user", "", "alice"},
  };
  for (const auto& c : cases) {
    const std::string re = XMLRegex(c.path, c.name);
    if (!c.want.empty()) {
      EXPECT_EQ(re, c.want);
    }
    EXPECT_EQ(Capture(re, kWindows, c.name), c.value) << c.path << "\n" << re;
  }
  // Only the tail is compared, as the part for the parent element comes before it.
  EXPECT_TRUE(XMLRegex("Event/System/Provider/@Name", "provider").ends_with(R"(<Provider\s[^>]*?\bName\s*=\s*["'](?<provider>[^"'<]*))"));
  EXPECT_TRUE(XMLRegex("Event/EventData/Data[@Name=User]", "user").ends_with(R"(<Data\s[^>]*?\bName\s*=\s*["']User["'][^>]*>(?<user>[^<]*)</Data>)"));
  // The child must lie inside its parent.
  const std::string id = XMLRegex("Event/System/EventID", "id");
  // EventID comes after the end tag of System, and the filler between parent and child cannot
  // cross that tag.
  EXPECT_EQ(Capture(id, R"(<Event><System><Provider Name="a"/></System><EventData><EventID>99</EventID></EventData></Event>)", "id"), std::nullopt);
  // A self-closing System has no content, so the EventID after it is a sibling.
  EXPECT_EQ(Capture(id, "<Event><System/><EventID>99</EventID></Event>", "id"), std::nullopt);
  // The same with an attribute: the last character before the closing bracket must not be a slash.
  EXPECT_EQ(Capture(id, "<System a='1'/><EventID>9</EventID>", "id"), std::nullopt);
  // Near misses of the end tag must not stop the filler: "<<" starts a new attempt each time,
  // "</Sys>" breaks off at the t, and "</Systemx>" goes on where the bracket should be.
  EXPECT_EQ(Capture(id, "<System a='1'><<</Sys></Systemx><EventID>7</EventID></System>", "id"), "7");
  // Only the direct parent takes part; a condition on it is ignored.
  EXPECT_TRUE(XMLRegex("a/b/c", "c").starts_with("<b"));
  // The id sits on z, and the search for an attribute of b cannot leave the opening tag of b.
  EXPECT_EQ(Capture(XMLRegex("b[@type=x]/@id", "v"), R"(<b type="y"><z id="1"/></b>)", "v"), std::nullopt);
  // The parent has type y, not x, and still counts.
  EXPECT_EQ(Capture(XMLRegex("b[@type=x]/z/@id", "v"), R"(<b type="y"><z id="1"/></b>)", "v"), "1");
}

TEST(SearchTime, RulesParse) {
  Extraction x{.Sourcetype = "app", .Method = "json", .Fields = {{.Name = "u", .Path = "user.name", .CIM = "user"}, {.Name = "status", .Path = "s"}}};
  ASSERT_TRUE(x.Validate());
  ingest::SearchTime st = SearchTime(x);
  EXPECT_EQ(st.Calculated["u"], R"(spath(replace(_raw, "^[^{]*|[^}]*$", ""), "user.name"))");
  // The CIM rule holds the whole spath expression in place of the name u.
  EXPECT_EQ(st.Calculated["user"], "coalesce(" + st.Calculated["u"] + ", user)");
  // Both the quote and the backslash of the path are escaped inside the string literal.
  EXPECT_EQ(JSONExpr(R"(a"b\)"), R"(spath(replace(_raw, "^[^{]*|[^}]*$", ""), "a\"b\\"))");
  Extraction k{.Sourcetype = "app", .Method = "kv", .Fields = {{.Name = "user", .Key = "user", .CIM = "src_user"}}};
  ASSERT_TRUE(k.Validate());
  st = SearchTime(k);
  EXPECT_EQ(st.Calculated["user"], R"(replace(user, "^\"|\"$", ""))");
  EXPECT_EQ(st.Calculated["src_user"], R"(coalesce(replace(user, "^\"|\"$", ""), src_user))");
  for (auto* e : {&x, &k}) {
    // Whatever SearchTime calculates has to be accepted by the parser of the query language.
    for (const auto& [f, expr] : SearchTime(*e).Calculated) EXPECT_TRUE(ingest::ParseCalculated(f, expr)) << expr;
  }
  EXPECT_TRUE(ingest::ParseCalculated("v", JSONExpr(R"(a"b\)")));
}

TEST(Merge, FoldsWithoutChangingItsInput) {
  ingest::Sourcetype own{.Name = "app"};
  own.SearchTime = ingest::SearchTime{.Extract = {"(?<own>x)"}, .Calculated = {{"status", "1"}, {"user", "Z"}}};
  const std::vector<ingest::Sourcetype> in = {own, ingest::Sourcetype{.Name = "other"}};
  const auto copy = in;
  // The first two share the CIM field user, to show layering; the third replaces an own rule; the
  // last is disabled and names a sourcetype not in the list.
  std::vector<Extraction> xs = {
      {.ID = "a", .Sourcetype = "app", .Method = "regex", .Regex = "(?<a>1)", .Fields = {{.Name = "a", .CIM = "user"}}},
      {.ID = "b", .Sourcetype = "app", .Method = "regex", .Regex = "(?<b>2)", .Fields = {{.Name = "b", .CIM = "user"}}},
      {.ID = "c", .Sourcetype = "app", .Method = "json", .Fields = {{.Name = "status", .Path = "s"}}},
      {.ID = "d", .Sourcetype = "new", .Method = "regex", .Regex = "(?<d>3)", .Fields = {{.Name = "d"}}, .Disabled = true},
  };
  for (auto& x : xs) ASSERT_TRUE(x.Validate());
  auto out = Merge(in, xs);
  EXPECT_EQ(in, copy);
  // Without a keep function Merge does not look at Disabled, so "new" is added after the two given
  // ones.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].SearchTime->Extract, (std::vector<std::string>{"(?<own>x)", "(?<a>1)", "(?<b>2)"}));
  // Built in two steps: the first extraction turns Z into "coalesce(a, (Z))", and the second wraps
  // that, so b is tried first, then a, then the sourcetype's own rule.
  EXPECT_EQ(out[0].SearchTime->Calculated["user"], "coalesce(b, (coalesce(a, (Z))))");
  // A field's own expression does not fall back to the field, so it replaces the "1".
  EXPECT_EQ(out[0].SearchTime->Calculated["status"], JSONExpr("s"));
  EXPECT_EQ(out[1], in[1]);
  EXPECT_EQ(out[2].Name, "new");
  EXPECT_EQ(out[2].SearchTime->Extract, (std::vector<std::string>{"(?<d>3)"}));
  // The filter drops the only extraction for "new", and with it the sourcetype.
  EXPECT_EQ(Merge(in, xs, [](const Extraction& x) { return !x.Disabled; }).size(), 2u);
  EXPECT_EQ(layerCIM("user", "coalesce(b, user)", "coalesce(a, user)"), "coalesce(b, (coalesce(a, user)))");
  EXPECT_EQ(layerCIM("status", "x", "y"), "x");
}

}  // namespace
}  // namespace orvanel::extract
