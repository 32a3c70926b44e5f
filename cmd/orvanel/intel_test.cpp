/*
 * Runs the built binary as a separate process and compares its exit status, output, files and
 * audit log with what each intel subcommand should leave behind. Two plain tests cover presets and
 * the usage errors without a ClickHouse server. The fixture test adds a database and a small HTTP
 * feed server, then walks one data directory through adding, refreshing, checking, allowlisting
 * and building. Its steps build on one another, and the audit log is compared at the end in the
 * order they ran, so a step added, moved or dropped changes later expectations. Without
 * ORVANEL_BINARY in the environment the tests are skipped.
 */
#include <filesystem>
#include <fstream>

#include <absl/time/clock.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/chsql/builder.h"
#include "internal/devdata/events.h"
#include "internal/egress/peers_testing.h"
#include "internal/intel/httpd_testing.h"
#include "internal/json/json.h"
#include "internal/testutil/clickhouse.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

using testing::RanApart;

// Times and durations vary from run to run.
std::string masked(std::string s) {
  // Replaces the date and the minute only, so a zone printed after them stays and is still
  // compared: "2024-01-02 03:04 UTC" becomes "YYYY-MM-DD hh:mm UTC".
  RE2::GlobalReplace(&s, R"(\d{4}-\d\d-\d\d \d\d:\d\d)", "YYYY-MM-DD hh:mm");
  RE2::GlobalReplace(&s, R"( in \d+ ms\.)", " in N ms.");
  return s;
}

// The audit log as (event, target, ok, error, details) records.
struct Event {
  std::string event, target;
  bool ok = false;
  std::string error;
  std::string details;  // compact JSON
};
// Returns the records in file order. A missing file gives an empty vector, and a line that is not
// JSON is skipped, so callers check the number of records as well.
std::vector<Event> auditLines(const std::string& data) {
  std::vector<Event> out;
  std::ifstream in(data + "/audit/audit.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    if (!v) continue;
    // An absent field, or one that is not a string, reads as empty, so a malformed record shows up
    // as a failed comparison and not as a crash.
    auto text = [&](std::string_view k) {
      const json::Value* f = v->Find(k);
      return f && f->is_string() ? f->AsString() : std::string();
    };
    Event e;
    e.event = text("event");
    e.target = text("target");
    const json::Value* ok = v->Find("ok");
    e.ok = ok && ok->is_bool() && ok->AsBool();
    e.error = text("error");
    const json::Value* details = v->Find("details");
    // Details that are absent read as "null", which is what a removal's record is compared with.
    e.details = details ? json::Encode(*details) : "null";
    // Checked here for each record, so every test that reads the log also proves the actor. EXPECT
    // is needed because gtest's ASSERT macros work only in functions returning void.
    EXPECT_EQ(text("actor"), "cli") << line;
    EXPECT_EQ(text("via"), "cli") << line;
    out.push_back(std::move(e));
  }
  return out;
}

// Calls the binary as a shell would. Every call is a new process, so whatever one call leaves for
// the next has to pass through the data directory or ClickHouse.
struct Shell : testing::KeyedShell {
  Shell() : KeyedShell("intel-cmd") {}
  RanApart operator()(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    // Works on a copy, so extra variables apply to this one call and do not leak into later ones.
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return testing::RunApart(args, e);
  }
};

