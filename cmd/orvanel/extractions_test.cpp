/*
 * Drives the extractions subcommands through testing::Run and checks exit status and printed text.
 * Each test builds its own Shell, whose temporary directory holds the input files it writes and
 * the data directory it passes with --data. The first two tests look at pattern generation, input
 * errors and sample limits; the last one carries a single stored extraction through its whole
 * life, so its steps depend on their order. Without ORVANEL_BINARY in the environment each test
 * skips itself.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "cmd/orvanel/testutil_test.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::cmd {
namespace {

struct Shell {
  testutil::TempDir dir{"extractions-cmd"};
  // Built from dir, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string data = dir / "data";

  // Takes the arguments by value because it puts the command word in front: {"rm", "x"} runs as
  // extractions rm x, and an empty list runs the bare command.
  testing::Ran operator()(std::vector<std::string> args) {
    args.insert(args.begin(), "extractions");
    return testing::Run(args);
  }
  std::string Write(std::string_view name, std::string_view text) {
    std::string path = dir / name;
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // text is on disk before the path is handed to a command.
    std::ofstream(path) << text;
    return path;
  }
};

bool Has(const testing::Ran& r, std::string_view s) { return r.output.find(s) != std::string::npos; }

constexpr std::string_view kWebLog =
    "2024-05-01T10:00:00Z level=info user=ivo action=login src=10.0.0.5\n"
    "2024-05-01T10:00:07Z level=warn user=lena action=logout src=192.168.1.20\r\n"
    "\n"
    "2024-05-01T10:01:00Z level=info user=mira action=login src=172.16.0.9\n"
    "2024-05-01T10:02:00Z level=error job done\n";

TEST(ExtractionsCmd, Generate) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  auto web = sh.Write("web.log", kWebLog);
  auto r = sh({"generate", "--file", web, "--field", "user=ivo", "--field", "user=lena", "--exclude", "4"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Three events carry a user and the excluded one rightly yields none, which gives 4 of 4. The
  // expected prefix stops at "  2. ", so a second alternative must exist but its wording is left
  // open.
  EXPECT_TRUE(r.output.starts_with("* 1. \\buser=(?<user>[\\w\\-.]+)\n     Anchored on the word before each value, values "
                                   "by the characters the examples use. Right on 4 of 4 events, 2 examples of 2, 0 "
                                   "against.\n  2. "))
      << r.output;
  auto worked = sh({"generate", "--json", "--file", web, "--field", "src=10.0.0.5", "--field", "src=192.168.1.20",
                    "--field", "user=ivo", "--field", "user=lena", "--exclude", "4"});
  ASSERT_EQ(worked.status, 0) << worked.output;
  auto v = json::Parse(worked.output);
  ASSERT_TRUE(v) << worked.output;
  // The src examples come first on the command line, yet user leads in the pattern: the groups
  // follow the order of the values within the lines, not the order of the flags.
  EXPECT_EQ(v->Find("alternatives")->items()[0].Find("regex")->AsString(),
            R"(\buser=(?<user>[\w\-.]+).*?\bsrc=(?<src>\d{1,3}(?:\.\d{1,3}){3}))");
  // The same value twice takes the next line holding it; there is none.
  auto twice = sh({"generate", "--file", web, "--field", "user=ivo", "--field", "user=ivo"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(Has(twice, "error: \"ivo\" is in none of the sample lines")) << twice.output;
  // Messages are matched as substrings. Status 2 goes with malformed command lines, while 1 also
  // covers input that was understood but cannot be used, such as a missing file or a refused field
  // name. --exclude 5 fails because the blank line gets no number.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"generate", "--file", web}, 1,
       "extractions generate needs --field name=value: a value in one of the lines to extract"},
      {{"generate"}, 2, "extractions generate needs --file with sample lines"},
      {{"generate", "--file", web, "--field", "user="}, 2, "\"user=\": write name=value"},
      {{"generate", "--file", web, "--field", "user=ivo", "--wrong", "src=1"}, 2,
       "--wrong src=1: give an example of src with --field first"},
      {{"generate", "--file", web, "--field", "user=ivo", "--exclude", "5"}, 2, "--exclude 5: a line number from 1 to 4"},
      {{"generate", "--file", web, "--field", "host=ivo"}, 1, "\"host\" cannot be a field's name"},
      {{"detect", "--file", sh.dir / "missing.log"}, 1, "missing.log"},
      {{}, 2, "extractions needs a subcommand: list, show, add, set, enable, disable, rm, detect, generate, test"},
  };
  for (const auto& c : cases) {
    auto got = sh(c.args);
    EXPECT_EQ(got.status, c.status) << got.output;
    EXPECT_TRUE(Has(got, c.message)) << got.output;
  }
  auto d = sh({"detect", "--file", web});
  EXPECT_EQ(d.status, 0);
  // kv is suggested although the last event also has the loose words "job done".
  EXPECT_TRUE(Has(d, "\"suggested\": \"kv\"")) << d.output;
}

TEST(ExtractionsCmd, SampleFiles) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  std::string many;
  // More lines than the test subcommand takes: of these 1500 it reads the first 1000, hence the
  // 1000 of 1000 below.
  for (int i = 0; i < 1500; ++i) many += "id=" + std::to_string(i) + "\n";
  auto big = sh.Write("many.log", many);
  auto x = sh.Write("x.json", R"({"sourcetype":"app","method":"kv","fields":[{"name":"id","key":"id"}]})");
  auto r = sh({"test", "--file", x, "--samples", big, "--data", sh.data});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Has(r, "Matched 1000 of 1000 events.\n")) << r.output;
  // The limit is probed from both sides: 65536 characters before the newline are refused, 65535
  // are accepted further down.
  auto long_line = sh.Write("long.log", std::string(65536, 'a') + "\n");
  auto refused = sh({"detect", "--file", long_line});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Has(refused, "token too long")) << refused.output;
  EXPECT_EQ(sh({"detect", "--file", sh.Write("ok.log", std::string(65535, 'a') + "\n")}).status, 0);
  // A misspelt key must be an error that names the file, the key and its place, instead of being
  // dropped silently.
  auto unknown = sh({"test", "--file", sh.Write("bad.json", R"({"sourcetype":"app","fields":[{"name":"a","colour":1}]})"),
                     "--samples", big, "--data", sh.data});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(Has(unknown, "bad.json: json: unknown field \"colour\" in fields")) << unknown.output;
  // Without an id, --file is the definition and the lines come from --samples, so leaving that out
  // is a usage error. With an id, as in the next test, --file holds the sample lines.
  auto no_samples = sh({"test", "--file", x, "--data", sh.data});
  EXPECT_EQ(no_samples.status, 2);
  EXPECT_TRUE(Has(no_samples, "extractions test needs --file with sample lines")) << no_samples.output;
}

TEST(ExtractionsCmd, StoredChanges) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  Shell sh;
  auto web = sh.Write("web.log", kWebLog);
  auto x = sh.Write("x.json", R"({"id":"web-user","sourcetype":"web","method":"kv","fields":[{"name":"user","key":"user"}]})");
  auto added = sh({"add", "--file", x, "--data", sh.data});
  // Everything below works on this stored extraction, so a failure here ends the test.
  ASSERT_EQ(added.status, 0) << added.output;
  EXPECT_TRUE(Has(added, "Added web-user for web: user; the next search applies it.\n")) << added.output;
  auto shown = sh({"show", "web-user", "--json", "--data", sh.data});
  ASSERT_EQ(shown.status, 0) << shown.output;
  auto v = json::Parse(shown.output);
  ASSERT_TRUE(v);
  // This stamp is the one a later set has to present to prove it edits the current state.
  const std::string loaded = v->Find("extraction")->Find("updated_at")->AsString();

  auto tested = sh({"test", "web-user", "--file", web, "--data", sh.data});
  EXPECT_EQ(tested.status, 0);
  // Three of the four events have a user key; the "job done" one does not.
  EXPECT_TRUE(Has(tested, "Matched 3 of 4 events.\n")) << tested.output;
  EXPECT_TRUE(Has(tested, "per event for the extraction, measured here on the samples.")) << tested.output;

  // Ends inside the open updated_at string; the next line appends the stamp and closes the quote
  // and the object.
  const std::string body = R"({"sourcetype":"web","method":"kv","fields":[{"name":"user","key":"user"}],"updated_at":")";
  auto first = sh.Write("v1.json", body + loaded + "\"}");
  EXPECT_EQ(sh({"set", "web-user", "--file", first, "--data", sh.data}).status, 0);
  // The same file again: the first set moved the stored stamp on, so the one in the file is now
  // out of date and the change is refused.
  auto stale = sh({"set", "web-user", "--file", first, "--data", sh.data});
  EXPECT_EQ(stale.status, 1);
  EXPECT_TRUE(Has(stale, "the extraction changed since it was loaded; reload and try again")) << stale.output;
  // With no updated_at there is nothing to compare, so this set goes through whatever the stored
  // stamp is.
  auto blind = sh.Write("v2.json", R"({"sourcetype":"web","method":"kv","fields":[{"name":"user","key":"user"}]})");
  auto changed = sh({"set", "web-user", "--file", blind, "--data", sh.data});
  EXPECT_EQ(changed.status, 0) << changed.output;
  EXPECT_TRUE(Has(changed, "Changed web-user; the next search applies it.\n"));

  EXPECT_EQ(sh({"disable", "web-user", "--data", sh.data}).status, 0);
  // Disabling something already off succeeds, so scripts may repeat it.
  EXPECT_EQ(sh({"disable", "web-user", "--data", sh.data}).status, 0);
  auto list = sh({"list", "--data", sh.data, "--sourcetype", "web"});
  EXPECT_EQ(list.output, "ID        SOURCETYPE  METHOD  FIELDS  STATE  ROLES\nweb-user  web         kv      user    off    everyone\n");
  // The sourcetype filter is case-sensitive, and an empty JSON result is an array, not null.
  EXPECT_EQ(sh({"list", "--data", sh.data, "--sourcetype", "Web", "--json"}).output, "[]\n");

  // rm takes exactly one id. The show after it proves that the refused call did not delete the
  // first of the two.
  auto two = sh({"rm", "web-user", "other", "--data", sh.data});
  EXPECT_EQ(two.status, 2);
  EXPECT_TRUE(Has(two, "extractions rm <id>"));
  EXPECT_EQ(sh({"show", "web-user", "--data", sh.data}).status, 0);
  EXPECT_EQ(sh({"rm", "web-user", "--data", sh.data}).status, 0);
  auto gone = sh({"show", "web-user", "--data", sh.data});
  EXPECT_EQ(gone.status, 1);
  EXPECT_TRUE(Has(gone, "no such field extraction"));

  std::ifstream in(sh.data + "/audit/audit.jsonl");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The ok:false update is the stale set from above: refused changes are audited too. The search
  // does not check the order of events, only that each text appears.
  for (const char* want : {R"("event":"extraction.create","actor":"cli","via":"cli","target":"web-user","ok":true)",
                           R"("event":"extraction.update","actor":"cli","via":"cli","target":"web-user","ok":false)",
                           R"("event":"extraction.disable","actor":"cli","via":"cli","target":"web-user","ok":true)",
                           R"("event":"extraction.delete","actor":"cli","via":"cli","target":"web-user","ok":true)"}) {
    EXPECT_NE(audit.find(want), std::string::npos) << want << "\n" << audit;
  }
}

}  // namespace
}  // namespace orvanel::cmd
