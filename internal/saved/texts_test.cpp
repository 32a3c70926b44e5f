/*
 * Checks the alert texts by three routes: against golden files on disk, against strings written
 * out by hand, and by comparing one way of making the CSV with another. The sample payloads from
 * cases() feed both the golden comparison and the Python round trip, which reads the golden files
 * themselves and so needs them to exist. The larger CSV tests hold that the maps in a Result, the
 * raw JSON answer and the cells kept in Result::Answer give the same bytes, also for copies,
 * groups and cut output. The remaining tests pin the result heading, event fields, quoting, file
 * name and schedule summary.
 */
#include "internal/saved/texts.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/saved/correlation.h"
#include "internal/saved/render.h"
#include "internal/saved/scheduler.h"
#include "internal/testutil/testutil.h"

namespace orvanel::saved {
namespace {

// ORVANEL_UPDATE_GOLDEN=1 writes the golden files instead of comparing.
std::filesystem::path goldenDir() { return testutil::SourcePath("internal/saved") / "testdata" / "alerts"; }

// Binary mode keeps "\r\n" and other bytes as they are on disk. A file that can't be opened reads
// as an empty string, which is why golden() checks that the path exists first.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// In update mode nothing is compared, so a run that writes files passes whatever the texts hold.
// Otherwise a missing file ends just this helper: ASSERT_TRUE returns from golden(), and the
// caller goes on to its next file.
void golden(const std::string& name, const std::string& got) {
  auto path = goldenDir() / name;
  if (std::getenv("ORVANEL_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(goldenDir());
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(got, readFile(path)) << name;
}

// Builds a number from its literal text, for values such as "1e6" or a 20-digit integer that an
// int64_t can't express as written.
json::Value num(const char* t) { return json::Value::Number(t); }

// Shared starting payload; every field is fixed, the firing time included, so the golden bytes
// don't change from run to run. The name doesn't clash with namespace base: lookup of a name
// before "::" ignores functions, so base::IsZeroTime still resolves below.
Payload base() {
  Payload p;
  p.Alert = "failed-signins";
  p.Title = "Failed sign-ins";
  p.Severity = "medium";
  p.Condition = "results";
  p.Message = "3 results";
  p.Count = 3;
  p.FiredAt = absl::FromUnixMillis(1714557600123);  // 2024-05-01T10:00:00.123Z
  p.Owner = "ann";
  p.Query = "index=_audit action=login status=failure | stats count by src, user";
  p.Earliest = "-15m";
  p.Latest = "now";
  p.Host = "eng1";
  p.Link = "https://orvanel.test/#q=x";
  p.Page = "https://orvanel.test/#saved/failed-signins";
  p.Columns = {"src", "user", "count"};
  return p;
}

// The rows stand apart from p.Results because the payload may carry fewer of them: "rows80" has 80
// here and 50 in the payload.
struct Case {
  std::string name;
  Payload p;
  std::vector<Row> rows;  // every row of the send, for the CSV
};

// Each name is the stem of four golden files, so renaming a case orphans its files and needs new
// ones.
std::vector<Case> cases() {
  std::vector<Case> out;
  {
    // The group has a field called "title" whose value differs from the payload's Title, so mixing
    // the two up would show in the goldens. The third row lacks "user" and has a null "count";
    // both become empty CSV cells.
    Case c{"group", base(), {}};
    c.p.Group = {{"src", "10.0.0.5"}, {"user", "root"}, {"title", "not the title"}};
    c.p.Description = "Someone keeps guessing.";
    c.p.Attack = {"T1110", "T1078"};
    c.p.Detection = "brute-force";
    c.rows = {{{"src", json::Value("10.0.0.5")}, {"user", json::Value("root")}, {"count", num("12")}},
              {{"src", json::Value("10.0.0.5")}, {"user", json::Value("a,\"b\"")}, {"count", num("1.5e6")}},
              {{"src", json::Value(" lead")}, {"count", json::Value(nullptr)}}};
    c.p.Results = c.rows;
    out.push_back(std::move(c));
  }
  {
    // The hold began at 08:00:00 UTC, two hours before FiredAt, and covers 7 matches in 3 runs.
    // Message and Query are empty here, so the texts are also pinned without them.
    Case c{"hold", base(), {}};
    c.p.Title = "Disk space";
    c.p.Severity = "high";
    c.p.Message = "";
    c.p.Suppressed = Held{.Matches = 7, .Runs = 3, .Since = absl::FromUnixSeconds(1714550400)};
    c.p.Query.clear();
    c.p.Health = "disk";
    c.p.Columns = {"check", "status"};
    c.rows = {{{"check", json::Value("disk")}, {"status", json::Value("warn")}}};
    c.p.Results = c.rows;
    c.p.Count = 1;
    out.push_back(std::move(c));
  }
  {
    // A single row matters: the event of a correlation alert carries the row's fields when there
    // is one row and none of them when there are two, as EventResultsCut checks. The link ends at
    // 10:05:00, one second after the row's window_end of 10:04:59.
    Case c{"correlation", base(), {}};
    c.p.Correlation = Correlation{.Type = "event_count", .GroupBy = {"user"}, .Metric = "n", .Timespan = "5m",
                                  .Events = "index=_audit action=login"};
    c.p.Columns = {"user", "n", "window_start", "window_end", "window", "correlation", "events_link"};
    c.rows = {{{"user", json::Value("root")},
               {"n", num("12")},
               {"window_start", json::Value("2024-05-01T10:00:00Z")},
               {"window_end", json::Value("2024-05-01T10:04:59Z")},
               {"window", json::Value("5m")},
               {"correlation", json::Value("12 matching events within 5m, 2024-05-01 10:00:00 to 10:04:59 UTC")},
               {"events_link", json::Value("https://orvanel.test/#earliest=2024-05-01T10%3A00%3A00Z&latest=2024-05-"
                                           "01T10%3A05%3A00Z&q=index%3D_audit+action%3Dlogin+%7C+search+user%3D%"
                                           "22root%22")}}};
    c.p.Results = c.rows;
    c.p.Count = 1;
    c.p.Message = "user=root: 12 matching events within 5m, 2024-05-01 10:00:00 to 10:04:59 UTC";
    out.push_back(std::move(c));
  }
  {
    // Every seventh user, from row 0 on, is the two characters \. which the CSV writer has to
    // quote when they are the whole cell.
    Case c{"rows80", base(), {}};
    c.p.Count = 80;
    c.p.Message = "80 results";
    c.p.Columns = {"src", "user", "count"};
    for (int i = 0; i < 80; i++) {
      c.rows.push_back({{"src", json::Value("10.0.0." + std::to_string(i))},
                        {"user", json::Value(i % 7 == 0 ? std::string("\\.") : "u" + std::to_string(i))},
                        {"count", json::Value(int64_t{i * 1000})}});
    }
    // The payload gets the first 50 rows while Count stays 80, so the text has to tell the total
    // from the rows it lists; the CSV golden is made from all 80.
    c.p.Results.assign(c.rows.begin(), c.rows.begin() + 50);
    out.push_back(std::move(c));
  }
  {
    // One row sent on its own: Count is still the 7 of the whole result and RowNumber says which
    // one this is. The line break in "user" ends up inside a quoted CSV cell.
    Case c{"eachrow", base(), {}};
    c.p.Count = 7;
    c.p.RowNumber = 3;
    c.p.Message = "7 results";
    c.rows = {{{"src", json::Value("10.0.0.9")}, {"user", json::Value("line\nbreak")}, {"count", num("0.25")}}};
    c.p.Results = c.rows;
    out.push_back(std::move(c));
  }
  return out;
}

// The subject and the event JSON get a final newline for the file's sake; the text and the CSV are
// stored just as produced. The CSV takes c.rows, not the possibly shorter p.Results.
TEST(AlertTexts, Goldens) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    golden(c.name + ".subject", subject(c.p) + "\n");
    golden(c.name + ".txt", Text(c.p));
    golden(c.name + ".csv", CSV(c.p.Columns, c.rows).text);
    json::EncodeOptions o{.indent = "  ", .escape_html = true};
    golden(c.name + ".event.json", json::Encode(eventJSON(event(c.p)), o) + "\n");
  }
}

// Python's csv module reads every golden CSV back to the cells written.
TEST(AlertTexts, CSVRoundTripsThroughPython) {
  // A machine without python3 skips the test instead of failing it.
  if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Reads the golden file from disk, not freshly made CSV, so when the format changes the
    // goldens must be rewritten before this test means anything. newline="" stops Python from
    // translating line breaks inside quoted cells.
    std::string cmd = "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], "
                      "newline=\"\")))))' " +
                      (goldenDir() / (c.name + ".csv")).string();
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ASSERT_EQ(pclose(f), 0);
    auto got = json::Parse(out);
    ASSERT_TRUE(got.has_value()) << out;
    // The expected cells are built from the rows in column order. CSV has no null, so a null and a
    // missing field both come back as "". No sample cell calls for the formula guard, whose added
    // ' would be read back as part of the cell.
    json::Value want = json::Value::NewArray();
    json::Value header = json::Value::NewArray();
    for (const auto& col : c.p.Columns) header.Push(col);
    want.Push(header);
    for (const auto& row : c.rows) {
      json::Value line = json::Value::NewArray();
      for (const auto& col : c.p.Columns) {
        auto it = row.find(col);
        line.Push(it == row.end() || it->second.is_null() ? std::string() : textForm(it->second));
      }
      want.Push(line);
    }
    EXPECT_EQ(json::Encode(*got), json::Encode(want));
  }
}

// An attachment is opened in a spreadsheet: formula cells come guarded.
TEST(AlertTexts, CSVGuardsFormulaCells) {
  // The guard is a ' put before the cell, inside the quotes when the cell also needs quoting. The
  // number -5 stays bare though it starts with a minus, while the text "+x" is guarded.
  std::vector<Row> rows{{{"evil", json::Value("=HYPERLINK(\"http://x\",\"y\")")}, {"n", num("-5")}},
                        {{"evil", json::Value("@SUM(A1)")}, {"n", json::Value("+x")}}};
  EXPECT_EQ(CSV({"evil", "n"}, rows).text,
            "evil,n\n\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",-5\n'@SUM(A1),'+x\n");
}

// Cells follow the columns as given, whatever the rows hold: a column out
// of name order, one twice, one a row lacks, and fields no column names.
TEST(AlertTexts, CSVColumnsInTheirOwnOrder) {
  // The first row gives 3,1,,1, because "a" is written at both its places and "missing" and "zz"
  // stay empty. The row without fields still gets its line, with four commas for five columns.
  std::vector<Row> rows{{{"a", json::Value("1")}, {"b", json::Value("2")}, {"z", json::Value("3")}},
                        {{"extra", json::Value("x")}, {"z", num("9")}},
                        {}};
  EXPECT_EQ(CSV({"z", "a", "missing", "a", "zz"}, rows).text, "z,a,missing,a,zz\n3,1,,1,\n9,,,,\n,,,,\n");
}

// One cell per case, in a row of its own between two plain cells, so that
// a writer that walks rows in batches or reuses a buffer still gives these
// bytes.
TEST(AlertTexts, CSVTrickyCells) {
  json::Value list = json::Value::NewArray();
  list.Push(json::Value("a"));
  list.Push(json::Value(int64_t{2}));
  list.Push(json::Value());
  json::Value obj = json::Value::NewObject();
  obj.Set("k", json::Value("v,w"));
  // The pairs mark where each rule stops. Leading white space is quoted, U+00A0 and U+2003
  // included, but trailing space is not. \. is quoted only when it is the whole cell. "-5e3" reads
  // as a number and stays bare, "-x" is guarded. A byte that is not valid UTF-8 passes unchanged,
  // and an object's text is quoted here because it contains a comma.
  struct Case {
    json::Value v;
    std::string want;
  } cases[] = {
      {json::Value(""), ""},
      {json::Value(), ""},
      {json::Value("plain"), "plain"},
      {json::Value("a,b"), "\"a,b\""},
      {json::Value("say \"hi\""), "\"say \"\"hi\"\"\""},
      {json::Value("two\nlines"), "\"two\nlines\""},
      {json::Value("cr\r\nlf"), "\"cr\r\nlf\""},
      {json::Value("lone\rcr"), "\"lone\rcr\""},
      {json::Value(" lead"), "\" lead\""},
      {json::Value("\u00a0nbsp"), "\"\u00a0nbsp\""},
      {json::Value("\u2003em"), "\"\u2003em\""},
      {json::Value("trail "), "trail "},
      {json::Value("\\."), "\"\\.\""},
      {json::Value("\\.x"), "\\.x"},
      {json::Value("=1+1"), "'=1+1"},
      {json::Value("=a,b"), "\"'=a,b\""},
      {json::Value("\tx"), "'\tx"},
      {json::Value("-5"), "-5"},
      {json::Value("-5e3"), "-5e3"},
      {json::Value("-x"), "'-x"},
      {json::Value("+"), "'+"},
      {json::Value("@"), "'@"},
      {json::Value("é,ü"), "\"é,ü\""},
      {json::Value("\xff"), "\xff"},
      {json::Value(true), "true"},
      {json::Value(int64_t{-7}), "-7"},
      {num("1e6"), "1e+06"},
      {num("0.1"), "0.1"},
      {list, "[a 2 <nil>]"},
      {obj, "\"map[k:v,w]\""},
  };
  std::vector<Row> rows;
  std::string want = "b,x,a\n";
  for (const auto& c : cases) {
    rows.push_back({{"a", json::Value("z")}, {"x", c.v}, {"b", json::Value("y")}});
    want += "y," + c.want + ",z\n";
  }
  EXPECT_EQ(CSV({"b", "x", "a"}, rows).text, want);
  // The same cells again as the only column, with no neighbour to hide a stray separator. An empty
  // cell then leaves a blank line, not a pair of quotes.
  for (const auto& c : cases) {
    std::vector<Row> one{{{"x", c.v}}};
    EXPECT_EQ(CSV({"x"}, one).text, "x\n" + c.want + "\n") << c.want;
  }
}

// The attachment written from the search answer's rows is, byte for byte,
// the one written from the maps made of them: columns out of name order,
// named twice or by no row, fields no column names, members in and out of
// name order, a key given twice, rows that are no object, rows whose
// members change from one to the next, every kind of cell; and the limits.
TEST(AlertTexts, CSVFromTheAnswerIsTheCSVOfItsRows) {
  json::Value list = json::Value::NewArray();
  list.Push(json::Value("a,b"));
  list.Push(json::Value(int64_t{2}));
  list.Push(json::Value());
  json::Value obj = json::Value::NewObject();
  obj.Set("k", json::Value("v\"w"));
  // There are 21 cells and the index below is (i * 7 + k * 3) % 21, so three successive rows that
  // hold all seven keys use every cell once. Adding a cell changes that cover.
  const json::Value cells[] = {json::Value(""), json::Value(), json::Value("plain"), json::Value("a,b"),
                               json::Value("say \"hi\""), json::Value("two\r\nlines"), json::Value(" lead"),
                               json::Value("\u3000wide"), json::Value("\\."), json::Value("=1+1"), json::Value("-5"),
                               json::Value("-x"), json::Value("é,ü 日本"), json::Value("\xff"), json::Value(true),
                               json::Value(int64_t{-7}), num("1e6"), num("12345678901234567890"), list, obj,
                               json::Value(std::string(40, 'q') + "\"")};
  const std::vector<std::string> keys{"a", "b", "n", "x y", "z", "é", "extra"};
  const std::vector<std::string> cols{"z", "a", "missing", "a", "é", "n", "x y"};
  auto rows = std::make_shared<json::Value>(json::Value::NewArray());
  for (int i = 0; i < 400; i++) {
    // Rows 13 and 207 become strings, 110 and 304 nulls. They must still yield a row each, or
    // later rows would shift against the answer.
    if (i % 97 == 13) {
      rows->Push(i % 2 ? json::Value("not an object") : json::Value());
      continue;
    }
    json::Value::Object m;
    // Seven rows share a layout and the pattern repeats after 42. Layouts 1 and 4 have the same
    // keys in opposite order, 2 drops "a" and "x y", 3 keeps only "z", and 5 gives "a" a second
    // time in odd rows. A writer that remembers where members were in the previous row has to
    // notice each change.
    const int layout = (i / 7) % 6;  // runs of rows alike, then a change
    for (size_t k = 0; k < keys.size(); k++) {
      if (layout == 1 && k == 6) continue;
      if (layout == 2 && (k == 0 || k == 3)) continue;
      if (layout == 3 && k != 4) continue;
      if (layout == 4 && k == 6) continue;
      m.emplace_back(keys[k], cells[(i * 7 + k * 3) % std::size(cells)]);
    }
    if (layout == 4) std::reverse(m.begin(), m.end());
    if (layout == 5 && i % 2) m.emplace_back("a", json::Value("the last a"));
    // Runs last so that it empties the object whatever the layout put in: row 49 and every
    // fiftieth after it become {}.
    if (i % 50 == 49) m.clear();
    rows->Push(json::Value(std::move(m)));
  }
  Result r = answerResult(cols, rows, true);
  ASSERT_EQ(r.Rows.size(), rows->size());
  // Row 37 is in layout 5 and odd, so it has "a" twice; the map keeps the later value, and the CSV
  // made from the answer has to agree.
  EXPECT_EQ(r.Rows[5 * 7 + 2].at("a"), json::Value("the last a"));
  csvResult fromMaps = CSV(cols, r.Rows), fromAnswer = CSV(cols, *rows);
  EXPECT_EQ(fromAnswer.text, fromMaps.text);
  EXPECT_EQ(fromAnswer.rows, fromMaps.rows);
  EXPECT_EQ(CSV(r).text, fromMaps.text);
  // A single column, one that no row has, no columns, and one named twice.
  for (const auto& c : std::vector<std::vector<std::string>>{{"a"}, {"missing"}, {}, {"x y", "x y", "b"}}) {
    EXPECT_EQ(CSV(c, *rows).text, CSV(c, r.Rows).text) << ::testing::PrintToString(c);
  }
  // A copy keeps no answer: its rows may change.
  Result copy = r;
  EXPECT_EQ(copy.Answer.get(), nullptr);
  EXPECT_NE(r.Answer.get(), nullptr);
  // The copy has no kept cells, so its CSV must follow this edit. The second check below makes
  // sure that the edit really reaches the output.
  copy.Rows[0]["z"] = json::Value("changed");
  EXPECT_EQ(CSV(copy).text, CSV(cols, copy.Rows).text);
  EXPECT_NE(CSV(copy).text, fromMaps.text);
  Result moved = std::move(r);
  EXPECT_NE(moved.Answer.get(), nullptr);
  EXPECT_EQ(answerResult(cols, rows, false).Answer.get(), nullptr);
  // The row and size limits cut both at the same row.
  auto many = std::make_shared<json::Value>(json::Value::NewArray());
  // Row 0 takes 3 MiB and row 1000 would take the text past 5 MiB, so the size limit cuts after
  // 1000 rows, far below the row limit.
  for (int i = 0; i < 10050; i++) {
    json::Value::Object m;
    m.emplace_back("a", json::Value(i % 1000 == 0 ? std::string(3 << 20, 'y') : std::to_string(i)));
    many->Push(json::Value(std::move(m)));
  }
  Result big = answerResult({"a"}, many, true);
  csvResult bigMaps = CSV({"a"}, big.Rows), bigAnswer = CSV(big);
  EXPECT_EQ(bigAnswer.rows, bigMaps.rows);
  EXPECT_LT(bigAnswer.rows, 10000u);
  EXPECT_EQ(bigAnswer.text, bigMaps.text);
}

// The attachment from the answer's kept cells against the one from the
// rows' maps, byte for byte, for the whole answer and for each part a
// throttled group takes of it; one answer a case, as the search gave it.
TEST(AlertTexts, CSVOfTheAnswerCellsIsTheCSVOfTheMaps) {
  // The expected text is written by hand, so the three ways of making the CSV can't agree on a
  // common mistake.
  struct tc {
    std::string name;
    std::vector<std::string> cols;
    std::string rows;  // JSON; a key ending in "~" is the key before it given again
    std::string want;
  };
  // A lone "\r" is both guarded and quoted, a lone "\n" only quoted. Rows that are not objects
  // count as rows of empty cells. With no columns the header and each row are a bare newline,
  // three for two rows.
  const tc cases[] = {
      {"quotes and commas", {"a", "b"}, R"([{"a":"say \"hi\"","b":"x,y"},{"a":"\"","b":","},{"a":"\"\"","b":"a\"b\"c\"d\"e\"f\"g\"h\"i"}])",
       "a,b\n\"say \"\"hi\"\"\",\"x,y\"\n\"\"\"\",\",\"\n\"\"\"\"\"\",\"a\"\"b\"\"c\"\"d\"\"e\"\"f\"\"g\"\"h\"\"i\"\n"},
      {"line breaks", {"a"}, R"([{"a":"one\ntwo"},{"a":"cr\rlf\r\n"},{"a":"\r"},{"a":"\n"},{"a":"a long cell that ends in a break\n"}])",
       "a\n\"one\ntwo\"\n\"cr\rlf\r\n\"\n\"'\r\"\n\"\n\"\n\"a long cell that ends in a break\n\"\n"},
      {"formulas", {"f"}, R"([{"f":"=1+1"},{"f":"+x"},{"f":"-x"},{"f":"@x"},{"f":"-5"},{"f":"+1e3"},{"f":"\t=x"},{"f":"=a,b"},{"f":"-"}])",
       "f\n'=1+1\n'+x\n'-x\n'@x\n-5\n+1e3\n'\t=x\n\"'=a,b\"\n'-\n"},
      {"white space, markers and non-ASCII", {"a"}, R"([{"a":" lead"},{"a":"\u3000wide"},{"a":"\\."},{"a":"\\.."},{"a":"é,ü"},{"a":"日本"},{"a":"tail "}])",
       "a\n\" lead\"\n\"\u3000wide\"\n\"\\.\"\n\\..\n\"é,ü\"\n日本\ntail \n"},
      {"empty, null and missing", {"a", "b", "c"}, R"([{"a":"","b":null},{},{"c":"x"},{"a":"1","b":"2","c":"3"}])",
       "a,b,c\n,,\n,,\n,,x\n1,2,3\n"},
      {"a key given twice", {"a", "b"}, R"([{"a":"1","a~":"2","b":"x"},{"a":"3","a~":"4","b":"y"},{"b":"z","a":"5","a~":"6"},{"a":"7","b":"w","a~":"8"}])",
       "a,b\n2,x\n4,y\n6,z\n8,w\n"},
      {"layouts change", {"z", "a", "a", "missing"},
       R"([{"a":"1","z":"2"},{"a":"1","y":"q","z":"2"},{"z":"3"},{"z":"4","a":"5"},"not an object",null,{"a":"6","z":"7"},{"a":"6","z":"7"}])",
       "z,a,a,missing\n2,1,1,\n2,1,1,\n3,,,\n4,5,5,\n,,,\n,,,\n7,6,6,\n7,6,6,\n"},
      {"other kinds", {"n", "b", "l", "o"},
       R"([{"n":-7,"b":true,"l":["a,b",2,null],"o":{"k":"v\"w"}},{"n":1e6,"b":false,"l":[],"o":{}},{"n":12345678901234567890}])",
       "n,b,l,o\n-7,true,\"[a,b 2 <nil>]\",\"map[k:v\"\"w]\"\n1e+06,false,[],map[]\n1.2345678901234567e+19,,,\n"},
      {"no columns", {}, R"([{"a":"1"},{}])", "\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = json::Parse(c.rows);
    ASSERT_TRUE(parsed) << c.rows;
    // Doubled keys are spelled "a~" in the JSON and renamed after parsing, so the cases don't
    // depend on what Parse does with a repeated key. This has to happen before the value moves
    // into the shared const pointer.
    for (auto& row : parsed->items()) {
      if (!row.is_object()) continue;
      for (auto& [k, v] : row.members()) {
        if (k.ends_with('~')) k.pop_back();
      }
    }
    auto rows = std::make_shared<const json::Value>(std::move(*parsed));
    Result r = answerResult(c.cols, rows, true);
    ASSERT_NE(r.Answer.get(), nullptr);
    // The maps' CSV is checked against the hand-written text, then the other two against it, which
    // ties all three to c.want.
    const std::string maps = CSV(c.cols, r.Rows).text;
    EXPECT_EQ(maps, c.want);
    EXPECT_EQ(CSV(r).text, maps);
    EXPECT_EQ(CSV(c.cols, *rows).text, maps);
    // Each group's part reads the cells of its own rows.
    if (c.cols.empty()) continue;
    // Groups by the last column; the case without columns has already moved on, since back() on an
    // empty vector is undefined. g.At gives the places of the group's rows in r.Rows, and part()
    // uses them to pick the matching cells.
    for (const auto& g : GroupRows(r.Rows, {c.cols.back()})) {
      Result gr{.Count = static_cast<int64_t>(g.Rows.size()), .Columns = r.Columns, .Rows = g.Rows};
      gr.Answer = r.Answer.part(r.Rows.size(), g.At);
      ASSERT_NE(gr.Answer.get(), nullptr);
      EXPECT_EQ(CSV(gr).text, CSV(c.cols, g.Rows).text) << g.Label;
    }
    // Columns changed after the cells were kept take the maps.
    Result other = answerResult(c.cols, rows, true);
    // The cells were kept for the old column list, so using them now would put values under the
    // wrong headings.
    std::reverse(other.Columns.begin(), other.Columns.end());
    other.Columns.push_back("a");
    EXPECT_EQ(CSV(other).text, CSV(other.Columns, other.Rows).text);
    // A part of rows the cells were not made with has none.
    EXPECT_EQ(r.Answer.part(r.Rows.size() + 1, {0}).get(), nullptr);
  }
  // Limits: a part reaching rows past those kept for the whole answer (by
  // rows or by size) takes the maps, with the same bytes; one within them
  // the cells.
  for (const bool bySize : {false, true}) {
    auto many = std::make_shared<json::Value>(json::Value::NewArray());
    const int n = bySize ? 40 : 10050;
    for (int i = 0; i < n; i++) {
      json::Value::Object m;
      m.emplace_back("a", json::Value(bySize && i % 10 == 1 ? std::string(1 << 20, 'y') : std::to_string(i)));
      m.emplace_back("g", json::Value(i % 3 == 0 ? "even" : "odd"));
      many->Push(json::Value(std::move(m)));
    }
    Result big = answerResult({"a", "g"}, many, true);
    EXPECT_EQ(CSV(big).text, CSV({"a", "g"}, big.Rows).text);
    // In the pass with 10050 rows the groups have 3350 and 6700, both under the row limit, yet
    // both reach past row 10000 of the whole answer. Their CSV must include those rows, although
    // the CSV of the whole answer stops before them.
    for (const auto& g : GroupRows(big.Rows, {"g"})) {
      Result gr{.Count = static_cast<int64_t>(g.Rows.size()), .Columns = big.Columns, .Rows = g.Rows};
      gr.Answer = big.Answer.part(big.Rows.size(), g.At);
      csvResult fromCells = CSV(gr), fromMaps = CSV(big.Columns, g.Rows);
      EXPECT_EQ(fromCells.rows, fromMaps.rows) << g.Label;
      EXPECT_EQ(fromCells.text, fromMaps.text) << g.Label;
    }
  }
}

