// The stand-in's command line: --version, validate and vrl, as the engine's
// runner calls them.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::vectorstandin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::RunVector;

// Reads the whole file through its stream buffer, so the indentation and newlines that later
// Replace patterns depend on survive. The root is $ORVANEL_SOURCE_DIR, or the working directory
// when that is unset. A file that cannot be opened gives an empty string.
std::string Fixture(const std::string& name) {
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : ".") + "/standins/vector/testdata/" + name);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Truncation leaves nothing of a longer earlier text, so tests can rewrite one path again and
// again. The stream closes on return, so a process started next sees the new text.
void Write(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc | std::ios::binary);
  f << text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again; the cases that add a line after the matched one need this. `from` must not be empty,
  // since an empty string is found at every position and the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so without the binary these tests are
    // reported as skipped, not failed.
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no $ORVANEL_VECTOR_BINARY";
  }
  // The pipeline fixture with every placeholder filled (ports never bound).
  std::string Pipeline() {
    std::string y = Fixture("pipeline.yaml");
    y = Replace(y, "@DIR@", dir_.path());
    y = Replace(y, "@DATA@", dir_ / "data");
    y = Replace(y, "@CH@", "http://127.0.0.1:9");
    // Numbered in array order from 40001, so @HEC@ becomes 40002 and @METRICS@ 40006. Tests search
    // for those two numbers in the rendered text; reordering the list would break them.
    const char* ports[] = {"@API@", "@HEC@", "@TCP@", "@UDP@", "@HTTP@", "@METRICS@"};
    int p = 40001;
    for (const char* k : ports) y = Replace(y, k, std::to_string(p++));
    // Has the length of a SHA-256 in hex. No request is sent in these tests, so no token has to
    // match it.
    y = Replace(y, "@TOKHASH@", std::string(64, 'a'));
    y = Replace(y, "@DB@", "orvanel");
    y = Replace(y, "@CHUSER@", "orvanel");
    // The configuration refers to these secrets and validation reads the file, so it must exist
    // before Validate runs. Each call also restores it after a test has spoiled it.
    Write(dir_ / "secrets.json", R"({"ch_password": "pw", "hec_hec_default": "tok"})");
    return y;
  }
  // Leaves vector.yaml in place, so a test can run the binary on the same file again after
  // changing something else.
  testutil::VectorRun Validate(const std::string& yaml) {
    Write(dir_ / "vector.yaml", yaml);
    return RunVector({"validate", "--no-environment", dir_ / "vector.yaml"});
  }
  testutil::TempDir dir_{"vector-cli"};
};

TEST_F(CliTest, Version) {
  auto r = RunVector({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::StartsWith("vector 0.61.0 "));
}

// The baseline for the broken cases: as the unedited text passes, a failure there comes from the
// one edit.
TEST_F(CliTest, ValidatePassesTheGeneratedShape) {
  auto r = Validate(Pipeline());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Each broken configuration fails, naming the component and the key.
TEST_F(CliTest, ValidateNamesComponentAndKey) {
  // `from` must occur in the good configuration and is replaced wherever it occurs; `want` is a
  // part of the expected message, not all of it.
  struct Case {
    std::string name, from, to, want;
  };
  // Patterns carry their indentation and newline to hit whole YAML lines. To add an option, `to`
  // repeats the matched line and appends another. The index in the last message is the entry's
  // position in the fixture's list, so inserting a field before it changes the expected text.
  std::vector<Case> cases = {
      {"unknown option", "    store_hec_token: true\n", "    store_hec_token: true\n    tokens_please: 1\n",
       "Source \"in_hec\": key \"tokens_please\": unknown option"},
      {"wrong type", "    connection_limit: 50\n", "    connection_limit: \"many\"\n",
       "Source \"in_web\": key \"connection_limit\""},
      {"unknown input", "      - \"route._unmatched\"\n", "      - \"route.nope\"\n",
       "Transform \"finalize\": key \"inputs\": input \"route.nope\" does not exist"},
      {"route read whole", "      - \"route._unmatched\"\n", "      - \"route\"\n",
       "Transform \"finalize\": key \"inputs\": input \"route\" does not exist"},
      {"unknown secret", "SECRET[orvanel.ch_password]", "SECRET[orvanel.ch_nothing]",
       "Sink \"clickhouse\": key \"auth.password\": secret \"ch_nothing\""},
      {"VRL error", "      .orvanel_input = \"web\"\n", "      .orvanel_input = parse_json(.x)\n",
       "Transform \"tag_web\": key \"source\": the program does not compile"},
      {"route condition", "st_kv: \".sourcetype == \\\"kv\\\"\"", "st_kv: \".sourcetype ==\"",
       "Transform \"route\": key \"route.st_kv\""},
      {"auth program", "(ip_cidr_contains([\"127.0.0.0/8\", \"::1/128\"], peer) ?? false) ||",
       "nosuchfn(peer) ||", "Source \"in_post\": key \"auth.source\""},
      {"unknown type", "    type: \"blackhole\"\n", "    type: \"blackhold\"\n",
       "Sink \"halted_udp\": key \"type\": unknown sink type \"blackhold\""},
      {"bad address", "    address: \"127.0.0.1:40006\"\n", "    address: \"localhost\"\n",
       "Sink \"vector_metrics_out\": key \"address\""},
      {"field kept and left out", "        - \"fields\"\n", "        - \"fields\"\n      except_fields:\n        - \"host\"\n",
       "Sink \"clickhouse\": key \"encoding.except_fields\": `except_fields` and `only_fields` should be mutually exclusive."},
      {"nested kept field", "        - \"fields\"\n", "        - \"fields.a\"\n",
       "Sink \"clickhouse\": key \"encoding.only_fields[6]\""},
  };
  // Rendered once. Replace takes its text by value, so each case edits a fresh copy and the edits
  // never add up.
  std::string good = Pipeline();
  for (const auto& c : cases) {
    // Without this check, a change in the fixture's wording would turn the edit into a no-op, and
    // the case would fail with a misleading result.
    ASSERT_NE(good.find(c.from), std::string::npos) << c.name;
    auto r = Validate(Replace(good, c.from, c.to));
    EXPECT_NE(r.status, 0) << c.name;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.want)) << c.name;
  }
}

