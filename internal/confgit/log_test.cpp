#include "internal/confgit/log.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/confgit/open.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/testutil.h"

namespace orvanel::confgit {
namespace {

namespace fs = std::filesystem;

std::string Git(const std::string& git_dir, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"git", "--git-dir=" + git_dir});
  proc::Options o{.extra_env = {{"GIT_CONFIG_NOSYSTEM", "1"}}};
  if (!input.empty()) o.stdin_data = input;
  auto r = proc::Run(base::Context::Background(), args, o);
  return r ? r->out : r.error().message();
}

// Commits on main through a stream of our own: each a subject, a body and
// the files it sets (an empty map: a commit that changes nothing).
std::string Stream(const std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>>& cs,
                   bool first) {
  std::string s;
  int mark = 1;
  for (const auto& [subject, body, files] : cs) {
    std::string msg = subject + (body.empty() ? "" : "\n\n" + body) + "\n";
    s += fmt::format("commit refs/heads/main\nmark :{}\ncommitter x <x@x> 1700000000 +0000\ndata {}\n{}\n", mark,
                     msg.size(), msg);
    if (mark == 1 && !first) s += "from refs/heads/main^0\n";
    for (const auto& [p, d] : files) s += fmt::format("M 100644 inline {}\ndata {}\n{}\n", p, d.size(), d);
    ++mark;
  }
  return s + "done\n";
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = state::OpenFiles(dir_.path());
    ASSERT_TRUE(s);
    store_ = std::shared_ptr<state::Store>(std::move(*s));
    ASSERT_TRUE(store_->Write("dashboards.json", R"([{"id": "ops"}])", "*"));
  }
  std::shared_ptr<Repo> OpenRepo() {
    auto r = Open(bg_, {.Dir = dir_.path(), .State = store_, .Hostname = "h1"});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  std::string GitDir() const { return dir_ / "config.git"; }

  testutil::TempDir dir_{"confgit-log"};
  std::shared_ptr<state::Store> store_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(LogTest, AHistoryWithoutCommits) {
  fs::create_directories(GitDir());
  Git(GitDir(), {"init", "--bare", "--quiet", "--initial-branch=main"});
  auto repo = OpenRepo();
  ASSERT_TRUE(repo);
  auto log = repo->Log(bg_, 0, "");
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE(log->empty());
  EXPECT_EQ(repo->Diff(bg_, "HEAD", "", "").error().message(),
            "\"HEAD\" is not a commit in the configuration history");
  EXPECT_EQ(repo->Resolve(bg_, "main").error().message(), "\"main\" is not a commit in the configuration history");
}

TEST_F(LogTest, EntriesTrailersAndFiles) {
  auto repo = OpenRepo();
  ASSERT_TRUE(repo);
  Git(GitDir(), {"fast-import", "--quiet", "--done"},
      Stream({{"subject only", "", {{"a.json", "1\n"}}},
              {"with a body", "just text", {}},
              {"two vias", "Request-Id: r-1\nVia: session\nVia: token", {{"dashboards/ops.json", "{}\n"}}}},
             false));
  auto log = repo->Log(bg_, 0, "");
  ASSERT_TRUE(log) << log.error().message();
  ASSERT_EQ(log->size(), 4u);
  const Entry& last = (*log)[0];
  EXPECT_EQ(last.Subject, "two vias");
  EXPECT_EQ(last.RequestID, "r-1");
  EXPECT_EQ(last.Via, "token");
  EXPECT_EQ(last.SHA, base::TrimSpace(Git(GitDir(), {"rev-parse", "main"})));
  EXPECT_EQ(last.Short, base::TrimSpace(Git(GitDir(), {"rev-parse", "--short", "main"})));
  EXPECT_EQ(last.At, absl::FromUnixSeconds(1700000000));
  EXPECT_EQ(json::Encode(json::ToValue(last.Files)), R"([{"status":"M","path":"dashboards/ops.json"}])");
  EXPECT_EQ(json::Encode(json::ToValue((*log)[1])),
            fmt::format(R"({{"sha":"{}","short":"{}","at":"2023-11-14T22:13:20Z","author":"x","subject":"with a body","body":"just text","files":[]}})",
                        (*log)[1].SHA, (*log)[1].Short));
  std::string only = json::Encode(json::ToValue((*log)[2]));
  EXPECT_EQ(only.find("\"body\""), std::string::npos) << only;
  EXPECT_EQ(only.find("\"via\""), std::string::npos);
  EXPECT_EQ((*log)[3].Subject, "config.import h1");
  EXPECT_EQ((*log)[3].Via, "import");
  EXPECT_EQ((*log)[3].Author, "orvanel");
  // A path filter keeps the commits that touched it.
  auto some = repo->Log(bg_, 0, "dashboards/");
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[1].Files[0].Status, "A");
  auto one = repo->Log(bg_, 1, "");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(LogTest, TheCountsBounds) {
  auto repo = OpenRepo();
  ASSERT_TRUE(repo);
  std::vector<std::tuple<std::string, std::string, std::map<std::string, std::string>>> many;
  for (int i = 0; i < 510; ++i) many.push_back({fmt::format("c{}", i), "", {}});
  Git(GitDir(), {"fast-import", "--quiet", "--done"}, Stream(many, false));
  for (auto [n, want] : {std::pair{0, 50}, {-3, 50}, {7, 7}, {1000, 500}, {500, 500}}) {
    auto log = repo->Log(bg_, n, "");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->size(), static_cast<size_t>(want)) << n;
  }
}

