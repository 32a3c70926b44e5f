/*
 * Checks the guesser at three levels: the light decoders on single lines, score on one definition,
 * and Guess on the whole ranking. Sample lines are held as strings and handed to score as views,
 * while Guess takes the strings themselves. Tests of score pin exact numbers and reasons, so a
 * change of weights shows up here first. Tests of Guess look for names in the result, because
 * library entries may be ranked beside the definitions passed in. The real-log test reads its
 * samples from disk and depends on where the sources lie.
 */
#include "internal/ingest/library/guess.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/fsutil/fsutil.h"
#include "internal/ingest/builtins.h"

namespace orvanel::ingest::library {
namespace {

// Without ORVANEL_SOURCE_DIR the path is relative, so the tests must then run from the root of the
// source tree.
std::string GuessData(std::string_view name) {
  const char* root = std::getenv("ORVANEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/internal/ingest/library/testdata/guess/" +
         std::string(name) + ".log";
}

// A final newline adds no empty last line, but blank lines inside are kept: "a\n\nb\n" gives "a",
// "" and "b". A carriage return stays on its line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The views borrow the strings, so the vector must outlive them and stay unchanged while they are
// in use.
std::vector<std::string_view> Views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Lines holding nothing but blanks, tabs or a carriage return count as no lines at all, and the
// result is then an empty list.
TEST(LibraryGuess, NoLines) {
  EXPECT_TRUE(Guess({}, Builtins()).empty());
  EXPECT_TRUE(Guess({"", "  \r", "\t"}, Builtins()).empty());
}

TEST(LibraryGuess, ScoreExamples) {
  std::vector<std::string> lines = {"zork=1 plim=2", "zork=3 plim=4"};
  ingest::Sourcetype kv{.Name = "mine", .Decoder = "kv"};
  auto c = score(kv, nullptr, false, Views(lines));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Decoded, 2);
  // The definition names no fields and has no extractions, so nothing is added to the 0.15 for
  // lines that the generic kv decoder reads.
  EXPECT_DOUBLE_EQ(c->Score, 0.15);
  EXPECT_EQ(c->Why, "the kv decoder takes 2 of 2 lines");

  // Listing zork as numeric makes it an expected field, which opens the second part of the score.
  kv.Numeric = {"zork"};
  c = score(kv, nullptr, false, Views(lines));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Fields, 1);
  // The one expected field appears (1 of 1), but only one of the two names produced, zork and
  // plim, was expected (1 of 2). The root of 1 x 0.5 times 0.25 adds about 0.177, giving about
  // 0.327.
  EXPECT_DOUBLE_EQ(c->Score, 0.15 + 0.25 * std::sqrt(0.5));
  EXPECT_EQ(c->Why, "the kv decoder takes 2 of 2 lines; 1 of its 1 fields appear");
  ASSERT_EQ(c->Preview.size(), 2u);
  EXPECT_EQ(c->Preview[0].Name, "zork");
  EXPECT_EQ(c->Preview[0].Value, "1");
}

TEST(LibraryGuess, Rejections) {
  // JSON lines that give only common names.
  ingest::Sourcetype js{.Name = "j", .Decoder = "json", .Numeric = {"level", "msg"}};
  // Both names are expected and both appear, yet that earns no place: names this widespread say
  // nothing about which format it is.
  std::vector<std::string> common = {R"({"level":"info","msg":"up"})"};
  EXPECT_FALSE(score(js, nullptr, false, Views(common)));
  // A decoder pattern that does not compile.
  ingest::Sourcetype bad{.Name = "r", .Decoder = "regex", .Regex = "(?P<a>"};
  // The group is never closed. The result is an empty optional, so one broken definition can't
  // stop a guess over many.
  EXPECT_FALSE(score(bad, nullptr, false, Views(common)));
  // A decoder that reads nothing, whatever its extractions match.
  ingest::Sourcetype x{.Name = "x", .Decoder = "xml", .Extract = {"(?P<lvl>info)"}};
  // The extraction does find "info" in the JSON line; the rejection rests on the xml decoder
  // alone.
  EXPECT_FALSE(score(x, nullptr, false, Views(common)));
}

TEST(LibraryGuess, RegexGroupsThatNeverFill) {
  ingest::Sourcetype re{.Name = "r",
                        .Decoder = "regex",
                        .Regex = "(?P<ga>x)(?P<gb>y)(?P<gc>z)?(?P<gd>w)?"};
  // Only ga and gb fill on "xy"; the optional gc and gd stay empty. That is the 2 of 4 in the sum
  // below, which comes to about 0.289.
  std::vector<std::string> lines = {"xy"};
  auto c = score(re, nullptr, false, Views(lines));
  ASSERT_TRUE(c);
  // base 1 x (2/4)^2, then the expected-fields share of 2 of 4 and 2 of 2.
  EXPECT_DOUBLE_EQ(c->Score, 0.25 * 0.45 + 0.25 * std::sqrt(0.5 * 1.0));
}

TEST(LibraryGuess, LightDecoders) {
  // An XML name can't begin with a digit, so a syslog priority in front isn't taken for an
  // element. The next line fails for having two roots.
  EXPECT_FALSE(xmlFields("<13><a>x</a>"));
  EXPECT_FALSE(xmlFields("<a>x</a><b>y</b>"));
  auto x = xmlFields(R"(<Event xmlns="urn:x"><System id="4"><Level>2</Level></System></Event>)");
  ASSERT_TRUE(x);
  // The namespace declaration gives no field, leaving two: attributes are marked with @, and paths
  // join element names with dots.
  ASSERT_EQ(x->size(), 2u);
  EXPECT_EQ((*x)[0], (std::pair<std::string, std::string>{"Event.System.@id", "4"}));
  EXPECT_EQ((*x)[1], (std::pair<std::string, std::string>{"Event.System.Level", "2"}));

  EXPECT_FALSE(csvFields("a,b", {}));
  auto c = csvFields(R"(a,"b,c",d)", {"first"});
  ASSERT_TRUE(c);
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].first, "first");
  // The comma inside quotes doesn't split the value, and a value past the named columns is called
  // after its position, counted from one.
  EXPECT_EQ((*c)[1], (std::pair<std::string, std::string>{"column2", "b,c"}));

  // A priority is facility x 8 + severity, at most 23 x 8 + 7 = 191. So 200 has no words and comes
  // back as it is, while 13 = 1 x 8 + 5 is user and notice.
  EXPECT_EQ(priWords("200"), (std::pair<std::string, std::string>{"200", "200"}));
  EXPECT_EQ(priWords("13"), (std::pair<std::string, std::string>{"user", "notice"}));

  bool read = false;
  auto s = syslogFieldsOf("<165>1 2026-11-05T08:12:02Z h app 12 ID7 - hello there", &read);
  EXPECT_TRUE(read);
  std::vector<std::string> names;
  for (auto& [n, _] : s) names.push_back(n);
  // The line's timestamp and host are read but not listed as fields.
  EXPECT_EQ(names, (std::vector<std::string>{"facility", "severity", "app", "pid", "msgid", "message"}));

  json::Value v = *json::Parse(R"({"b":{"c":{"d":{"e":1}}},"a":[1,2],"n":null})");
  Fields f;
  jsonFields(v, "", &f);
  ASSERT_EQ(f.size(), 3u);
  // Fields come out in key order, not in the order of the text. Arrays stay whole as JSON text,
  // and so does an object below the third level, which bounds how many names deep input can
  // produce.
  EXPECT_EQ(f[0], (std::pair<std::string, std::string>{"a", "[1,2]"}));
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"b.c.d", R"({"e":1})"}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"n", "null"}));

  auto kv = decode(R"(a="x y" b=2)", "kv", nullptr, {});
  ASSERT_TRUE(kv);
  EXPECT_EQ((*kv)[0].second, "x y");
  // A single pair isn't enough for kv, which is why the sample lines in the other tests carry a
  // second one.
  EXPECT_FALSE(decode("a=1", "kv", nullptr, {}));
  auto cef = decode("<13>Nov  5 h CEF:0|Ven|Prod|1.0|100|Blocked|5|src=192.0.2.1 act=block", "cef",
                    nullptr, {});
  ASSERT_TRUE(cef);
  // The syslog text before CEF: doesn't prevent the reading. Six header values after the version,
  // plus src and act, make eight.
  EXPECT_EQ(cef->size(), 8u);
}