TEST_F(CliTest, ValidateRefusesBrokenFilesClearly) {
  auto r = Validate("sources: [unclosed\n");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("not valid YAML"));
  // A passing run first, so that the next failure can only come from secrets.json. The binary is
  // then called directly, because another Pipeline() would write good secrets again.
  r = Validate(Pipeline());
  ASSERT_EQ(r.status, 0) << r.out;
  Write(dir_ / "secrets.json", "not json");
  r = RunVector({"validate", "--no-environment", dir_ / "vector.yaml"});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("secret backend \"orvanel\""));
  r = RunVector({"validate", "--no-environment", dir_ / "missing.yaml"});
  EXPECT_NE(r.status, 0);
}

TEST_F(CliTest, ValidateBindsNoPort) {
  // A port held by someone else does not fail validation: nothing binds.
  int port = testutil::FreePort();
  std::string y = Pipeline();
  y = Replace(y, "127.0.0.1:40002", "127.0.0.1:" + std::to_string(port));
  auto r = Validate(y);
  EXPECT_EQ(r.status, 0) << r.out;
}

// `lines` is standard output split at newlines, without them; diagnostics stay apart in `err`.
struct VrlResult {
  int status;
  std::vector<std::string> lines;
  std::string err;
};

class VrlTest : public CliTest {
 protected:
  VrlResult Vrl(const std::string& program, const std::string& input) {
    Write(dir_ / "program.vrl", program);
    Write(dir_ / "input.json", input);
    auto r = RunVector({"vrl", "--program", dir_ / "program.vrl", "--input", dir_ / "input.json"});
    VrlResult out{r.status, {}, r.err};
    std::istringstream s(r.out);
    // A final newline adds no empty entry, and empty output gives no entries at all: "a\nb\n"
    // becomes two lines, "" none.
    for (std::string l; std::getline(s, l);) out.lines.push_back(l);
    return out;
  }
};

