/*
 * Checks the layout guesses of Detect and the functions beneath it, SplitColumns, detectKV,
 * detectJSON and detectXML, and that answers do not vary between runs. Samples are written inline
 * or read by Lines from testdata, one sample per line. Paths flattens a path guess into strings so
 * that a whole expected list is compared at once, and M does the same for values that marshal to
 * JSON. Many cases pin limits and tie rules, so a changed threshold shows up as a changed number.
 * The last test joins several answers into one text and compares it with that of a forked process.
 */
#include "internal/extract/detect.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/extract/explain.h"
#include "internal/extract/preview.h"
#include "internal/testutil/testutil.h"

namespace orvanel::extract {
namespace {

template <class T>
std::string M(const T& v) {
  // A failed marshal returns its error message, so the comparison in the test fails with the
  // reason in view.
  auto s = json::Marshal(v);
  return s ? *s : s.error().message();
}

std::vector<std::string> Lines(const std::string& file) {
  std::ifstream in(testutil::SourcePath("internal/extract") / "testdata" / file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  // A missing or empty file is reported here by name; the test goes on, so later failures may
  // follow from this one.
  EXPECT_FALSE(out.empty()) << file;
  return out;
}

// path=field:count:examples of a guess.
std::vector<std::string> Paths(const std::optional<PathGuess>& g) {
  std::vector<std::string> out;
  // An absent guess gives "none", which keeps it apart from a guess that is present but has no
  // paths and gives an empty list.
  if (!g) return {"none"};
  for (const auto& p : g->Paths) {
    std::string ex;
    for (const auto& e : p.Examples) ex += (ex.empty() ? "" : "|") + e;
    out.push_back(p.Path + "=" + p.Field + ":" + std::to_string(p.Count) + ":" + ex);
  }
  return out;
}

TEST(Detect, Suggestions) {
  EXPECT_EQ(M(Detect({})), R"({"suggested":"highlight"})");
  // Four JSON samples of five (80%) are enough for the suggestion; after the fourth is replaced,
  // three of five (60%) are not.
  std::vector<std::string> four = {R"({"a":1})", R"({"a":2})", R"({"a":3})", R"({"a":4})", "plain text"};
  EXPECT_EQ(Detect(four).Suggested, "json");
  four[3] = "more text";
  EXPECT_EQ(Detect(four).Suggested, "highlight");
  // Empty objects still count as JSON samples, but with no path to extract they do not lead to a
  // suggestion.
  EXPECT_EQ(Detect({"{}", "{}"}).Suggested, "highlight");
  EXPECT_EQ(Detect({"{}", "{}"}).JSON->Count, 2);

  Detection kv = Detect({"a=1 b=2 c=3", "a=4 b=5 c=6", "a=7 b=8 c=9", "a=1 b=1 c=1", "a=2 b=2 c=2"});
  EXPECT_EQ(kv.Suggested, "kv");
  ASSERT_TRUE(kv.KV);
  EXPECT_EQ(kv.KV->Separator, "=");
  ASSERT_EQ(kv.KV->Keys.size(), 3u);
  for (const auto& k : kv.KV->Keys) EXPECT_EQ(k.Count, 5);
  // The values of a are 1, 4, 7, 1, 2; the list stops at three examples, so the 2 is left out.
  EXPECT_EQ(kv.KV->Keys[0].Examples, (std::vector<std::string>{"1", "4", "7"}));

  Detection words = Detect({"one two three four", "five six seven eight", "nine ten eleven twelve"});
  ASSERT_TRUE(words.Delimited);
  EXPECT_EQ(words.Delimited->Delimiter, " ");
  EXPECT_EQ(words.Delimited->Columns, 4);
  // Prose with the same number of words on each line does split evenly at spaces, and the guess is
  // kept, but it is not suggested.
  EXPECT_EQ(words.Suggested, "highlight");

  Detection csv = Detect(Lines("header.csv"));
  EXPECT_EQ(csv.Suggested, "delimited");
  ASSERT_TRUE(csv.Delimited);
  EXPECT_EQ(csv.Delimited->Delimiter, ",");
  EXPECT_TRUE(csv.Delimited->Quoted);
  EXPECT_EQ(csv.Delimited->Columns, 4);
  EXPECT_EQ(csv.Delimited->Consistency, 1);
  EXPECT_EQ(csv.Delimited->Names, (std::vector<std::string>{"Time", "Host_Name", "status", "bytes"}));
  EXPECT_EQ(csv.Delimited->Rows.size(), 4u);
  // The comma in "web,3" belongs to a quoted cell, so the row still has four columns.
  EXPECT_EQ(csv.Delimited->Rows[3], (std::vector<std::string>{"2026-12-17T10:00:03Z", "web,3", "500", "0"}));
  // A second row that looks like names too: no header.
  EXPECT_TRUE(Detect({"a,b,c", "d,e,f", "1,2,3"}).Delimited->Names.empty());

  Detection fw = Detect(Lines("firewall_kv.log"));
  EXPECT_EQ(fw.Suggested, "kv");
  EXPECT_EQ(fw.KV->Keys.back().Key, "user");
  // The value holds a space, so it must not be cut at the first blank.
  EXPECT_EQ(fw.KV->Keys.back().Examples, (std::vector<std::string>{"ivo k"}));
}

TEST(Detect, DelimiterTiesAndCounts) {
  // Equal scores: the earlier candidate (tab before comma) stays.
  Detection d = Detect({"a\tb,c", "d\te,f"});
  // Tab and comma both split each line into two columns here.
  EXPECT_EQ(d.Delimited->Delimiter, "\t");
  // Modal count ties go to the larger count: 1 and 2 commas once each.
  d = Detect({"a,b", "a,b,c"});
  EXPECT_EQ(d.Delimited->Columns, 3);
  // One of the two samples has the chosen column count, hence 1/2.
  EXPECT_EQ(d.Delimited->Consistency, 0.5);
  // Commas inside quotes do not count.
  d = Detect({R"("x,y",z)", R"("p,q",r)"});
  // Counting all the commas would give two per line, and so three columns instead of two.
  EXPECT_EQ(d.Delimited->Columns, 2);
}

TEST(SplitColumns, Forms) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitColumns(R"("a,b",c)", ",", true, ""), (V{"a,b", "c"}));
  EXPECT_EQ(SplitColumns(R"("a,b",c)", ",", false, ""), (V{"\"a", "b\"", "c"}));
  // Empty cells are kept, also the one behind a trailing delimiter: three commas make four
  // columns.
  EXPECT_EQ(SplitColumns("a,,b,", ",", false, ""), (V{"a", "", "b", ""}));
  // A quoted cell ends at its second quote, doubled or not, and the text from there to the next
  // delimiter is dropped.
  EXPECT_EQ(SplitColumns(R"("a""b",c)", ",", true, ""), (V{"a", "c"}));
  EXPECT_EQ(SplitColumns(R"("a"tail)", ",", true, ""), (V{"a"}));
  // A quote that is never closed is ordinary text and stays in the cell.
  EXPECT_EQ(SplitColumns(R"("open,b)", ",", true, ""), (V{"\"open", "b"}));
  // Splitting starts behind the first ": ", so the header does not end up in the first column.
  EXPECT_EQ(SplitColumns("hdr: x | y", " | ", false, ": "), (V{"x", "y"}));
  EXPECT_TRUE(SplitColumns("x | y", " | ", false, "nope").empty());
}

