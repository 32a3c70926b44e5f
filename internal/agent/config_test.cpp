#include "internal/agent/config.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/agent/messages.h"
#include "internal/testutil/testutil.h"

namespace orvanel::agent {
namespace {

Input File(std::string id) {
  Input in;
  in.id = std::move(id);
  in.type = "file";
  in.paths = {"/var/log/*.log"};
  return in;
}

TEST(Problems, EveryCheckInOrder) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    std::vector<Problem> want;
  };
  const std::string long_channel(256, 'c');
  const Case cases[] = {
      {"sound file", [](Input&) {}, {}},
      {"capital id", [](Input& in) { in.id = "Web"; },
       {{"id", "id \"Web\": lower-case letters, digits, '.', '_' and '-'"}}},
      {"two names", [](Input& in) { in.id = "a/b"; }, {}},
      {"three names", [](Input& in) { in.id = "a/b/c"; },
       {{"id", "id \"a/b/c\": lower-case letters, digits, '.', '_' and '-'"}}},
      {"leading slash", [](Input& in) { in.id = "/a"; },
       {{"id", "id \"/a\": lower-case letters, digits, '.', '_' and '-'"}}},
      {"index", [](Input& in) { in.index = "Main"; }, {{"index", "\"Main\" is not an index name"}}},
      {"line breaks", [](Input& in) { in.sourcetype = "a\nb"; in.source = std::string("a\0b", 3); },
       {{"sourcetype", "sourcetype and source are one line"}, {"source", "sourcetype and source are one line"}}},
      {"start_at", [](Input& in) { in.start_at = "now"; }, {{"start_at", "start_at is end or beginning"}}},
      {"three file problems in order",
       [](Input& in) {
         in.paths.clear();
         in.exclude = {"[a-"};
         in.ignore_older_h = -1;
       },
       {{"paths", "a file input needs at least one path"},
        {"exclude", "\"[a-\" is not a glob: syntax error in pattern"},
        {"ignore_older_h", "ignore_older_h is 0 or more"}}},
      {"blank path", [](Input& in) { in.paths = {"  "}; }, {{"paths", "an empty path"}}},
      {"encoding in capitals", [](Input& in) { in.encoding = "UTF-8"; },
       {{"encoding", "encoding is utf-8, utf-16le, utf-16be or latin-1, not \"UTF-8\""}}},
      {"known encoding", [](Input& in) { in.encoding = "latin-1"; }, {}},
      {"journald with encoding",
       [](Input& in) {
         in.type = "journald";
         in.encoding = "utf-8";
         in.units = {"ok.service", "bad unit"};
         in.priority = "loud";
       },
       {{"units", "\"bad unit\" is not a unit name"},
        {"priority", "priority is 0 to 7 or emerg..debug"},
        {"encoding", "encoding is for file inputs"}}},
      {"journald sound", [](Input& in) { in.type = "journald"; in.units = {"a@b:c.d_e\\-f"}; in.priority = "warning"; }, {}},
      {"wineventlog",
       [&](Input& in) {
         in.type = "wineventlog";
         in.channels = {" ", long_channel, "Security"};
         in.query = std::string(4097, 'q');
       },
       {{"channels", "\" \" is not a channel name"},
        {"channels", "\"" + long_channel + "\" is not a channel name"},
        {"query", "the query is at most 4096 characters"}}},
      {"wineventlog without channels", [](Input& in) { in.type = "wineventlog"; },
       {{"channels", "a wineventlog input needs at least one channel"}}},
      {"empty type", [](Input& in) { in.type = ""; }, {{"type", "type is file, journald or wineventlog, not \"\""}}},
  };
  for (const auto& c : cases) {
    Input in = File("web");
    c.change(in);
    EXPECT_EQ(in.Problems(), c.want) << c.name;
  }
}

TEST(Problems, MultilineGivesTheCompilersMessage) {
  Input in = File("web");
  in.multiline = "(unclosed";
  auto problems = in.Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].field, "multiline");
  EXPECT_TRUE(problems[0].message.starts_with("multiline: ")) << problems[0].message;
  in.multiline = "^(?<level>\\w+) ";  // the named form users write compiles
  EXPECT_TRUE(in.Problems().empty());
}