TEST(IntelCmd, PresetsWithoutADataDirectory) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testutil::TempDir dir("intel-presets");
  // The data directory does not exist and the DSN names a port where nothing is expected to
  // listen, so an attempt to open either would show. The extra word proves that presets ignores
  // its arguments.
  auto r = testing::RunApart({"intel", "presets", "ignored"},
                             {{"ORVANEL_DATA", dir / "none"}, {"ORVANEL_CH_DSN", "http://127.0.0.1:1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const char* src = std::getenv("ORVANEL_SOURCE_DIR");
  // Without ORVANEL_SOURCE_DIR, or with it empty, the path is taken from the current directory.
  const std::filesystem::path golden =
      std::filesystem::path(src && *src ? src : ".") / "cmd/orvanel/testdata/intel_presets.txt";
  if (const char* u = std::getenv("ORVANEL_UPDATE_GOLDEN"); u && std::string_view(u) == "1") {
    // The stream is a temporary, closed at the end of this statement, so the comparison below
    // already reads the new contents. An updating run therefore compares the output with itself.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << r.out;
  }
  EXPECT_EQ(r.out, testing::Slurp(golden));
  EXPECT_FALSE(std::filesystem::exists(dir / "none")) << "presets opens nothing";
}

// Usage errors exit with 2; bad input found later, such as an unreadable file or store, exits with
// 1.
TEST(IntelCmd, UsageErrorsAndBadInput) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  // None of these reaches ClickHouse.
  sh.env["ORVANEL_CH_DSN"] = "http://127.0.0.1:1";
  // Spelled out again rather than shared with the command, so a change to the list of subcommands
  // has to be made here too.
  const std::string words = "status, feeds, presets, add, refresh, enable, disable, remove, check, allow, build";
  struct Case {
    // The whole command line after the program's name, so the first case can leave out the
    // subcommand.
    std::vector<std::string> args;
    // The message alone; the loop adds the "error: " prefix and the newline.
    std::string err;
  };
  // allow has two usage texts: the longer one, with --note, when no word follows, and the shorter
  // one for a word it does not know.
  const std::vector<Case> cases = {
      {{"intel"}, "intel needs a subcommand: " + words},
      // A flag first is the subcommand word, found only once the stores are open.
      {{"intel", "--json", "status"}, "intel: " + words},
      {{"intel", "frob"}, "intel: " + words},
      {{"intel", "refresh", "a", "b"}, "intel refresh <feed> | --all [--full]"},
      {{"intel", "refresh"}, "intel refresh <feed> | --all [--full]"},
      {{"intel", "enable"}, "intel enable <feed>"},
      {{"intel", "disable", "a", "b"}, "intel disable <feed>"},
      {{"intel", "remove"}, "intel remove <feed>"},
      {{"intel", "check"}, "intel check <value>..."},
      {{"intel", "allow"}, "intel allow list | add <value> [--note n] | rm <value>"},
      {{"intel", "allow", "add"}, "intel allow add <value>"},
      {{"intel", "allow", "rm", "a", "b"}, "intel allow rm <value>"},
      {{"intel", "allow", "frob"}, "intel allow list | add <value> | rm <value>"},
      {{"intel", "add"}, "intel add --preset <id> | --url <url> | --list <name> --file <f>"},
      {{"intel", "add", "--list", "mine"}, "intel add --list <name> --file <indicators>"},
      {{"intel", "add", "--preset", "nosuch"}, "no preset \"nosuch\" (orvanel intel presets)"},
  };
  // All cases share one data directory, so the audit log read at the end shows whether any of them
  // changed something.
  for (const auto& c : cases) {
    auto r = sh(c.args);
    EXPECT_EQ(r.status, 2) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.err, "error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The stores open before an unknown word is found.
  auto bad_store = sh({"intel", "frob", "--data", "/dev/null/data"});
  EXPECT_EQ(bad_store.status, 1);
  EXPECT_TRUE(bad_store.err.starts_with("error: state: ")) << bad_store.err;

  // The key file is read before the feed is created, so this run ends without a feed, an audit
  // record or a request to the URL.
  auto no_key = sh({"intel", "add", "--url", "http://192.0.2.1/f?k={key}", "--key-file", sh.dir / "missing"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_TRUE(no_key.err.starts_with("error: ") && no_key.err.find("missing") != std::string::npos) << no_key.err;

  // A list that does not parse: the feed is stored, nothing is read into it.
  std::ofstream(sh.dir / "bad.json") << "[{\"value\": ";
  auto bad_list = sh({"intel", "add", "--list", "Broken", "--file", sh.dir / "bad.json", "--format", "json"});
  EXPECT_EQ(bad_list.status, 1);
  EXPECT_TRUE(bad_list.err.starts_with("error: ")) << bad_list.err;
  // The feed's ID is the name in lower case, "Broken" to broken, and names its file.
  EXPECT_TRUE(std::filesystem::exists(sh.data + "/intel/feeds/broken.json"));
  EXPECT_FALSE(std::filesystem::exists(sh.data + "/intel/lists/broken.json"));

  auto events = auditLines(sh.data);
  // The one record is the list feed's creation. This has to be an ASSERT because events[0] is read
  // next.
  ASSERT_EQ(events.size(), 1u) << "usage errors change nothing";
  EXPECT_EQ(events[0].event, "intel.feed.create");
  EXPECT_EQ(events[0].target, "broken");
  // True although the command exited with 1: the record covers the creation, which worked, and not
  // the reading of the list after it.
  EXPECT_TRUE(events[0].ok);
  EXPECT_EQ(events[0].details, R"({"kind":"list","preset":""})");
}

// A feed server on one of this host's own addresses (the fetcher refuses
// loopback), whose paths answer what the test says.
class Feeds {
 public:
  explicit Feeds(const std::string& addr)
      : http_([this](const intel::testing::Req& r) { return answer(r); }, addr) {}
  // Replaces the answer for a path, which lets a test make a working feed fail and recover between
  // two commands. The lock pairs with the one in answer.
  void Set(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    paths_[path] = {status, std::move(body)};
  }
  std::string URL(const std::string& path) const { return http_.base() + path; }
  std::vector<intel::testing::Req> requests() { return http_.requests(); }

 private:
  // Looks the path up without its query, so "/web.txt?k=abc" finds "/web.txt". Without a "?" find
  // returns npos and substr keeps the whole target.
  std::string answer(const intel::testing::Req& r) {
    std::lock_guard l(mu_);
    std::string path = r.target.substr(0, r.target.find('?'));
    auto it = paths_.find(path);
    // A path that was not set answers 404, so a wrong URL in a test shows as a failed refresh.
    if (it == paths_.end()) return intel::testing::Reply(404, "Not Found", "");
    const auto& [status, body] = it->second;
    // Only 200 and 500 are used here, so every status other than 200 gets the reason phrase of a
    // 500.
    return intel::testing::Reply(status, status == 200 ? "OK" : "Internal Server Error", body,
                                 {{"Content-Type", "text/plain"}});
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> paths_;
  // Has to stay the last member. The server calls answer, which uses mu_ and paths_, so it must
  // start after they are built and be destroyed before they are.
  intel::testing::Server http_;
};

// Gives the test a ClickHouse database of its own and a shell whose DSN points at that server.
class IntelCmdIT : public testutil::StandInTest {
 protected:
  IntelCmdIT() : StandInTest("intel_cmd") {}
  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base class returns only from the base's SetUp, so without this line the code
    // below would run with nothing set up.
    if (IsSkipped()) return;
    if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
    ASSERT_TRUE(client_->Exec(ctx_, "CREATE DATABASE `" + db_ + "`"));
    // The engine's DSN, with the stand-in's account in it.
    std::string url = std::getenv("ORVANEL_TEST_CLICKHOUSE");
    const char* user = std::getenv("ORVANEL_TEST_CLICKHOUSE_USER");
    const char* pw = std::getenv("ORVANEL_TEST_CLICKHOUSE_PASSWORD");
    // An unset or empty user becomes "default", and the password may be empty, which gives
    // "default:@".
    std::string signin = fmt::format("{}:{}@", user && *user ? user : "default", pw ? pw : "");
    url.insert(url.find("://") + 3, signin);
    sh_.env["ORVANEL_CH_DSN"] = url;
  }
  // Adds the subcommand in front and the test's database at the end. That works after any
  // arguments, because the command takes flags behind positional words.
  RanApart run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), "intel");
    args.push_back("--db");
    args.push_back(db_);
    return sh_(std::move(args), std::move(extra));
  }
  // Kept for the whole test, so all calls of run see the same data directory.
  Shell sh_;
};

TEST_F(IntelCmdIT, FeedsBuildsChecksAndTheAllowlist) {
  auto addr = egress::testing::FirstNonLoopback();
  if (!addr) GTEST_SKIP() << "this host has no non-loopback IPv4 address for a feed server";
  Feeds feeds(*addr);
  // One feed works from the start; the other fails until the test gives it a body further down.
  feeds.Set("/web.txt", 200, "198.51.100.7\nbad.example\n");
  feeds.Set("/late.txt", 500, "");

  // Nothing is loaded in a new data directory, and that is a plain answer with status 0, not an
  // error.
  auto r = run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No indicators are loaded; ioc fails until a feed holds some (orvanel intel add, or the Threat Intel "
            "page).\n");
  // The command succeeds, yet the audit list at the end expects this build as a failed one with
  // version 0.
  r = run({"build"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No feed holds indicators; nothing to build.\n");

  std::ofstream(sh_.dir / "planted.txt") << "203.0.113.9\nhttp://evil.example/dl\n10.9.0.0/16\n";
  // A list ignores --every and --name: the feed is named by --list, "Hand kept", which gives the
  // ID hand-kept.
  r = run({"add", "--list", "Hand kept", "--file", sh_.dir / "planted.txt", "--every", "900", "--name", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 indicators read, 0 skipped.\nAdded hand-kept: 3 indicators.\n");

  std::ofstream(sh_.dir / "key") << "  s3cr3t-feed-key\n";
  // The spaces and the newline around the key are trimmed, and {key} in the URL is replaced by it.
  // The request recorded by the server proves both.
  r = run({"add", "--url", feeds.URL("/web.txt?k={key}"), "--name", "web", "--key-file", sh_.dir / "key",
           "--confidence", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Added web: 2 indicators.\n");
  ASSERT_FALSE(feeds.requests().empty());
  EXPECT_EQ(feeds.requests().back().target, "/web.txt?k=s3cr3t-feed-key");

  // Each of the two adds made a build, hence version 2. The list's 3 indicators and the web feed's
  // 2 make 5: two addresses, one network, one domain and one URL.
  r = run({"status"});
  EXPECT_EQ(masked(r.out),
            "Build 2 of YYYY-MM-DD hh:mm UTC: 5 indicators from 2 feeds\n"
            "  ip      2\n"
            "  cidr    1\n"
            "  domain  1\n"
            "  url     1\n"
            "Match fields: src_ip, src, dest_ip, dest, url, query, domain, file_hash, sender, recipient; events "
            "searches enriched: true; the detection alerts from confidence 50.\n");
  // The text form fills in the default match fields, while the JSON shows the settings as stored,
  // with only the minimum confidence.
  r = run({"status", "--json"});
  EXPECT_NE(r.out.find("\"active\": {\n    \"version\": 2,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"settings\": {\n    \"min_confidence\": 50\n  }\n}\n"), std::string::npos) << r.out;

  r = run({"feeds"});
  EXPECT_EQ(masked(r.out),
            "ID         NAME       KIND  STATE  INDICATORS  LAST REFRESH      ERROR\n"
            "hand-kept  Hand kept  list  ok     3           YYYY-MM-DD hh:mm  \n"
            "web        web        url   ok     2           YYYY-MM-DD hh:mm  \n");
  r = run({"feeds", "--json"});
  EXPECT_NE(r.out.find("\"secret_set\": true"), std::string::npos) << r.out;
  // The pattern includes the closing quote, so the allowed key "secret_set" does not match it.
  EXPECT_EQ(r.out.find("\"secret\""), std::string::npos) << r.out;

  // A preset that needs a key, without one: refused by Create, nothing stored.
  r = run({"add", "--preset", "urlhaus-recent"});
  EXPECT_EQ(r.status, 1);
  // The terms are printed before the feed is refused, so they appear on a failed run too.
  EXPECT_TRUE(r.out.starts_with("URLhaus recent malware URLs, from abuse.ch, under: ")) << r.out;
  EXPECT_TRUE(r.err.starts_with("error: URLhaus recent malware URLs needs your key: ")) << r.err;
  // One preset twice; its source is never reached (the proxy is closed).
  const std::map<std::string, std::string> closed = {{"HTTPS_PROXY", "http://127.0.0.1:1"},
                                                     {"HTTP_PROXY", "http://127.0.0.1:1"}};
  // The feed is stored although its refresh fails, so the same preset added again has to take
  // another ID, feodo-c2-2.
  r = run({"add", "--preset", "feodo-c2"}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: added feodo-c2, but its first refresh failed: ")) << r.err;
  r = run({"add", "--preset", "feodo-c2"}, closed);
  EXPECT_TRUE(r.err.starts_with("error: added feodo-c2-2, but its first refresh failed: ")) << r.err;
  r = run({"remove", "feodo-c2-2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed feodo-c2-2 and its indicators.\n");
  // Leaves this feed stored but off, so the refresh of all feeds below passes it by.
  r = run({"disable", "feodo-c2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Feodo Tracker botnet C2 addresses is disabled.\n");

  // Every enabled feed, one failing: the others are refreshed, exit 1.
  feeds.Set("/web.txt", 500, "");
  r = run({"refresh", "--all", "--full"});
  EXPECT_EQ(r.status, 1);
  // The fetch error begins with the server's address. The test compares only this beginning.
  std::string failure = "web: " + *addr;
  EXPECT_TRUE(masked(r.out).starts_with("hand-kept: 3 indicators (0 added, 0 removed) in N ms.\n" + failure))
      << r.out;
  EXPECT_TRUE(r.err.starts_with("error: " + failure)) << r.err;
  // The feed's URL carries the key in its query, so a fetch error that printed the full URL would
  // show it.
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << r.out;
  feeds.Set("/web.txt", 200, "198.51.100.7\nbad.example\n");

  // A feed whose first refresh failed stays; enabling it fetches it.
  r = run({"add", "--url", feeds.URL("/late.txt"), "--name", "late"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: added late, but its first refresh failed: ")) << r.err;
  // Disabled while it still holds no indicators, so that enabling it has to fetch them and not
  // just build again.
  EXPECT_EQ(run({"disable", "late"}).out, "late is disabled.\n");
  feeds.Set("/late.txt", 200, "192.0.2.77\n");
  r = run({"enable", "late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "late is enabled.\n");
  r = run({"feeds"});
  // The newline before the name ties the match to the start of a row.
  EXPECT_NE(r.out.find("\nlate "), std::string::npos) << r.out;

  // The allowlist: a value added in one form is removed in another.
  r = run({"allow", "add", "198.51.100.7", "--note", "our scanner"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The allowlist is saved and the indicators built again.\n");
  // The value is padded to 40 characters and the type to 7. The type was not given on the command
  // line; it was worked out from the value.
  EXPECT_EQ(run({"allow", "list"}).out, fmt::format("{:<40} {:<7} {}\n", "198.51.100.7", "ip", "our scanner"));
  r = run({"status"});
  // One entry, though the build counts an address twice (value and network).
  EXPECT_NE(r.out.find(" from 3 feeds, 1 allowlist entry\n"), std::string::npos) << r.out;

  // Turns the feed off again, so that its address is known but inactive for the check below.
  r = run({"disable", "late"});
  ASSERT_EQ(r.status, 0) << r.err;
  // One value for each kind of verdict: a match written in defanged form, an allowlisted address
  // that the web feed lists, an address of a disabled feed, text that is no indicator, and an
  // unlisted address. Unreadable input leaves the status at 0.
  r = run({"check", "hxxp://evil[.]example/dl", "198.51.100.7", "192.0.2.77", "not a thing", "192.0.2.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hxxp://evil[.]example/dl: MATCH url http://evil.example/dl (listed as it is), confidence 70, feeds "
            "hand-kept\n"
            "198.51.100.7: allowlisted (198.51.100.7)\n"
            "192.0.2.77: listed by late, but not matching (the feed is off, or the indicator expired)\n"
            "not a thing: not an address, network, domain, URL, hash or email address\n"
            "192.0.2.1: no match\n");

  // Quotes and bracketed dots are dropped before comparing, so this removes the entry added as
  // 198.51.100.7.
  r = run({"allow", "rm", "\"198[.]51[.]100[.]7\""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"allow", "list"}).out, "");
  r = run({"build"});
  EXPECT_TRUE(r.out.starts_with("Build ")) << r.out;

  // spl run resolves the data directory's build; without one none is loaded.
  ASSERT_TRUE(devdata::CreateSchema(ctx_, *client_, db_, false));
  // Five minutes old, so it falls within the search's last hour. Its src_ip is an address from the
  // hand-kept list.
  devdata::Event hit{.time = absl::Now() - absl::Minutes(5), .index = "fw", .host = "fw-1", .source = "fw.log",
                     .sourcetype = "fw", .raw = "deny", .fields = json::Value::NewObject()};
  hit.fields.Set("src_ip", json::Value("203.0.113.9"));
  const std::vector<std::string> hits = {devdata::eventRow(hit)};
  ASSERT_TRUE(client_->Insert(ctx_, devdata::eventsTable(db_), hits));
  // only=true keeps just the events that match, and the table shows the address twice: as the
  // event's field and as the indicator found.
  const std::vector<std::string> spl = {"spl", "run", "--db", db_, "--format", "csv", "--earliest", "-1h",
                                        "index=fw | ioc only=true src_ip | table src_ip ioc_value"};
  auto found = sh_(spl);
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("203.0.113.9,203.0.113.9"), std::string::npos) << found.out;
  // The same search with another data directory. The dictionaries are still in ClickHouse, but the
  // directory decides which build is used, so this one fails.
  auto none = sh_(spl, {{"ORVANEL_DATA", sh_.dir / "none"}});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find(std::string(chsql::ErrNoIntel.message)), std::string::npos) << none.err;

  // Nothing holds the key in the clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(sh_.data)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testing::Slurp(e.path()).find("s3cr3t"), std::string::npos) << e.path();
    }
  }

  struct Want {
    std::string event, target;
    bool ok;
    std::string details;
  };
  // In the order of the commands above. status, feeds, check and allow list leave no record, and
  // the fetch made by enabling a feed appears only as the feed's update. Empty details are not
  // compared.
  const std::vector<Want> want = {
      {"intel.build", "", false, R"({"version":0})"},
      {"intel.feed.create", "hand-kept", true, R"({"kind":"list","preset":""})"},
      {"intel.feed.create", "web", true, R"({"kind":"url","preset":""})"},
      {"intel.feed.create", "", false, R"({"kind":"preset","preset":"urlhaus-recent"})"},
      {"intel.feed.create", "feodo-c2", true, R"({"kind":"preset","preset":"feodo-c2"})"},
      {"intel.feed.create", "feodo-c2-2", true, R"({"kind":"preset","preset":"feodo-c2"})"},
      {"intel.feed.delete", "feodo-c2-2", true, "null"},
      {"intel.feed.update", "feodo-c2", true, R"({"enabled":false})"},
      {"intel.feed.refresh", "hand-kept", true, R"({"full":true})"},
      {"intel.feed.refresh", "web", false, R"({"full":true})"},
      {"intel.feed.create", "late", true, R"({"kind":"url","preset":""})"},
      {"intel.feed.update", "late", true, R"({"enabled":false})"},
      {"intel.feed.update", "late", true, R"({"enabled":true})"},
      {"intel.allowlist", "198.51.100.7", true, R"({"change":"add"})"},
      {"intel.feed.update", "late", true, R"({"enabled":false})"},
      {"intel.allowlist", "\"198[.]51[.]100[.]7\"", true, R"({"change":"rm"})"},
      {"intel.build", "", true, ""},
  };
  auto got = auditLines(sh_.data);
  // Has to be an ASSERT: the loop indexes both vectors, and back() needs at least one record.
  ASSERT_EQ(got.size(), want.size());
  // The last build's number depends on how many builds ran before it, so it is only required not
  // to be 0.
  EXPECT_NE(got.back().details, R"({"version":0})");
  for (size_t i = 0; i < want.size(); ++i) {
    // The index printed on failure tells which record of the list differs.
    EXPECT_EQ(got[i].event, want[i].event) << i;
    EXPECT_EQ(got[i].target, want[i].target) << i;
    EXPECT_EQ(got[i].ok, want[i].ok) << i << " " << got[i].error;
    if (!want[i].details.empty()) {
      EXPECT_EQ(got[i].details, want[i].details) << i;
    }
  }
}

}  // namespace
}  // namespace orvanel::cmd
