/*
 * Checks the built-in sourcetypes at three levels: the table itself, its regexes against sample
 * log lines, and its VRL programs as run by Vector. The VRL tests start with ORV_NEED_VECTOR,
 * while the others work on the table and regexes alone. Entries are mostly found by name, but the
 * extraction patterns of linux_secure are taken by position, so reordering those breaks the
 * pattern test.
 */
#include "internal/ingest/builtins.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "internal/ingest/pattern.h"
#include "internal/ingest/testing_test.h"

namespace orvanel::ingest {
namespace {

TEST(Builtins, OrderAndFreshCopies) {
  auto a = Builtins();
  std::vector<std::string> names;
  for (const auto& s : a) names.push_back(s.Name);
  // The order is part of the expectation, so an added sourcetype needs its name here at its place.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "syslog", "linux_secure", "nginx:access", "apache:access", "json", "kv",
                       "cef", "csv", "xml", "journald", "orvanel:agent", "orvanel:engine",
                       "orvanel:audit", "vector", "clickhouse:server"}));
  for (const auto& s : a) {
    EXPECT_TRUE(s.Builtin) << s.Name;
    auto st = s.Validate();
    EXPECT_TRUE(st) << s.Name << ": " << st.error().message();
    EXPECT_FALSE(s.Description.empty()) << s.Name;
    EXPECT_FALSE(s.SearchTime || s.Library || !s.Columns.empty() || !s.Multiline.empty());
    EXPECT_FALSE(s.VRL.ends_with("\n")) << s.Name;
  }
  // Changes a plain member and one inside the nested CIM map, so that state shared between calls
  // would show in the second list. Index 2 is nginx:access.
  a[0].Name = "changed";
  a[2].CIM->Map["src"] = "x";
  auto b = Builtins();
  EXPECT_EQ(b[0].Name, "syslog");
  EXPECT_EQ(b[2].CIM->Map.at("src"), "clientip");
}

// The decoder and extraction patterns read the lines they were written for.
TEST(Builtins, PatternsMatchTheirLogs) {
  std::map<std::string, Sourcetype> by;
  for (auto& s : Builtins()) by[s.Name] = s;
  auto groups = [](const std::string& pattern, const std::string& line) {
    auto re = CompilePattern(pattern);
    EXPECT_TRUE(re);
    std::map<std::string, std::string> out;
    int n = (*re)->NumberOfCapturingGroups();
    // One slot more than there are groups, because slot 0 takes the whole match; the indexes from
    // NamedCapturingGroups then fit as they are.
    std::vector<re2::StringPiece> g(n + 1);
    if (!(*re)->Match(line, 0, line.size(), RE2::UNANCHORED, g.data(), n + 1)) return out;
    for (const auto& [name, i] : (*re)->NamedCapturingGroups()) {
      // A null data pointer marks a group that took no part in the match, and it is left out; a
      // group that matched empty text is kept.
      if (g[i].data()) out[name] = std::string(g[i]);
    }
    return out;
  };
  auto nginx = groups(by["nginx:access"].Regex,
                      "10.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a?b=1 HTTP/1.1\" 200 512 "
                      "\"-\" \"curl/8.0\"");
  EXPECT_EQ(nginx["clientip"], "10.0.0.1");
  EXPECT_EQ(nginx["timestamp"], "10/Oct/2024:13:55:36 +0000");
  EXPECT_EQ(nginx["useragent"], "curl/8.0");
  // This line stops after the byte count, which exercises the optional referer and agent part.
  auto apache = groups(by["apache:access"].Regex,
                       "1.2.3.4 - frank [10/Oct/2000:13:55:36 -0700] \"GET /x HTTP/1.0\" 404 -");
  EXPECT_EQ(apache["user"], "frank");
  EXPECT_EQ(apache["bytes"], "-");
  auto chs = groups(by["clickhouse:server"].Regex,
                    "2024.05.01 10:00:00.123456 [ 42 ] {abc-1} <Error> executeQuery: Code: 60.");
  EXPECT_EQ(chs["thread"], "42");
  EXPECT_EQ(chs["query_id"], "abc-1");
  EXPECT_EQ(chs["message"], "Code: 60.");
  const auto& ex = by["linux_secure"].Extract;
  ASSERT_EQ(ex.size(), 6u);
  EXPECT_EQ(groups(ex[0], "Failed password for invalid user bob from 10.1.1.1 port 22 ssh2")["user"],
            "bob");
  EXPECT_EQ(groups(ex[1], "sudo:   alice : TTY=pts/0 ; PWD=/ ; COMMAND=/bin/ls")["command"],
            "/bin/ls");
  EXPECT_EQ(groups(ex[2], "'su root' failed for bob on /dev/pts/1")["su_target"], "root");
  EXPECT_EQ(groups(ex[3], "FAILED SU (to root) bob on pts/1")["su_by"], "bob");
  EXPECT_EQ(groups(ex[4], "Successful su for root by alice")["su_by"], "alice");
  for (const char* line : {"Invalid user bob from 10.1.1.1 port 22",
                           "Connection closed by invalid user bob 10.1.1.1 port 22 [preauth]",
                           "Disconnected from invalid user bob 10.1.1.1 port 22 [preauth]"}) {
    auto g = groups(ex[5], line);
    EXPECT_EQ(g["user"], "bob") << line;
    EXPECT_EQ(g["src"], "10.1.1.1") << line;
    EXPECT_EQ(g["src_port"], "22") << line;
  }
  // Two spaces stand where the name would be. The pattern takes one space and then needs a
  // non-space character, so the line gives nothing rather than a wrong user.
  EXPECT_TRUE(groups(ex[5], "Invalid user  from 10.1.1.1 port 22").empty());
}