TEST(ConfigValidate, FirstProblemWins) {
  struct Case {
    const char* name;
    std::vector<Input> inputs;
    Settings settings;
    std::string want;  // "" for sound
  };
  Input capital = File("Web");
  Input no_paths = File("web");
  no_paths.paths.clear();
  no_paths.ignore_older_h = -1;
  Input twice_bad = File("web");
  twice_bad.start_at = "x";
  Settings bad_settings;
  bad_settings.checkin_s = 5;
  const Case cases[] = {
      {"sound", {File("a"), File("b")}, {}, ""},
      {"by position", {File("a"), capital}, {}, "input 2: id \"Web\": lower-case letters, digits, '.', '_' and '-'"},
      {"by id", {no_paths}, {}, "input web: a file input needs at least one path"},
      {"twice", {File("web"), File("web")}, {}, "input web is there twice"},
      {"own problem before twice", {File("web"), twice_bad}, {}, "input web: start_at is end or beginning"},
      {"settings after inputs", {File("web")}, bad_settings, "checkin_s is 10 to 3600"},
      {"inputs before settings", {capital}, bad_settings, "input 1: id \"Web\": lower-case letters, digits, '.', '_' and '-'"},
  };
  for (const auto& c : cases) {
    Config cfg{c.inputs, c.settings};
    auto st = cfg.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.name;
  }
}

TEST(SettingsValidate, Ranges) {
  struct Case {
    std::function<void(Settings&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Settings&) {}, ""},
      {[](Settings& s) { s.checkin_s = 5; }, "checkin_s is 10 to 3600"},
      {[](Settings& s) { s.checkin_s = 3601; }, "checkin_s is 10 to 3600"},
      {[](Settings& s) { s.checkin_s = 10; s.memory_mb = 16; }, ""},
      {[](Settings& s) { s.cpu_percent = -0.1; }, "cpu_percent is 0 to 400"},
      {[](Settings& s) { s.cpu_percent = 400.5; }, "cpu_percent is 0 to 400"},
      {[](Settings& s) { s.cpu_percent = std::nan(""); }, "cpu_percent is 0 to 400"},
      {[](Settings& s) { s.memory_mb = 8; }, "memory_mb is 16 to 4096"},
      {[](Settings& s) { s.bytes_per_s = -1; }, "the budgets are 0 (the default) or more"},
      {[](Settings& s) { s.max_line_bytes = 262144; }, ""},
      {[](Settings& s) { s.max_line_bytes = 262145; }, "max_line_bytes is at most 262144"},
      {[](Settings& s) { s.upgrade = "always"; }, "upgrade is auto or manual"},
      {[](Settings& s) { s.indexes = {"main", "", "Web"}; }, "\"Web\" is not an index name"},
      {[](Settings& s) { s.default_index = "Main"; }, "\"Main\" is not an index name"},
      {[](Settings& s) { s.proxy = Proxy{"manual", "http://proxy:8080"}; }, ""},
      {[](Settings& s) { s.proxy = Proxy{"manual", "http://proxy"}; },
       "proxy: the proxy URL names its port (http://proxy:8080)"},
      {[](Settings& s) { s.proxy = Proxy{"manual", "http://proxy:8080/x"}; },
       "proxy: the proxy URL is scheme://host:port, with nothing after the port"},
      {[](Settings& s) { s.proxy = Proxy{"none", "http://proxy:8080"}; },
       "proxy: a proxy URL goes with the manual mode only"},
      {[](Settings& s) { s.proxy = Proxy{"", ""}; },
       "proxy: proxy mode is inherit, environment, system, manual or none, not \"\""},
      {[](Settings& s) { s.proxy = Proxy{"manual", ""}; }, "proxy: a manual proxy needs its URL (http://proxy:8080)"},
      {[](Settings& s) { s.proxy = Proxy{"manual", "ftp://proxy:21"}; },
       "proxy: the proxy URL starts with http://, https:// or socks5://"},
      {[](Settings& s) { s.proxy = Proxy{"manual", "http://:8080"}; }, "proxy: the proxy URL has no host"},
      {[](Settings& s) { s.proxy = Proxy{"manual", "socks5://u@proxy:1080"}; },
       "proxy: a group's proxy URL carries no user or password: the engine never sends credentials to agents; "
       "set them on the host (orvanel-agent proxy set, or the installer's --proxy), or have the proxy allow the "
       "hosts by address"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Settings s;
    cases[i].change(s);
    auto st = s.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), cases[i].want) << "case " << i;
  }
}