TEST(Detect, KeyValue) {
  // A key twice in one sample counts once there but gives two examples.
  auto g = detectKV({"a=1 a=2 b=3", "a=9"});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Keys[0].Key, "a");
  EXPECT_EQ(g->Keys[0].Count, 2);
  EXPECT_EQ(g->Keys[0].Examples, (std::vector<std::string>{"1", "2", "9"}));
  // ":" needs white space behind it; equal scores keep "=".
  EXPECT_FALSE(detectKV({"a:1 b:2"}));
  EXPECT_EQ(detectKV({"a: 1 b: 2"})->Separator, ":");
  // One "=" pair holds out against two ":" pairs; the third ":" pair in the next case tips the
  // choice.
  EXPECT_EQ(detectKV({"a=1 b: 2 c: 3"})->Separator, "=");
  EXPECT_EQ(detectKV({"a=1 b: 2 c: 3 d: 4"})->Separator, ":");
  // Unique field names: src, src_2 for keys that make the same name.
  g = detectKV({"src=1 Src.=2 src-=3"});
  std::vector<std::string> fields;
  for (const auto& k : g->Keys) fields.push_back(k.Field);
  // Uniqueness respects case: Src does not clash with src, while "src-" is reduced to src and gets
  // the number.
  EXPECT_EQ(fields, (std::vector<std::string>{"src", "Src", "src_2"}));
  // At most 64 pairs a sample and 100 keys.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "k" + std::to_string(i) + "=v ";
  g = detectKV({many});
  EXPECT_EQ(g->Keys.size(), 64u);
  std::vector<std::string> samples;
  // The offsets 0, 512 and 1024 fall on the starts of k0, k87 and k162. With 64 pairs read from
  // each sample that makes 192 different keys, well above the limit of 100.
  for (int s = 0; s < 3; ++s) samples.push_back(many.substr(s * 64 * 8));
  EXPECT_LE(detectKV(samples)->Keys.size(), 100u);
}