TEST_F(LogTest, ReferencesDiffsAndPaths) {
  auto repo = OpenRepo();
  ASSERT_TRUE(repo);
  ASSERT_TRUE(store_->Write("dashboards.json", R"([{"id": "ops"}, {"id": "web"}])", "*"));
  ASSERT_TRUE(store_->Write("macros.json", R"([{"name": "m", "definition": "x"}])", "*"));
  ASSERT_TRUE(repo->Flush(bg_));
  std::string main = std::string(base::TrimSpace(Git(GitDir(), {"rev-parse", "main"})));
  std::string parent = std::string(base::TrimSpace(Git(GitDir(), {"rev-parse", "main^"})));
  EXPECT_EQ(*repo->Resolve(bg_, "HEAD"), main);
  EXPECT_EQ(*repo->Resolve(bg_, "main"), main);
  EXPECT_EQ(*repo->Resolve(bg_, "HEAD^"), parent);
  EXPECT_EQ(*repo->Resolve(bg_, "HEAD~1"), parent);
  EXPECT_EQ(*repo->Resolve(bg_, main.substr(0, 10)), main);
  struct Bad {
    std::string ref, want;
  } bad[] = {
      {"--all", "\"--all\" is not a commit"},
      {"a b", "\"a b\" is not a commit"},
      {"", "\"\" is not a commit"},
      {"-x", "\"-x\" is not a commit"},
      {"0123456789abcdef0123456789abcdef01234567", "\"0123456789abcdef0123456789abcdef01234567\" is not a commit in the configuration history"},
      {"README.md", "\"README.md\" is not a commit in the configuration history"},
  };
  for (const auto& b : bad) EXPECT_EQ(repo->Resolve(bg_, b.ref).error().message(), b.want) << b.ref;
  // A blob's id names no commit either.
  std::string blob = std::string(base::TrimSpace(Git(GitDir(), {"rev-parse", "main:README.md"})));
  EXPECT_FALSE(repo->Resolve(bg_, blob));

  auto own = repo->Diff(bg_, "HEAD", "", "");
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, Git(GitDir(), {"show", "--format=", main}));
  EXPECT_NE(own->find("dashboards/web.json"), std::string::npos);
  auto range = repo->Diff(bg_, parent, main, "macros/");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->find("dashboards/"), std::string::npos);
  EXPECT_NE(range->find("macros/m.json"), std::string::npos);
  for (std::string p : {"/etc", "../x", "-p", "a\\b", "my dashboards/", "a\tb"}) {
    EXPECT_EQ(repo->Diff(bg_, "HEAD", "", p).error().message(),
              "path must be a repository path such as dashboards/ or inputs/syslog.json")
        << p;
    EXPECT_FALSE(repo->Log(bg_, 0, p)) << p;
  }
  for (std::string p : {"dashboards/", "sso.json", "lookups/x.csv"}) EXPECT_TRUE(checkPath(p)) << p;
}

TEST_F(LogTest, ADiffPastItsBoundIsRefused) {
  auto repo = OpenRepo();
  ASSERT_TRUE(repo);
  std::string big;
  big.reserve(kMaxDiff + 1024);
  while (big.size() <= kMaxDiff) big += "a line of a large lookup file, repeated\n";
  Git(GitDir(), {"fast-import", "--quiet", "--done"}, Stream({{"big", "", {{"lookups/big.csv", big}}}}, false));
  auto d = repo->Diff(bg_, "HEAD", "", "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "the difference is larger than 32 MiB; narrow it with path");
  auto narrowed = repo->Diff(bg_, "HEAD", "", "README.md");
  ASSERT_TRUE(narrowed) << narrowed.error().message();
  EXPECT_EQ(*narrowed, "");
}

}  // namespace
}  // namespace orvanel::confgit