TEST(BuiltinsVRL, ProgramsCompile) {
  ORV_NEED_VECTOR();
  for (const auto& s : Builtins()) {
    if (s.VRL.empty()) continue;
    // The parser program makes .fields an object before a sourcetype's own text.
    std::string program = ".fields = object(.fields) ?? {}\n" + s.VRL;
    // With fields empty, blocks guarded by exists are skipped at run time, yet the compiler still
    // checks their text.
    auto run = testing::RunVRL(vector_binary, program,
                               {json::Value::Object{{"host", "h"}, {"fields", json::Value::NewObject()}}});
    EXPECT_TRUE(run.compiled) << s.Name << ":\n" << run.stderr_text;
    EXPECT_FALSE(run.runtime_errors) << s.Name;
  }
}

TEST(BuiltinsVRL, JSONTakesTheTimeFromCommonKeys) {
  ORV_NEED_VECTOR();
  std::string vrl;
  for (const auto& s : Builtins()) {
    if (s.Name == "json") vrl = s.VRL;
  }
  // The added line sets .t, in milliseconds, only when the snippet has set ._time, so an absent t
  // means that no time was taken.
  std::string program = ".fields = object(.fields) ?? {}\n" + vrl +
                        "\nif ._time != null { .t = to_unix_timestamp!(._time, unit: "
                        "\"milliseconds\") }";
  struct Case {
    std::string key;
    json::Value value;
    std::optional<int64_t> want_ms;
  };
  // In the case with an offset, 10:00:00.5 at +02:00 is 08:00:00.5 UTC, hence 1714550400500. The
  // integer 1714557600 is read as seconds and 1714557600123 as milliseconds, and a string of
  // digits works too, while 0 and unreadable text set no time.
  std::vector<Case> cases = {
      {"ts", "2024-05-01T10:00:00Z", 1714557600000},
      {"timestamp", "2024-05-01 10:00:00.250", 1714557600250},
      {"time", "2024-05-01 10:00:00", 1714557600000},
      {"@timestamp", "2024-05-01T10:00:00.5+02:00", 1714550400500},
      {"ts", json::Value(int64_t{1714557600}), 1714557600000},
      {"ts", json::Value(int64_t{1714557600123}), 1714557600123},
      {"ts", "1714557600", 1714557600000},
      {"ts", json::Value(int64_t{0}), std::nullopt},
      {"ts", "yesterday", std::nullopt},
      {"other", "2024-05-01T10:00:00Z", std::nullopt},
  };
  std::vector<json::Value> events;
  for (const auto& c : cases) {
    events.push_back(json::Value::Object{{"fields", json::Value::Object{{c.key, c.value}}}});
  }
  auto run = testing::RunVRL(vector_binary, program, events);
  ASSERT_TRUE(run.compiled) << run.stderr_text;
  // Fatal on a mismatch, because the loop below pairs results with cases by index.
  ASSERT_EQ(run.events.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const json::Value* t = run.events[i].Find("t");
    if (!cases[i].want_ms) {
      EXPECT_TRUE(t == nullptr) << i << " " << cases[i].key;
      continue;
    }
    ASSERT_TRUE(t) << i << " " << cases[i].key;
    EXPECT_EQ(t->AsInt64(), cases[i].want_ms) << i << " " << cases[i].key;
  }
}

}  // namespace
}  // namespace orvanel::ingest
