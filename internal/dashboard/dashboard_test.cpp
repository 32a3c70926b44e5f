/*
 * Exercises the dashboard document in memory, with no store or search engine: validation, token
 * substitution, ids, folders, shares, the JSON form and the built-ins' loader. Small helpers build
 * pieces that pass validation, and a test then changes the one thing it is about. Because Validate
 * rewrites the document in place, refusals are compared by their sentence and acceptances by the
 * fields left behind. The JSON tests compare whole texts, so field order and omitted defaults
 * count as part of the result.
 */
#include <functional>

#include <gtest/gtest.h>

#include "internal/dashboard/dashboard.h"

namespace orvanel::dashboard {
namespace {

// The smallest document that Validate accepts. Everything else keeps its default, so a refusal in
// the table below comes from the case's edit.
Dashboard minimal() {
  Dashboard d;
  d.ID = "web";
  d.Title = "Web";
  return d;
}

// The default layout, 6 columns by 4 rows at the top left, fits the grid. Several panels may share
// it, as overlapping is not refused. An empty id asks Validate to assign one.
Panel panel(std::string id, std::string query, Layout l = {0, 0, 6, 4}) {
  Panel p;
  p.ID = std::move(id);
  p.Type = "table";
  p.Query = std::move(query);
  p.Layout = l;
  return p;
}

// An empty panel makes the input belong to the whole dashboard; a panel id ties it to that panel,
// which must then exist.
Input input(std::string id, std::string type = "text", std::string panel = "") {
  Input in;
  in.ID = std::move(id);
  in.Type = std::move(type);
  in.Panel = std::move(panel);
  return in;
}

// The schedule is valid (Mondays at 08:00) and the id and format stay blank, for Validate to fill
// in as r1 and pdf.
Report report(std::vector<std::string> to) {
  Report r;
  r.Cron = "0 8 * * 1";
  r.To = std::move(to);
  return r;
}

// Returns the refusal sentence, or "" if the document is accepted. The document comes by value
// because Validate changes it in place, so a caller can pass the same one twice, as the range
// checks below do.
std::string failure(Dashboard d) {
  auto st = d.Validate();
  if (st) return "";
  // Besides its text, a refusal must carry a ValidationError, the detail by which bad input is
  // told from other failures.
  EXPECT_NE(AsValidationError(st.error()), nullptr) << st.error().message();
  return st.error().message();
}

TEST(Validate, Messages) {
  using Edit = std::function<void(Dashboard&)>;
  // An empty want accepts any refusal; it is used where the sentence ends in another parser's
  // words.
  struct Case {
    std::string name;
    Edit edit;
    std::string want;
  };
  // Limits are tried one step past the last accepted value, such as 201 characters for a title of
  // at most 200. The accepted side of several limits is in the Normalises test.
  const std::vector<Case> cases = {
      {"bad id", [](Dashboard& d) { d.ID = "Web"; },
       "id \"Web\" must be lower-case letters, digits, dashes or underscores, starting with a letter or digit"},
      {"no title", [](Dashboard& d) { d.Title = "  "; }, "title is empty"},
      {"long title", [](Dashboard& d) { d.Title = std::string(201, 'a'); }, "title is longer than 200 characters"},
      {"long description", [](Dashboard& d) { d.Description = std::string(2001, 'a'); },
       "description is longer than 2000 characters"},
      {"tag with a space", [](Dashboard& d) { d.Tags = {"web ops"}; },
       "tag \"web ops\" must be 1-32 lower-case letters, digits, dashes or underscores"},
      {"tag of 33", [](Dashboard& d) { d.Tags = {std::string(33, 'a')}; },
       "tag \"" + std::string(33, 'a') + "\" must be 1-32 lower-case letters, digits, dashes or underscores"},
      {"eleven tags",
       [](Dashboard& d) {
         // The tags t0 to t10 must differ, since repeats are dropped before the count is compared
         // with the limit.
         for (int i = 0; i < 11; ++i) d.Tags.push_back("t" + std::to_string(i));
       },
       "more than 10 tags"},
      {"deep folder", [](Dashboard& d) { d.Folder = "a/b/c/d"; }, "folder \"a/b/c/d\" is deeper than 3 names"},
      {"folder control", [](Dashboard& d) { d.Folder = "a\x01"; }, "folder name \"a\\x01\" has a control character"},
      {"share tab", [](Dashboard& d) { d.SharedWith = Share{.Users = {"a\tb"}}; },
       "shared_with: account \"a\\tb\" is not a name"},
      {"share nul role", [](Dashboard& d) { d.SharedWith = Share{.Roles = {std::string("a\0b", 3)}}; },
       "shared_with: role \"a\\x00b\" is not a name"},
      {"101 roles",
       [](Dashboard& d) {
         // The optional needs a value before its roles can be reached. The names r0 to r100 are
         // 101 distinct roles, one over the limit.
         d.SharedWith = Share{};
         for (int i = 0; i < 101; ++i) d.SharedWith->Roles.push_back("r" + std::to_string(i));
       },
       "shared_with: more than 100 roles"},
      {"bad earliest", [](Dashboard& d) { d.Earliest = "-3x"; }, ""},  // the parser's sentence, checked below
      {"tz Local", [](Dashboard& d) { d.TZ = "Local"; },
       "time zone \"Local\" is not an IANA zone name such as Europe/Berlin"},
      {"tz Mars", [](Dashboard& d) { d.TZ = "Mars/Base"; },
       "time zone \"Mars/Base\" is not an IANA zone name such as Europe/Berlin"},
      {"refresh 5", [](Dashboard& d) { d.RefreshS = 5; }, "refresh_s must be 0 or between 10 and 86400"},
      {"refresh 86401", [](Dashboard& d) { d.RefreshS = 86401; }, "refresh_s must be 0 or between 10 and 86400"},
      {"input id dash", [](Dashboard& d) { d.Inputs = {input("a-b")}; },
       "input 1: id \"a-b\" must be lower-case letters, digits or underscores"},
      {"input twice", [](Dashboard& d) { d.Inputs = {input("a"), input("a")}; }, "input \"a\" is defined twice"},
      {"input type", [](Dashboard& d) { d.Inputs = {input("a", "radio")}; },
       "input \"a\": type \"radio\" is not one of text, dropdown, multiselect, time"},
      {"input panel", [](Dashboard& d) { d.Inputs = {input("a", "text", "nope")}; },
       "input \"a\": panel \"nope\" does not exist"},
      {"input delimiter",
       [](Dashboard& d) {
         // Commas are one byte each, so 201 of them are one over the limit whether bytes or
         // characters are counted.
         d.Inputs = {input("a", "multiselect")};
         d.Inputs[0].Delimiter = std::string(201, ',');
       },
       "input \"a\": delimiter is longer than 200 characters"},
      {"input choices",
       [](Dashboard& d) {
         // resize adds 201 choices with blank label and value; the count is what has to be
         // reported.
         d.Inputs = {input("a", "dropdown")};
         d.Inputs[0].Choices.resize(201);
       },
       "input \"a\": more than 200 choices"},
      {"base id", [](Dashboard& d) { d.Searches = {{.ID = "B", .Query = "index=web"}}; },
       "base search 1: id \"B\" must be lower-case letters, digits, dashes or underscores"},
      {"base twice",
       [](Dashboard& d) { d.Searches = {{.ID = "b", .Query = "x"}, {.ID = "b", .Query = "y"}}; },
       "base search \"b\" is defined twice"},
      {"base empty", [](Dashboard& d) { d.Searches = {{.ID = "b", .Query = " "}}; }, "base search \"b\": query is empty"},
      {"base unknown token", [](Dashboard& d) { d.Searches = {{.ID = "b", .Query = "host=$h$"}}; },
       "base search b: $h$ is not a dashboard input"},
      {"base mentions a panel's input",
       [](Dashboard& d) {
         // Panel p1 must exist, or the document could be refused for the input's missing panel
         // instead of the token in the base search.
         d.Panels = {panel("p1", "index=web")};
         d.Inputs = {input("h", "text", "p1")};
         d.Searches = {{.ID = "b", .Query = "host=$h$"}};
       },
       "base search b: $h$ belongs to panel p1; a base search is shared, so only that panel's own commands may "
       "mention it"},
      {"query mentions a time input",
       [](Dashboard& d) {
         // A time input stands for a pair of times and not for text, so its token has no meaning
         // inside a query.
         d.Inputs = {input("t", "time")};
         d.Panels = {panel("p1", "index=web $t$")};
       },
       "panel p1: $t$ is a time input; a base search or panel follows it as its time range, a search cannot mention "
       "it"},
      {"reuse", [](Dashboard& d) { d.Searches = {{.ID = "b", .Query = "x", .ReuseS = 3601}}; },
       "base search \"b\": reuse_s must be 0 to 3600"},
      {"six reports", [](Dashboard& d) { d.Reports.assign(6, report({"a@b.c"})); }, "more than 5 reports"},
      {"report cron",
       [](Dashboard& d) {
         // Cron minutes run from 0 to 59, so 61 makes the schedule fail while the recipient is
         // still valid.
         d.Reports = {report({"a@b.c"})};
         d.Reports[0].Cron = "61 * * * *";
       },
       ""},  // the cron parser's sentence, checked below
      {"report a@", [](Dashboard& d) { d.Reports = {report({"a@"})}; }, "report \"r1\": \"a@\" is not an email address"},
      {"report @b", [](Dashboard& d) { d.Reports = {report({"@b"})}; }, "report \"r1\": \"@b\" is not an email address"},
      {"report a b@c", [](Dashboard& d) { d.Reports = {report({"a b@c"})}; },
       "report \"r1\": \"a b@c\" is not an email address"},
      {"report none", [](Dashboard& d) { d.Reports = {report({" ", ""})}; }, "report \"r1\": no recipient"},
      {"21 recipients",
       [](Dashboard& d) {
         // Distinct addresses u0 to u20, since repeated recipients are merged and would not reach
         // the limit.
         std::vector<std::string> to;
         for (int i = 0; i < 21; ++i) to.push_back("u" + std::to_string(i) + "@x.y");
         d.Reports = {report(to)};
       },
       "report \"r1\": more than 20 recipients"},
      {"report format",
       [](Dashboard& d) {
         // A blank format would turn into pdf, so a wrong one has to be named outright.
         d.Reports = {report({"a@b.c"})};
         d.Reports[0].Format = "png";
       },
       "report \"r1\": format \"png\" is not pdf or svg"},
      {"report token range",
       [](Dashboard& d) {
         // No input t is defined here, and still the sentence is about tokens in a report's range,
         // not about a missing input.
         d.Reports = {report({"a@b.c"})};
         d.Reports[0].Earliest = "$t$";
       },
       "report \"r1\": a report's range is time modifiers, not an input"},
      {"panel type", [](Dashboard& d) { d.Panels = {panel("p1", "x")}, d.Panels[0].Type = "donut"; },
       "panel \"p1\": type \"donut\" is not one of pie, bar, line, area, table, gauge, single, scatter, heatmap, map, "
       "events"},
      {"panel twice", [](Dashboard& d) { d.Panels = {panel("p1", "x"), panel("p1", "y")}; },
       "panel id \"p1\" is used twice"},
      {"panel no query", [](Dashboard& d) { d.Panels = {panel("p1", "")}; }, "panel \"p1\": query is empty"},
      {"panel missing base",
       [](Dashboard& d) {
         // With a base set an empty query is allowed, so the missing base search is what gets
         // reported.
         d.Panels = {panel("p1", "")};
         d.Panels[0].Base = "b";
       },
       "panel \"p1\": base search \"b\" does not exist"},
      {"panel extends without a pipe",
       [](Dashboard& d) {
         // PanelQuery joins the two texts with a space. Without the pipe the result would be
         // "index=web stats count", where stats is no longer a command.
         d.Searches = {{.ID = "b", .Query = "index=web"}};
         d.Panels = {panel("p1", "stats count")};
         d.Panels[0].Base = "b";
       },
       "panel \"p1\": a search that extends a base search starts with a pipe"},
      {"x 7 w 6", [](Dashboard& d) { d.Panels = {panel("p1", "x", {7, 0, 6, 4})}; },
       "panel \"p1\": x 7 and width 6 do not fit 12 columns"},
      {"w 0", [](Dashboard& d) { d.Panels = {panel("p1", "x", {0, 0, 0, 4})}; },
       "panel \"p1\": x 0 and width 0 do not fit 12 columns"},
      {"y 199 h 2", [](Dashboard& d) { d.Panels = {panel("p1", "x", {0, 199, 6, 2})}; },
       "panel \"p1\": y 199 and height 2 do not fit 200 rows"},
      {"range token latest now",
       [](Dashboard& d) {
         // An explicit "now" is refused because it contradicts the token. A blank latest would
         // have been filled with $t$, as the Normalises test shows.
         d.Inputs = {input("t", "time")};
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Earliest = "$t$";
         d.Panels[0].Latest = "now";
       },
       "panel p1: a range that follows the time input $t$ names it as both earliest and latest"},
      {"range of a text input",
       [](Dashboard& d) {
         // The input exists but has the helper's default type, text, so its value cannot serve as
         // a range.
         d.Inputs = {input("h")};
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Earliest = "$h$";
       },
       "panel p1: range $h$ is not a time input"},
      {"range token as latest only",
       [](Dashboard& d) {
         // Filling in works one way only: earliest is copied to a blank latest, but a token in
         // latest alone is refused.
         d.Inputs = {input("t", "time")};
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Latest = "$t$";
       },
       "panel p1: a range that follows a time input names it as earliest and latest both"},
      {"drilldown kind",
       [](Dashboard& d) {
         // Options stay raw JSON, so Validate has to look up the drilldown keys itself, and a
         // wrong word passes decoding to be caught there.
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Options.Value = *json::Parse(R"({"drilldown":"jump"})");
       },
       "panel \"p1\": drilldown \"jump\" is not one of search, token, dashboard, none"},
      {"drilldown dashboard without target",
       [](Dashboard& d) {
         // The absent target is treated as an empty string, which is what the sentence quotes.
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Options.Value = *json::Parse(R"({"drilldown":"dashboard"})");
       },
       "panel \"p1\": drilldown_dashboard \"\" is not a dashboard id"},
      {"drilldown input",
       [](Dashboard& d) {
         // The target "web" is a well-formed id, leaving the input name as the only mistake. A
         // dash may stand in a dashboard id but not in an input id.
         d.Panels = {panel("p1", "x")};
         d.Panels[0].Options.Value =
             *json::Parse(R"({"drilldown":"dashboard","drilldown_dashboard":"web","drilldown_input":"a-b"})");
       },
       "panel \"p1\": drilldown_input \"a-b\" is not an input id"},
      {"options too large",
       [](Dashboard& d) {
         // 8185 + 8 = 8193 bytes, one over the limit. The Normalises test uses 8184 for exactly
         // 8192, which is accepted.
         d.Panels = {panel("p1", "x")};
         // {"k":"..."} is 8 bytes around the value.
         d.Panels[0].Options.Value = *json::Parse("{\"k\":\"" + std::string(8185, 'a') + "\"}");
       },
       "panel \"p1\": options are larger than 8192 bytes"},
  };
  for (const auto& c : cases) {
    // A new document for each case, so that no edit carries over into the next.
    Dashboard d = minimal();
    c.edit(d);
    std::string got = failure(d);
    if (c.want.empty()) {
      EXPECT_FALSE(got.empty()) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  // For the range, the schedule and the query only the start of the sentence is compared: it must
  // name the place of the mistake, while the rest is the respective parser's wording.
  Dashboard bad_range = minimal();
  bad_range.Earliest = "-3x";
  EXPECT_TRUE(failure(bad_range).starts_with("dashboard: earliest \"-3x\": ")) << failure(bad_range);
  Dashboard bad_cron = minimal();
  bad_cron.Reports = {report({"a@b.c"})};
  bad_cron.Reports[0].Cron = "61 * * * *";
  EXPECT_TRUE(failure(bad_cron).starts_with("report \"r1\": schedule: ")) << failure(bad_cron);
  Dashboard bad_query = minimal();
  // "by" lacks its field, so this shows that Validate parses the search and does not merely check
  // that it has text.
  bad_query.Panels = {panel("p1", "index=web | stats count by")};
  EXPECT_TRUE(failure(bad_query).starts_with("panel \"p1\": ")) << failure(bad_query);
}

TEST(Validate, Normalises) {
  Dashboard d = minimal();
  // A blank range becomes the last 24 hours, and the fields read below are the ones Validate
  // wrote.
  ASSERT_TRUE(d.Validate());
  EXPECT_EQ(d.Earliest, "-24h");
  EXPECT_EQ(d.Latest, "now");
  // Fixes which defaults appear in the JSON: owner, searches, panels and both times are written
  // even when empty or zero, whereas tags, folder, tz and the like are left out.
  EXPECT_EQ(*json::Marshal(d),
            R"({"id":"web","title":"Web","owner":"","earliest":"-24h","latest":"now","searches":[],"panels":[],)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  Dashboard t = minimal();
  // Trimmed and lower-cased, " Web " and "web" become one tag; the blank is dropped and the rest
  // is sorted, giving ops, web.
  t.Tags = {" Web ", "web", "OPS", ""};
  // UTC is stored as an empty zone, also when written in lower case.
  t.TZ = "utc";
  // Splitting at the slashes gives Ops, a blank and Web; the blank part disappears instead of
  // counting as a level.
  t.Folder = " Ops / /Web ";
  // A share whose names are all blank is removed altogether, so has_value() tells whether anyone
  // is named.
  t.SharedWith = Share{.Users = {" ", ""}};
  ASSERT_TRUE(t.Validate());
  EXPECT_EQ(t.Tags, (std::vector<std::string>{"ops", "web"}));
  EXPECT_EQ(t.TZ, "");
  EXPECT_EQ(t.Folder, "Ops/Web");
  EXPECT_FALSE(t.SharedWith.has_value());

  Dashboard berlin = minimal();
  berlin.TZ = "Europe/Berlin";
  ASSERT_TRUE(berlin.Validate());
  EXPECT_EQ(berlin.TZ, "Europe/Berlin");

  Dashboard repeat = minimal();
  // Eleven entries but ten distinct tags, t0 to t9: the repeated t3 is dropped before the limit
  // applies.
  for (int i = 0; i < 10; ++i) repeat.Tags.push_back("t" + std::to_string(i));
  repeat.Tags.push_back("t3");
  EXPECT_TRUE(repeat.Validate());

  // Zero and both ends of the range 10 to 86400 are accepted; 5 and 86401 are refused in the table
  // above.
  for (int64_t r : {0, 10, 86400}) {
    Dashboard ok = minimal();
    ok.RefreshS = r;
    EXPECT_TRUE(ok.Validate()) << r;
  }

  // Default ids: the third panel is p3, or p3x when an earlier one holds p3.
  Dashboard ids = minimal();
  // Blank ids are numbered by position, counting from 1.
  ids.Panels = {panel("", "a"), panel("", "b"), panel("", "c")};
  ASSERT_TRUE(ids.Validate());
  EXPECT_EQ(ids.Panels[2].ID, "p3");
  Dashboard taken = minimal();
  taken.Panels = {panel("p3", "a"), panel("", "b"), panel("", "c")};
  ASSERT_TRUE(taken.Validate());
  EXPECT_EQ(taken.Panels[2].ID, "p3x");

  // The sums may equal the grid size: 6 + 6 = 12 columns and 199 + 1 = 200 rows. One more of
  // either is refused above.
  for (Layout l : {Layout{6, 0, 6, 4}, Layout{0, 199, 6, 1}}) {
    Dashboard ok = minimal();
    ok.Panels = {panel("p1", "x", l)};
    EXPECT_TRUE(ok.Validate()) << l.X << "," << l.Y;
  }

  // A time input's token as earliest is copied to latest.
  Dashboard follow = minimal();
  follow.Inputs = {input("t", "time")};
  follow.Panels = {panel("p1", "x")};
  follow.Panels[0].Earliest = "$t$";
  ASSERT_TRUE(follow.Validate());
  EXPECT_EQ(follow.Panels[0].Latest, "$t$");

  // The panel that owns an input may mention it; an empty query on a base runs the base alone.
  Dashboard own = minimal();
  own.Searches = {{.ID = "b", .Query = "index=web"}};
  own.Panels = {panel("p1", "| where host=\"$h$\""), panel("p2", "")};
  own.Panels[0].Base = "b";
  own.Panels[1].Base = "b";
  own.Inputs = {input("h", "text", "p1")};
  ASSERT_TRUE(own.Validate()) << own.Validate().error().message();
  EXPECT_EQ(own.PanelQuery(own.Panels[1]), "index=web");
  // PanelQuery leaves the token in place; replacing it is left to Substitute.
  EXPECT_EQ(own.PanelQuery(own.Panels[0]), "index=web | where host=\"$h$\"");

  Dashboard mail = minimal();
  // Addresses are trimmed before comparison, so the first two are one recipient; with the blank
  // dropped, two remain.
  mail.Reports = {report({" a@b.c ", "a@b.c", "", "d@e.f"})};
  ASSERT_TRUE(mail.Validate());
  EXPECT_EQ(mail.Reports[0].To, (std::vector<std::string>{"a@b.c", "d@e.f"}));
  EXPECT_EQ(mail.Reports[0].Format, "pdf");
  EXPECT_EQ(mail.Reports[0].ID, "r1");

  Dashboard opts = minimal();
  opts.Panels = {panel("p1", "x")};
  // 8184 + 8 = 8192 bytes, so the limit itself is still allowed.
  opts.Panels[0].Options.Value = *json::Parse("{\"k\":\"" + std::string(8184, 'a') + "\"}");
  EXPECT_TRUE(opts.Validate()) << "exactly 8192 bytes";
}

TEST(Dashboard, SubstituteJoinAndTokens) {
  Dashboard d = minimal();
  Input text = input("host");
  Input multi = input("codes", "multiselect");
  multi.Default = "a,b";
  Input time = input("t", "time");
  d.Inputs = {text, multi, time};
  // With null values, host has no default and becomes *, while codes turns its default a,b into "a
  // OR b"; the parentheses are the query's own. The time token and names that match no input stay
  // as written.
  EXPECT_EQ(d.Substitute("host=$host$ ($codes$) $t$ $nope$ $$x$", nullptr), "host=* (a OR b) $t$ $nope$ $$x$");
  // A multi-select's chosen value is one comma-separated string. Splitting " ,500,, 404 " and
  // dropping the blanks leaves 500 and 404, joined by OR.
  std::map<std::string, std::string> chosen = {{"host", "web-1"}, {"codes", " ,500,, 404 "}};
  EXPECT_EQ(d.Substitute("host=$host$ $codes$", &chosen), "host=web-1 500 OR 404");
  // The second $a$ is not repeated, the upper-case C is no input id, and $$ encloses no name.
  EXPECT_EQ(Tokens("$a$ $b$ $a$ $C$ $$ $c_1$"), (std::vector<std::string>{"a", "b", "c_1"}));

  Input fixes = input("h", "multiselect");
  // Prefix and suffix wrap the whole list once, whereas the value prefix is put before each value.
  fixes.Prefix = "(";
  fixes.Suffix = ")";
  fixes.ValuePrefix = "host=";
  EXPECT_EQ(fixes.Join({"a", "b"}), "(host=a OR host=b)");
  // With nothing chosen, * takes the place of a value and so gets the value prefix too, giving
  // host=* and not a bare star.
  EXPECT_EQ(fixes.Join({}), "(host=*)");
  fixes.Default = ",a,,b,";
  EXPECT_EQ(fixes.Defaults(), (std::vector<std::string>{"a", "b"}));
}

TEST(Dashboard, SlugsFoldersAndShares) {
  // Letters are lower-cased, each run of other characters becomes a single dash, and the one left
  // at the end is dropped.
  EXPECT_EQ(Slug("Web / Ops: 5xx!", "ann"), "web-ops-5xx");
  // A plain "orvanel" would come too close to the built-ins' ids, so the owner is put in front.
  // For an owner of that same name this would give orvanel-orvanel, which has the reserved prefix,
  // hence "dashboard-" instead.
  EXPECT_EQ(Slug("Orvanel", "ann"), "ann-orvanel");
  EXPECT_EQ(Slug("Orvanel", "orvanel"), "dashboard-orvanel");
  // A title with no usable character still has to yield an id.
  EXPECT_EQ(slug("!!!"), "dashboard");
  // Joined by a dash this would be 65 characters. Shortening it must not leave the dash at the
  // end, so the 63 letters remain.
  EXPECT_EQ(slug(std::string(63, 'a') + " b"), std::string(63, 'a'));

  EXPECT_EQ(*CleanFolder(" Ops / /Web "), "Ops/Web");
  EXPECT_EQ(*CleanFolder("   "), "");
  EXPECT_EQ(CleanFolder(std::string(65, 'a')).error().message(),
            "folder name \"" + std::string(65, 'a') + "\" is longer than 64 characters");
  std::string wide;
  // 64 characters in 128 bytes are accepted and a 65th is refused, so the folder limit counts
  // characters, not bytes.
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";  // é, two bytes each
  EXPECT_TRUE(CleanFolder(wide));
  EXPECT_FALSE(CleanFolder(wide + "\xc3\xa9"));

  Share s{.Users = {"ann"}, .Roles = {"soc"}};
  EXPECT_TRUE(s.Has("ann", {}));
  // One matching role is enough, even if the account itself is not named.
  EXPECT_TRUE(s.Has("bob", {"ops", "soc"}));
  EXPECT_FALSE(s.Has("bob", {"ops"}));
  Share same = s;
  EXPECT_FALSE(s.Widens(&same));
  // Without an earlier share, each name counts as new.
  EXPECT_TRUE(s.Widens(nullptr));
  // Going from fewer to s adds the role soc and widens; the way back only removes a name and does
  // not.
  Share fewer{.Users = {"ann"}};
  EXPECT_TRUE(s.Widens(&fewer));
  EXPECT_FALSE(fewer.Widens(&s));
}

TEST(Dashboard, EncodingRoundTripsAndCloneSharesNothing) {
  // Written in the order of the fields' declarations with omitted defaults left out, since it is
  // compared byte for byte. 1.50 and 1e3 in the options must keep their spelling, which a
  // conversion to a number would lose.
  const std::string text =
      R"({"id":"x","title":"X","owner":"ann","shared_with":{"users":["bob"]},"earliest":"-1h","latest":"now",)"
      R"("inputs":[{"id":"h","type":"multiselect","default":"a,b","choices":[{"label":"A","value":"a"}]}],)"
      R"("searches":[{"id":"b","query":"index=web","reuse_s":60}],)"
      R"("panels":[{"id":"p1","title":"","type":"pie","base":"b","query":"| stats count","layout":{"x":0,"y":0,"w":6,"h":4},)"
      R"("options":{"z":1.50,"a":[1e3,{"q":null}]}}],)"
      R"("reports":[{"id":"r1","cron":"0 8 * * 1","to":["a@b.c"],"format":"pdf"}],)"
      R"("created_at":"2026-12-17T10:00:00.5Z","updated_at":"0001-01-01T00:00:00Z"})";
  Dashboard d;
  ASSERT_TRUE(json::Unmarshal(text, &d));
  EXPECT_EQ(*json::Marshal(d), text);

  Dashboard c = d.clone();
  // The three edits reach into nested parts: the options' JSON, a vector inside an input and the
  // optional share. Anything still shared with d would show in its text.
  c.Panels[0].Options.Value.Set("z", json::Value(2));
  c.Inputs[0].Choices.clear();
  c.SharedWith->Users.push_back("eve");
  EXPECT_EQ(*json::Marshal(d), text);

  // A coordinate beyond the integer range, one with a fraction and one given as a string are
  // refused at decoding instead of being cut, rounded or converted.
  for (std::string_view bad : {R"({"panels":[{"layout":{"x":1e30}}]})", R"({"panels":[{"layout":{"x":2.5}}]})",
                               R"({"panels":[{"layout":{"x":"3"}}]})"}) {
    Dashboard b;
    EXPECT_FALSE(json::Unmarshal(bad, &b)) << bad;
  }
  // Ten thousand open brackets must come back as an error and not exhaust the stack by recursion.
  std::string deep(10000, '[');
  Dashboard b;
  EXPECT_FALSE(json::Unmarshal(R"({"panels":[{"options":{"a":)" + deep, &b));
}

TEST(Builtins, TheSevenLoadSortedAndFresh) {
  auto all = Builtins();
  std::vector<std::string> titles;
  for (const auto& d : all) {
    titles.push_back(d.Title);
    EXPECT_TRUE(d.Builtin);
    EXPECT_EQ(d.Owner, "orvanel");
    // Built-ins carry no creation time, so the field keeps its zero value.
    EXPECT_EQ(d.CreatedAt, base::kZeroTime);
    EXPECT_TRUE(d.ID.starts_with("orvanel-"));
    EXPECT_NE(std::find(d.Tags.begin(), d.Tags.end(), "orvanel"), d.Tags.end()) << d.ID;
    EXPECT_FALSE(d.Reads.empty());
  }
  // Fixes both the set and the title order that the loader's sort produces.
  EXPECT_EQ(titles, (std::vector<std::string>{"Audit", "Authentication", "Engine health", "Ingest", "Network traffic",
                                               "Search activity", "Web access"}));
  // Changing one result must not show in the next, as the loaded list is kept for the whole run.
  all[0].Title = "changed";
  all[0].Panels.clear();
  auto again = Builtins();
  EXPECT_EQ(again[0].Title, "Audit");
  EXPECT_FALSE(again[0].Panels.empty());
}

TEST(Builtins, LoaderRefusesUnknownKeysAndForeignIds) {
  // A valid file that names ann as its owner; the loader replaces the name with orvanel.
  const std::string_view good =
      R"({"id":"orvanel-x","title":"X","owner":"ann","searches":[],"panels":[{"id":"p","title":"","type":"single",)"
      R"("query":"index=a | stats count","layout":{"x":0,"y":0,"w":3,"h":2}}]})";
  // The second entry lies outside builtin/ and is skipped before parsing, so its broken text does
  // no harm.
  auto ok = loadBuiltins({{"builtin/x.json", good}, {"other/y.json", "not json"}});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Owner, "orvanel");

  // The error starts with the file's name, which tells which of the embedded files has to be
  // corrected.
  auto unknown = loadBuiltins({{"builtin/x.json", R"({"id":"orvanel-x","title":"X","colour":"red"})"}});
  EXPECT_EQ(unknown.error().message(), "builtin/x.json: json: unknown field \"colour\"");
  // This panel also lacks an id and a query, yet the unknown key is what gets reported, because
  // keys are checked before the record is decoded and validated.
  auto nested = loadBuiltins({{"builtin/x.json", R"({"id":"orvanel-x","title":"X","panels":[{"layout":{"d":1}}]})"}});
  EXPECT_EQ(nested.error().message(), "builtin/x.json: json: unknown field \"d\"");
  auto foreign = loadBuiltins({{"builtin/x.json", R"({"id":"mine","title":"X"})"}});
  EXPECT_EQ(foreign.error().message(), "builtin/x.json: a built-in's id starts with orvanel-");
  // The id has the right prefix, so the file gets as far as Validate, whose sentence is then
  // wrapped with the file name.
  auto invalid = loadBuiltins({{"builtin/x.json", R"({"id":"orvanel-x","title":""})"}});
  EXPECT_EQ(invalid.error().message(), "builtin/x.json: title is empty");
}

}  // namespace
}  // namespace orvanel::dashboard