TEST_F(VrlTest, OneJSONStringPerEvent) {
  // The program runs once per input line. encode_json returns a string, which is printed as JSON
  // in turn, hence the escaped inner quotes. For the first event .a is 1, so .b is 1 + 1 = 2.
  auto r = Vrl(".b = (to_int(.a) ?? 0) + 1\nencode_json(.)\n", "{\"a\":1}\n{\"a\":2}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], R"("{\"a\":1,\"b\":2}")");
  EXPECT_EQ(r.lines[1], R"("{\"a\":2,\"b\":3}")");
}

TEST_F(VrlTest, NoInputPrintsNothing) {
  auto r = Vrl("encode_json(.)\n", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.lines.empty());
}

TEST_F(VrlTest, RuntimeErrorsAndAbortsAreLinesWithoutAQuote) {
  // One event of each kind: the first parses, the second aborts, the third makes parse_json! fail
  // at run time. Each still takes one output line, so line n belongs to event n, and the exit
  // status stays 0.
  auto r = Vrl("if .a == 2 { abort }\nx = parse_json!(.m)\nencode_json(x)\n",
               "{\"a\":1,\"m\":\"[1]\"}\n{\"a\":2}\n{\"a\":3,\"m\":\"nope\"}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], R"("[1]")");
  // A successful result of this program is a string and starts with a quote, so the first
  // character is enough to tell a failure from a result.
  EXPECT_NE(r.lines[1][0], '"');
  EXPECT_NE(r.lines[2][0], '"');
  EXPECT_THAT(r.lines[2], HasSubstr("function call error for \"parse_json\""));
}

TEST_F(VrlTest, CompileErrorsExitNonZeroWithPlainDiagnostics) {
  // The possible error of parse_json is left unhandled, which is refused at compile time; no event
  // is run and standard output stays empty.
  auto r = Vrl(".a = parse_json(.m)\n", "{}\n");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_THAT(r.err, HasSubstr("E103"));
  EXPECT_THAT(r.err, Not(HasSubstr("\x1b[")));  // no colour codes
  r = Vrl("http_request(\"http://127.0.0.1:9/\")\n", "{}\n");
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("http_request"));
}

TEST_F(VrlTest, EventSecrets) {
  // A secret that is not set reads as null, both before the first set_secret and after
  // remove_secret. to_string accepts that null, so the hash gets a value instead of an error.
  auto r = Vrl(
      ".none = get_secret(\"splunk_hec_token\")\n"
      "set_secret(\"k\", \"v1\")\n.got = get_secret(\"k\")\n"
      "remove_secret(\"k\")\n.gone = get_secret(\"k\")\n"
      ".hash = sha2(to_string(get_secret(\"missing\")), variant: \"SHA-256\")\nencode_json(.)\n",
      "{}\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  // Keys come out sorted, not in the order of assignment, and the exact comparison relies on it.
  EXPECT_EQ(r.lines[0],
            R"("{\"gone\":null,\"got\":\"v1\",\"hash\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\",\"none\":null}")");
}

// The programs the engine writes, over the functions they call.
TEST_F(VrlTest, GeneratedProgramShapes) {
  struct Case {
    std::string name, program, input, want;
  };
  // Some results to follow: 13:55:36 at -0700 is 20:55:36 UTC; the last three digits of the
  // millisecond value become .123 seconds; for_each counts from 0, so i + 1 gives column1 and
  // column2; the optional group x matches nothing and compact drops it; the XML text 1 comes back
  // as a number. A value that encode_json already quoted is quoted a second time on output.
  std::vector<Case> cases = {
      {"syslog",
       "p = parse_syslog!(.m)\n.h = p.hostname\n.app = p.appname\nencode_json({\"h\": .h, \"app\": .app})\n",
       R"({"m":"<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - 'su root' failed"})",
       R"("{\"app\":\"su\",\"h\":\"mymachine\"}")"},
      {"timestamp",
       "t = parse_timestamp!(.t, \"%d/%b/%Y:%H:%M:%S %z\")\nencode_json(t)\n",
       R"({"t":"10/Oct/2000:13:55:36 -0700"})", R"("\"2000-10-10T20:55:36Z\"")"},
      {"cidr list", "encode_json(ip_cidr_contains([\"10.0.0.0/8\", \"::1/128\"], \"10.1.2.3\") ?? false)\n", "{}",
       R"("true")"},
      {"regex compact",
       "g = parse_regex(\"a=1\", r'^(?P<k>\\w)=(?P<v>\\d)(?P<x>z)?$') ?? {}\nencode_json(compact(g, string: false))\n",
       "{}", R"("{\"k\":\"a\",\"v\":\"1\"}")"},
      {"kv", "encode_json(parse_key_value(\"a=1 b=two\") ?? {})\n", "{}", R"("{\"a\":\"1\",\"b\":\"two\"}")"},
      {"csv for_each",
       "row = parse_csv!(\"x,y\")\nf = {}\nfor_each(row) -> |i, v| { f = set!(f, [\"column\" + to_string(i + 1)], v) }\nencode_json(f)\n",
       "{}", R"("{\"column1\":\"x\",\"column2\":\"y\"}")"},
      {"unix ms", "encode_json(from_unix_timestamp!(1700000000123, unit: \"milliseconds\"))\n", "{}",
       R"("\"2023-11-14T22:13:20.123Z\"")"},
      {"cef", "encode_json(parse_cef!(\"CEF:0|V|P|1.0|100|Name|5|src=1.2.3.4\").src)\n", "{}", R"("\"1.2.3.4\"")"},
      {"xml", "encode_json(parse_xml!(\"<a><b>1</b></a>\"))\n", "{}", R"("{\"a\":{\"b\":1}}")"},
      {"filter merge",
       "hf = filter(.) -> |key, _v| { !includes([\"host\"], key) }\n.fields = merge(hf, {\"z\": 1})\nencode_json(.fields)\n",
       R"({"host":"h","a":1})", R"("{\"a\":1,\"z\":1}")"},
  };
  for (const auto& c : cases) {
    // The newline ends the single event, so exactly one output line is expected.
    auto r = Vrl(c.program, c.input + "\n");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    ASSERT_EQ(r.lines.size(), 1u) << c.name;
    EXPECT_EQ(r.lines[0], c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvanel::vectorstandin