TEST(LibraryGuess, OnlyTheFirstLinesCount) {
  std::vector<std::string> lines(250, "zork=1 plim=2");
  // The blanks sit inside the first 200 lines, which shows the order of steps: cut to 200 first,
  // then drop blanks, leaving 190. Dropping them first would give 200 of 200.
  for (int i = 0; i < 10; ++i) lines[i] = " ";
  std::vector<ingest::Sourcetype> sts = {{.Name = "mine", .Decoder = "kv"}};
  auto out = Guess(lines, sts);
  ASSERT_FALSE(out.empty());
  bool seen = false;
  for (const auto& c : out) {
    if (c.Name != "mine") continue;
    seen = true;
    EXPECT_EQ(c.Why, "the kv decoder takes 190 of 190 lines");
  }
  EXPECT_TRUE(seen);
}

TEST(LibraryGuess, EqualScoresByName) {
  // b is passed first, so keeping the input order on a tie would fail.
  std::vector<ingest::Sourcetype> sts = {{.Name = "b", .Decoder = "kv"},
                                         {.Name = "a", .Decoder = "kv"}};
  auto out = Guess({"zork=1 plim=2"}, sts);
  std::vector<std::string> names;
  for (const auto& c : out) {
    if (c.Name == "a" || c.Name == "b") names.push_back(c.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

TEST(LibraryGuess, CopiesAndHiddenEntries) {
  std::vector<std::string> lines = {
      R"(192.0.2.1 - - [05/Nov/2026:10:00:00 +0000] "GET / HTTP/1.1" 200 12 "-" "curl/8.5.0")"};
  const Entry* nginx = Find("nginx:access");
  ASSERT_TRUE(nginx);
  // An entry imported under another name is only the stored copy.
  ingest::Sourcetype copy = nginx->Sourcetype;
  copy.Name = "web:front";
  // With the name changed, this reference is what still ties the copy to its entry; the title
  // expected below comes through it.
  copy.Library = ingest::LibraryRef{.Name = "nginx:access", .Version = 1};
  auto out = Guess(lines, {copy});
  bool front = false;
  for (const auto& c : out) {
    EXPECT_NE(c.Name, "nginx:access");
    if (c.Name == "web:front") {
      front = true;
      EXPECT_FALSE(c.Library);
      EXPECT_EQ(c.Title, nginx->Title);
    }
  }
  EXPECT_TRUE(front);
  // Without the installation's sourcetypes, the entry is offered itself.
  out = Guess(lines, {});
  ASSERT_FALSE(out.empty());
  bool offered = false;
  for (const auto& c : out) offered |= c.Name == "nginx:access" && c.Library;
  EXPECT_TRUE(offered);
}

TEST(LibraryGuess, PreviewCut) {
  // One byte and 70 two-byte characters. Keeping 120 bytes would split the 60th of them, so the
  // cut falls back to 119 = 1 + 59 x 2 and the preview stays valid UTF-8.
  std::string value = "a";
  for (int i = 0; i < 70; ++i) value += "\xC3\xA9";
  ASSERT_EQ(value.size(), 141u);
  std::vector<std::string> lines = {"k=" + value + " j=1"};
  auto c = score({.Name = "mine", .Decoder = "kv"}, nullptr, false, Views(lines));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Preview[0].Value, value.substr(0, 119) + "...");
  std::vector<std::string> short_lines = {"k=" + value.substr(0, 119) + " j=1"};
  c = score({.Name = "mine", .Decoder = "kv"}, nullptr, false, Views(short_lines));
  // A value that fits is shown whole, without the dots.
  EXPECT_EQ(c->Preview[0].Value, value.substr(0, 119));
}

// Blocks of real-looking logs, as a user pastes them: the entry of the
// format ranks first, and an entry bound to its programs takes no credit
// for other programs' lines.
TEST(LibraryGuess, RealLogs) {
  struct Row {
    const char* file;
    const char* first;
  };
  const std::vector<Row> rows = {
      {"sshd", "linux_secure"},     {"syslog", "syslog"},         {"cron", "cron"},
      {"dhcpd", "dhcpd"},           {"postfix", "postfix"},       {"apache22", "apache:error"},
      {"apache24", "apache:error"}, {"hadoop", "java:log4j"},     {"spark", "java:log4j"},
      {"zookeeper", "java:log4j"},  {"nginx", "nginx:access"},    {"jsonlines", "json"},
      {"zookeeper-dash", "java:log4j"},
  };
  for (const auto& row : rows) {
    // Names the sample in any failure. A failed ASSERT ends the whole test, so later rows don't
    // run, whereas a failed EXPECT lets them go on.
    SCOPED_TRACE(row.file);
    auto text = fsutil::ReadFile(GuessData(row.file));
    ASSERT_TRUE(text) << text.error().message();
    auto lines = LinesOf(*text);
    ASSERT_GE(lines.size(), 50u);
    auto out = Guess(lines, Builtins());
    ASSERT_FALSE(out.empty());
    // The top four with scores and reasons, gathered only to explain a failed expectation.
    std::string ranking;
    for (size_t i = 0; i < out.size() && i < 4; ++i) {
      ranking += fmt::format(" {} {:.3f} ({});", out[i].Name, out[i].Score, out[i].Why);
    }
    // nginx's combined format is Apache's, byte for byte: either entry reads
    // it in full, and Apache's names one group more.
    if (std::string_view(row.first) == "nginx:access" && out[0].Name == "apache:access") {
      ASSERT_GE(out.size(), 2u);
      EXPECT_EQ(out[1].Name, "nginx:access") << ranking;
      EXPECT_EQ(out[1].Decoded, out[0].Decoded) << ranking;
    } else {
      EXPECT_EQ(out[0].Name, row.first) << ranking;
    }
    if (std::string_view(row.file) != "dhcpd") {
      EXPECT_NE(out[0].Name, "dhcpd") << ranking;
    }
  }
}

// A definition whose own pattern reads the lines is ranked even when its
// other signals score under the threshold (here: twenty optional parts the
// lines leave empty, and an extraction that never matches); one that reads
// a line in four is not.
TEST(LibraryGuess, ALayoutThatReadsTheLinesIsRanked) {
  std::string optional;
  // The number in each group name is needed, since RE2 refuses a pattern that uses one name twice.
  for (int i = 1; i <= 20; ++i) optional += fmt::format("(?:k{0}=(?P<k{0}>\\S+) )?", i);
  const ingest::Sourcetype def{
      .Name = "zk:custom",
      .Decoder = "regex",
      .Regex = R"(^(?P<timestamp>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3}) - (?P<level>[A-Z]+) +\[.*?\] - )" +
               optional + "(?P<message>.*)",
      .Extract = {R"(^(?P<exception>[a-z.]+Exception): (?P<cause>.*))"},
  };
  std::vector<std::string> lines = {
      "2015-07-29 17:41:44,747 - INFO  [QuorumPeer[myid=1]/0:0:0:0:0:0:0:0:2181:FastLeaderElection@774] - "
      "Notification time out: 3200",
      "2015-07-29 19:04:12,394 - INFO  [/10.10.34.11:3888:QuorumCnxManager$Listener@493] - Received connection "
      "request /10.10.34.11:45307",
      "2015-07-29 19:04:29,071 - WARN  [SendWorker:188978561024:QuorumCnxManager$SendWorker@679] - Interrupted "
      "while waiting for message on queue",
      "2015-07-29 19:13:17,524 - ERROR [CommitProcessor:1:NIOServerCnxn@180] - Unexpected Exception: "};
  auto c = score(def, nullptr, false, Views(lines));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Decoded, 4);
  // Of the pattern's 23 named groups only timestamp, level and message fill, and (3/23)^2 leaves
  // under 2 percent of the base. Being ranked therefore can't come from the score here.
  EXPECT_LT(c->Score, 0.1) << c->Why;
  bool ranked = false;
  for (const auto& g : Guess(lines, {def})) ranked |= g.Name == "zk:custom";
  EXPECT_TRUE(ranked);

  // Only the first of these four lines fits the pattern, so its own layout no longer speaks for
  // it.
  std::vector<std::string> mostly_other = {lines[0], "GET /index.html 200", "GET /favicon.ico 404", "POST /login 302"};
  EXPECT_FALSE(score(def, nullptr, false, Views(mostly_other)));
}

TEST(LibraryGuess, ProgramBoundEntries) {
  // dhcpd's extraction " from <address>" matches sshd's lines, but they are
  // not dhcpd's: the entry reads none of them.
  std::vector<std::string> sshd = {
      "Nov  5 09:15:03 bastion-01 sshd[4188]: Failed password for root from 203.0.113.45 port 40022 ssh2",
      "Nov  5 09:15:09 bastion-01 sshd[4190]: Invalid user admin from 203.0.113.45 port 40030"};
  const Entry* dhcpd = Find("dhcpd");
  ASSERT_TRUE(dhcpd);
  // If the entry lost its programs, nothing would bind it and the rejection below would test
  // nothing.
  ASSERT_FALSE(dhcpd->Program.empty());
  EXPECT_FALSE(score(dhcpd->Sourcetype, dhcpd, true, Views(sshd)));
  // One line of its own among them counts, over all the lines.
  sshd.push_back("Nov  5 09:15:10 dhcp-01 dhcpd[1024]: DHCPACK on 10.10.0.57 to 00:1a:2b:3c:4d:5e via eth1");
  auto c = score(dhcpd->Sourcetype, dhcpd, true, Views(sshd));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Decoded, 1);
  EXPECT_EQ(c->Matched, 1);
  // The same definition without its entry reads every syslog line.
  auto free = score(dhcpd->Sourcetype, nullptr, false, Views(sshd));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->Decoded, 3);
  EXPECT_EQ(free->Matched, 3);
}

TEST(LibraryGuess, ProgramOf) {
  // The process number in brackets isn't part of the name.
  EXPECT_EQ(programOf("Nov  5 09:15:03 h sshd[4188]: x"), "sshd");
  EXPECT_EQ(programOf("<13>1 2026-11-05T08:12:03Z h backupd - - - done"), "backupd");
  // A dash is the syslog mark for an absent value, so it gives no program rather than one called
  // "-".
  EXPECT_EQ(programOf("<13>1 2026-11-05T08:12:03Z h - - - - done"), std::nullopt);
  EXPECT_EQ(programOf("2026-11-05 13:00:00,012 INFO x: y"), std::nullopt);
}

}  // namespace
}  // namespace orvanel::ingest::library