// Of 12000 short rows 10000 are kept: two bytes of header and two a row make 20002. Of the 2 MiB
// rows two fit, at 4194308 bytes; the third would pass 5 MiB and is left out whole, never cut in
// the middle.
TEST(AlertTexts, CSVLimits) {
  std::vector<std::string> cols{"a"};
  std::vector<Row> small(12000, Row{{"a", json::Value("x")}});
  csvResult r = CSV(cols, small);
  EXPECT_EQ(r.rows, 10000u);
  EXPECT_EQ(r.text.size(), 2u + 10000 * 2);
  std::vector<Row> big(5, Row{{"a", json::Value(std::string(2 << 20, 'y'))}});
  r = CSV(cols, big);
  EXPECT_EQ(r.rows, 2u);
  EXPECT_EQ(r.text.size(), 2u + 2 * ((2u << 20) + 1));
  // The header goes in even when it alone passes the size.
  r = CSV({std::string(6 << 20, 'h')}, {Row{}});
  // The row is dropped although its line would be a single byte, because the header has already
  // used up the size.
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(r.text.size(), (6u << 20) + 1);
}

// The total comes from Count, not from the rows at hand, and "the first 50" appears only while
// Count is larger than the number of rows listed.
TEST(AlertTexts, ResultsLine) {
  Payload p = base();
  p.Count = 120;
  p.Columns = {"n"};
  for (int i = 0; i < 50; i++) p.Results.push_back({{"n", json::Value(int64_t{i})}});
  std::string t = Text(p);
  EXPECT_NE(t.find("\nResults (120, the first 50):\n  n=0\n"), std::string::npos);
  EXPECT_NE(t.find("  n=49\n\n-- Orvanel on eng1\n"), std::string::npos);
  p.Count = 50;
  EXPECT_NE(Text(p).find("\nResults (50):\n"), std::string::npos);
}