TEST(ParseProxyURL, NeverRepeatsTheURL) {
  const char* urls[] = {
      "http://user:s3cret@proxy:80a",  // bad port
      "http://user:s3cret@[proxy:8080",  // no closing bracket
      "http://user:s3cret@proxy:8080/path",
      "http://user:s3cret@proxy",
      "gopher://user:s3cret@proxy:70",
      "http://user:s3cret@proxy:8080 x",
      "http://user:s3cret@proxy:8080?q",
  };
  for (const char* u : urls) {
    auto parsed = ParseProxyURL(u);
    ASSERT_FALSE(parsed) << u;
    EXPECT_EQ(parsed.error().message().find("s3cret"), std::string::npos) << parsed.error().message();
    auto st = Proxy{"manual", u}.Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(ParseProxyURL("http://proxy:80a").error().message(),
            "the proxy URL does not read: invalid port \":80a\" after host");
  EXPECT_EQ(redactErr(base::Error("dial http://a:b@h:1 failed"), "http://a:b@h:1"), "dial (the URL) failed");
}

TEST(Proxy, RedactedAndString) {
  struct Case {
    Proxy p;
    std::string redacted, text;
  };
  const Case cases[] = {
      {{"system", ""}, "", "system"},
      {{"manual", "http://proxy:8080"}, "http://proxy:8080", "manual http://proxy:8080"},
      {{"manual", "http://alice:s3cret@proxy:8080"}, "http://xxxxx:xxxxx@proxy:8080",
       "manual http://xxxxx:xxxxx@proxy:8080"},
      // Mended: a user alone went out, though a token is often the user.
      {{"manual", "http://tok3nAb9Xy2Qw8Zr5Lm@proxy:8080"}, "http://xxxxx@proxy:8080", "manual http://xxxxx@proxy:8080"},
      {{"manual", "http://a:s3cret@[proxy"}, "(a URL that does not read)", "manual (a URL that does not read)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p.Redacted(), c.redacted) << c.p.url;
    EXPECT_EQ(c.p.String(), c.text) << c.p.url;
  }
}

TEST(Settings, WithDefaults) {
  Settings s;
  s.checkin_s = -1;
  s.cpu_percent = 0.5;
  s.indexes = {"main"};
  Settings d = s.WithDefaults();
  EXPECT_EQ(d.checkin_s, 60);
  EXPECT_EQ(d.cpu_percent, 0.5);
  EXPECT_EQ(d.memory_mb, 64);
  EXPECT_EQ(d.events_per_s, 2000);
  EXPECT_EQ(d.bytes_per_s, 2097152);
  EXPECT_EQ(d.max_open_files, 128);
  EXPECT_EQ(d.max_line_bytes, 65536);
  EXPECT_EQ(d.upgrade, "manual");
  EXPECT_EQ(d.indexes, s.indexes);
  EXPECT_EQ(Settings{}.WithDefaults().cpu_percent, 5);
}

TEST(Glob, MatchAndCheck) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"web-*", "web-01", true},     {"web-*", "web-01/x", false}, {"*", "", true},
      {"a?c", "abc", true},          {"a?c", "a/c", false},        {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},      {"[^a-c]x", "dx", true},      {"\\*", "*", true},
      {"\\*", "a", false},           {"*.log", "app.log", true},   {"[a-", "a", false},
      {"ab\\", "ab", false},         {"*x*y", "axbxy", true},      {"h?st", "hést", true},
      {"hé*", "héllo", true},        {"hé*", "he", false},         {"web-0[1-3]", "web-02", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  for (const char* bad : {"[a-", "[]", "[-a]", "x\\", "[a"}) EXPECT_FALSE(GlobValid(bad)) << bad;
  // Backslashes separate directories and "**" is any depth: both read.
  EXPECT_TRUE(checkGlob("C:\\logs\\**\\*.log"));
  EXPECT_EQ(checkGlob("C:\\logs\\[").error().message(), "\"C:\\\\logs\\\\[\" is not a glob: syntax error in pattern");
  EXPECT_EQ(checkGlob("a\rb").error().message(), "an empty path");
}

std::map<std::string, std::string> Golden() {
  std::ifstream in(testutil::SourcePath("internal/agent/testdata/hash_golden.txt"));
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string OpensslDigest(const std::string& bytes) {
  testutil::TempDir dir("agent-hash");
  std::string path = dir / "in";
  std::ofstream(path, std::ios::binary) << bytes;
  FILE* p = popen(("openssl dgst -sha256 -r " + path).c_str(), "r");
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof(buf) - 1, p);
  pclose(p);
  return std::string(buf, n).substr(0, 64);
}

struct HashCase {
  std::string name;
  Config config;
};
ORV_JSON(HashCase, F("name", &HashCase::name), F("config", &HashCase::config))

TEST(Hash, EqualsGoAndOpenssl) {
  std::vector<HashCase> cases;
  ASSERT_TRUE(json::Unmarshal(Slurp(testutil::SourcePath("internal/agent/testdata/hash_cases.json")), &cases));
  auto golden = Golden();
  ASSERT_EQ(golden.size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.Hash(), golden[c.name]) << c.name;
    Config sorted = c.config;
    std::sort(sorted.inputs.begin(), sorted.inputs.end(), [](auto& a, auto& b) { return a.id < b.id; });
    json::EncodeOptions opts;
    opts.escape_html = true;
    EXPECT_EQ(OpensslDigest(*json::Marshal(sorted, opts)), golden[c.name]) << c.name;
  }
}