TEST(Detect, JSON) {
  Detection d = Detect(Lines("syslog_json.log"));
  EXPECT_EQ(d.Suggested, "json");
  ASSERT_TRUE(d.JSON);
  EXPECT_TRUE(d.JSON->Embedded);
  EXPECT_EQ(d.JSON->Count, 3);
  EXPECT_FALSE(d.XML);
  // Numbers are compared as they were written, so 12.50 and 3e2 must not be normalised.
  EXPECT_EQ(Paths(d.JSON), (std::vector<std::string>{
                               "level=level:3:info|warn",
                               "ok=ok:3:true|false",
                               "request.headers[0].name=name:1:accept",
                               "request.headers[0].value=value:1:*/*",
                               "request.method=method:3:GET|POST",
                               "request.path=path:3:/a|/b|/c",
                               "took=took:3:12.50|3e2|1",
                               "user=user:3:ivo|lena",
                           }));
  // Both id members would get the short name id, so they take the long names a_id and b_id; user
  // is unique and stays short.
  EXPECT_EQ(Paths(detectJSON({R"({"a":{"id":1},"b":{"id":2},"x":{"user":"u"}})"})),
            (std::vector<std::string>{"a.id=a_id:1:1", "b.id=b_id:1:2", "x.user=user:1:u"}));
  EXPECT_EQ(Paths(detectJSON({R"(pre {"a":1} mid {"b":2} post)"})), (std::vector<std::string>{"a=a:1:1"}));
  // Nine steps down is not visited; eight is.
  EXPECT_EQ(Paths(detectJSON({R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1,"i":{"j":2}}}}}}}}})"})),
            (std::vector<std::string>{"a.b.c.d.e.f.g.h=h:1:1"}));
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // Nesting 10000 levels deep and long runs of unclosed openers must end in no guess, not in
  // exhausted stack.
  EXPECT_EQ(Paths(detectJSON({"{\"a\":" + deep + "}", std::string(32768, '{'), std::string(32768, '<')})),
            (std::vector<std::string>{"none"}));
  std::string wide = "{";
  for (int i = 0; i < 10000; ++i) wide += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  // Of the 10000 members 300 become paths.
  EXPECT_EQ(detectJSON({wide + "}"})->Paths.size(), 300u);
}