TEST(AlertTexts, QuoteRaw) {
  struct C {
    std::string in, want;
  } cs[] = {{"disk", "disk"},
            {"Disk space", "\"Disk space\""},
            {"", "\"\""},
            {"a=b", "\"a=b\""},
            {"<x>&\"", "\"\\u003cx\\u003e\\u0026\\\"\""},
            {"a\nb \xff", "\"a\\nb \\ufffd\""}};
  for (const auto& c : cs) EXPECT_EQ(quoteRaw(c.in), c.want) << c.in;
}

TEST(AlertTexts, EventResultsCut) {
  Payload p = base();
  p.Results = {{{"big", json::Value(std::string(70000, 'z'))}}};
  // Held in a variable because Find returns a pointer into the object, which has to live through
  // both checks. Results that are too large are left out entirely, while the other fields stay.
  json::Value f = event(p).Fields;
  EXPECT_EQ(f.Find("results"), nullptr);
  EXPECT_NE(f.Find("owner"), nullptr);
  p.Results = {{{"a", json::Value("<")}}};
  // The field is a string with JSON inside it, not a nested array, and < is escaped within that
  // string.
  EXPECT_EQ(event(p).Fields.Find("results")->AsString(), "[{\"a\":\"\\u003c\"}]");
  // Two correlation rows carry none of the row's fields.
  p.Correlation = Correlation{.Metric = "n"};
  p.Results = {{{"window", json::Value("5m")}}, {{"window", json::Value("5m")}}};
  EXPECT_EQ(event(p).Fields.Find("window"), nullptr);
  p.Results.pop_back();
  EXPECT_EQ(*event(p).Fields.Find("window"), json::Value("5m"));
  // A group field that is itself called "group" must not replace the event's own "group" field,
  // which holds the whole group text.
  p.Group = {{"group", "g"}};
  EXPECT_EQ(*event(p).Fields.Find("group"), json::Value("group=g"));
}