TEST(Hash, OrderFreeAndNullWithoutInputs) {
  Config a{{File("b"), File("a"), File("c")}, {}};
  Config b{{File("c"), File("b"), File("a")}, {}};
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_EQ(a.inputs[0].id, "b");  // the receiver is not reordered
  EXPECT_EQ(*json::Marshal(Config{}), R"({"inputs":null,"settings":{}})");
  EXPECT_EQ(Config{}.Hash(), OpensslDigest(R"({"inputs":null,"settings":{}})"));
}

TEST(Messages, LeftOutWhenEmptyOrZero) {
  Facts f;
  f.hostname = "h";
  EXPECT_EQ(*json::Marshal(f), R"({"hostname":"h","os":"","arch":"","version":""})");
  f.proxy.using_.mode = "none";
  EXPECT_EQ(*json::Marshal(f.proxy), R"({"using":{"mode":"none"}})");
  EXPECT_FALSE(f.proxy.Falling());
  f.proxy.wanted.mode = "manual";
  EXPECT_TRUE(f.proxy.Falling());
  CheckinResponse r;
  r.name = "a";
  r.config_hash = "x";
  EXPECT_EQ(*json::Marshal(r), R"({"name":"a","config_hash":"x"})");
  Event e;
  e.t = 1.5;
  e.r = "raw";
  e.i = "web";
  EXPECT_EQ(*json::Marshal(e), R"({"t":1.5,"r":"raw","i":"web"})");
  EXPECT_EQ(*json::Marshal(Error{"no", ""}), R"({"error":"no"})");

  // Times read with up to nine fraction digits.
  ActionResult res;
  ASSERT_TRUE(json::Unmarshal(R"({"id":"j","kind":"restart","state":"done","at":"2026-01-02T03:04:05.123456789Z"})", &res));
  EXPECT_EQ(base::FormatRFC3339Nano(res.at), "2026-01-02T03:04:05.123456789Z");
}

TEST(Messages, DescribeAndCapabilities) {
  struct Case {
    ProxyUse use;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"none", "", "", ""}, "none, direct"},
      {{"manual", "group", "http://p:8080", ""}, "manual, through http://p:8080"},
      {{"environment", "", "http://p:3128", "HTTPS_PROXY"}, "environment (HTTPS_PROXY), through http://p:3128"},
      {{"system", "", "", "WinHTTP"}, "system (WinHTTP), direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.use.Describe(), c.want);
  Facts f;
  f.capabilities = {"actions", "restart"};
  EXPECT_TRUE(f.Has("restart"));
  EXPECT_FALSE(f.Has("Restart"));
  EXPECT_EQ(actionCapabilities().at("rotate_key"), "rotate-key");
  EXPECT_EQ(actionCapabilities().size(), 6u);
}

}  // namespace
}  // namespace orvanel::agent