TEST(Detect, XML) {
  Detection d = Detect(Lines("windows_event.xml"));
  EXPECT_EQ(d.Suggested, "xml");
  ASSERT_TRUE(d.XML);
  EXPECT_FALSE(d.XML->Embedded);
  // Data elements are told apart by their Name attribute, which also supplies the field name.
  // Unlike the JSON list above, the expected order is not alphabetical.
  EXPECT_EQ(Paths(d.XML),
            (std::vector<std::string>{
                "soap:Envelope/soap:Body/Event/System/Provider/@Name=Name:2:Microsoft-Windows-Security-Auditing",
                "soap:Envelope/soap:Body/Event/System/Provider/@Guid=Guid:1:{54849625-5478-4994-a5ba-3e3b0328c30d}",
                "soap:Envelope/soap:Body/Event/System/EventID=EventID:2:4624|4625",
                "soap:Envelope/soap:Body/Event/System/Computer=Computer:2:dc1.corp.example|dc2.corp.example",
                "soap:Envelope/soap:Body/Event/EventData/Data[@Name=SubjectUserName]=SubjectUserName:2:DC1$|-",
                "soap:Envelope/soap:Body/Event/EventData/Data[@Name=TargetUserName]=TargetUserName:2:alice|bob & co "
                "&nosuch;",
                "soap:Envelope/soap:Body/Event/EventData/Data[@Name=IpAddress]=IpAddress:2:10.1.2.3|10.1.2.4",
            }));
  // Repeated elements without an identifying attribute share one path, the first value counting.
  EXPECT_EQ(Paths(detectXML({"<r><i>a</i><i>b</i></r>"})), (std::vector<std::string>{"r/i=i:1:a"}));
  // Leniencies: unquoted attribute, unbalanced end tag, truncated document.
  EXPECT_EQ(Paths(detectXML({"<r a=1><x>t</y></r>", "<r><x>u</x><x"})),
            (std::vector<std::string>{"r/@a=a:1:1", "r/x=x:2:t|u"}));
  // Embedded when behind other text; not tried when "<" is followed by a digit.
  EXPECT_TRUE(detectXML({"log: <r><x>1</x></r>"})->Embedded);
  EXPECT_FALSE(detectXML({"a <1 b"}));
  // An element name that starts with a digit rules the sample out as well.
  EXPECT_FALSE(detectXML({"<r><1x>t</1x></r>"}));
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  // 20000 elements that are opened and never closed give no guess.
  EXPECT_FALSE(detectXML({deep}));
}

// The answers of one process, as text.
std::string Answers() {
  std::vector<std::string> samples = Lines("syslog_json.log");
  // Mixing the formats in one sample list puts all the detectors to work in a single call.
  for (const auto& f : {"windows_event.xml", "firewall_kv.log", "header.csv", "nginx_access.log"}) {
    for (auto& l : Lines(f)) samples.push_back(l);
  }
  std::string out = M(Detect(samples));
  Extraction x{.Sourcetype = "app:kv", .Method = "kv",
               .Fields = {{.Name = "action", .Key = "action"}, {.Name = "src", .Key = "src"}, {.Name = "user", .Key = "user"}}};
  auto p = Preview(samples, nullptr, 1e6, x);
  if (p) {
    // The cost is reset so that it takes no part in the comparison.
    p->Cost = Cost{};
    out += M(*p);
  }
  out += M(Explain(R"(^(?<ts>\S+ \S+) (?:(?i)[a-z]+|x{2,}?)\[(?<pid>\d+)\]: (?s).*$)"));
  return out;
}

// The parent computes its answers twice, then reads those of a child through a pipe. Output that
// depended on something like hash order or addresses could differ here.
TEST(Detect, TheSameAnswersEachTimeAndInEachProcess) {
  const std::string here = Answers();
  EXPECT_EQ(Answers(), here);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = testutil::ForkRun([&] {
    close(fds[0]);
    std::string a = Answers();
    size_t at = 0;
    // write may take less than it was offered, so the loop goes on from where it stopped.
    while (at < a.size()) {
      ssize_t n = write(fds[1], a.data() + at, a.size() - at);
      if (n <= 0) return 1;
      at += n;
    }
    return 0;
  });
  ASSERT_GT(child, 0);
  // The parent has to close its own write end first, or read would never see the end of the pipe.
  close(fds[1]);
  std::string there;
  char buf[4096];
  // The pipe is drained before waitpid: a child blocked on a full pipe would never exit, and both
  // would wait for ever.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) there.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(there, here);
}

}  // namespace
}  // namespace orvanel::extract