TEST(AlertTexts, NameAndSummary) {
  Search s;
  s.ID = "disk";
  // The time is 10:00:59 UTC; the name keeps hours and minutes and drops the seconds without
  // rounding.
  EXPECT_EQ(csvName(s, absl::FromUnixSeconds(1714557659)), "disk-20240501-1000.csv");
  EXPECT_EQ(Summarize({}, {}).ScheduledCount, 0);
  EXPECT_TRUE(base::IsZeroTime(Summarize({}, {}).LastRun));
  Search a{.ID = "a", .Schedule = Schedule{.Cron = "* * * * *", .Enabled = true}};
  Search b{.ID = "b", .Schedule = Schedule{.Cron = "* * * * *", .Enabled = true}};
  // Enabled is left out, so this search counts for nothing below: neither its error nor its later
  // LastRun of 300 shows in the summary.
  Search off{.ID = "off", .Schedule = Schedule{.Cron = "* * * * *"}};
  State sa{.LastRun = absl::FromUnixSeconds(100), .LastError = "boom"};
  State sb{.LastRun = absl::FromUnixSeconds(200)};
  sb.Runs = {saved::Run{.Fired = false}, saved::Run{.Fired = true, .Actions = {ActionResult{.Error = "x"}}}};
  // The first fired run in the list decides. For "a" that run's action succeeded, so the failure
  // behind it is ignored; for "b" the first run did not fire, so the failed one after it counts.
  sa.Runs = {saved::Run{.Fired = true, .Actions = {ActionResult{}}}, saved::Run{.Fired = true, .Actions = {ActionResult{.Error = "x"}}}};
  State soff{.LastRun = absl::FromUnixSeconds(300), .LastError = "e"};
  ScheduleSummary sum = Summarize({b, a, off}, {{"a", sa}, {"b", sb}, {"off", soff}});
  EXPECT_EQ(sum.ScheduledCount, 2);
  EXPECT_EQ(sum.Failing, std::vector<std::string>{"a"});
  EXPECT_EQ(sum.ActionFailed, std::vector<std::string>{"b"});
  EXPECT_EQ(sum.LastRun, absl::FromUnixSeconds(200));
}

}  // namespace
}  // namespace orvanel::saved
