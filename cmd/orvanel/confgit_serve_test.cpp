// The configuration history of a running engine: API changes reach it
// through the audit, commands commit their own beside it, and neither ever
// commits an older configuration over a newer one.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "cmd/orvanel/testutil_test.h"
#include "internal/auth/store.h"
#include "internal/confgit/commit.h"
#include "internal/confgit/export.h"
#include "internal/proc/proc.h"
#include "internal/state/files.h"
#include "internal/testutil/deadline.h"

namespace orvanel::cmd {
namespace {

std::string Git(const std::string& data, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "--git-dir=" + data + "/config.git"});
  auto r = proc::Run(base::Context::Background(), args);
  return r ? r->out : r.error().message();
}

std::string PutMail(int port, const std::string& token, int i) {
  std::string body = R"({"host": "smtp.example.com", "port": 587, "security": "starttls", "from": "orv)" +
                     std::to_string(i) + R"(@example.com"})";
  std::string a = testing::Exchange(
      port, "PUT /api/mail HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  return a.substr(0, a.find("\r\n"));
}

TEST(ConfigHistoryServe, APIChangesAndCommandsCommitWithoutUndoingEachOther) {
  if (!std::getenv("ORVANEL_BINARY")) GTEST_SKIP() << "ORVANEL_BINARY not set";
  testing::KeyedShell sh("confserve");
  std::string token = testing::adminToken(sh.data);
  ASSERT_FALSE(token.starts_with("error: ")) << token;
  testing::ServedEngine served(sh);
  ASSERT_TRUE(served.listening()) << testing::Slurp(served.log);
  int port = served.port;
  testing::Child& engine = *served.child;
  std::string first = Git(sh.data, {"log", "--format=%s", "main"});
  ASSERT_TRUE(first.starts_with("config.import ")) << first << testing::Slurp(served.log);

  // One change through the API: its own commit, by its actor, once the loop woke.
  ASSERT_EQ(PutMail(port, token, 0), "HTTP/1.0 200 OK");
  std::string one;
  for (testutil::Deadline d; d.Before();) {
    one = Git(sh.data, {"log", "-1", "--format=%s|%an|%ae|%b", "main"});
    if (one.starts_with("mail.update")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(one.starts_with("mail.update|ann|ann@orvanel.invalid|Request-Id: ")) << one;
  EXPECT_NE(one.find("\nVia: token"), std::string::npos) << one;

  // API changes and commands at once.
  std::thread api([&] {
    for (int i = 1; i <= 60; ++i) EXPECT_EQ(PutMail(port, token, i), "HTTP/1.0 200 OK");
  });
  for (int i = 0; i < 6; ++i) {
    auto made = sh({"users", "add", "u" + std::to_string(i)});
    EXPECT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(made.output.find("warning:"), std::string::npos) << made.output;
  }
  api.join();
  engine.Signal(SIGINT);
  engine.Wait();

  // The last commit is the configuration as it stands.
  auto st = state::OpenFiles(sh.data);
  ASSERT_TRUE(st);
  auto tree = confgit::Export(**st);
  ASSERT_TRUE(tree) << tree.error().message();
  std::string listed;
  for (const auto& [path, id] : confgit::blobs(*tree)) listed += "100644 blob " + id + "\t" + path + "\n";
  EXPECT_EQ(Git(sh.data, {"ls-tree", "-r", "main"}), listed);
  // Once a user is in a commit, every later commit has them.
  std::string commits = Git(sh.data, {"rev-list", "--reverse", "main"});
  std::set<std::string> seen;
  size_t n = 0;
  for (size_t at = 0; at < commits.size();) {
    size_t nl = commits.find('\n', at);
    std::string c = commits.substr(at, nl - at);
    at = nl + 1;
    ++n;
    std::string users = Git(sh.data, {"ls-tree", "--name-only", "-r", c, "users/"});
    for (const auto& u : seen) EXPECT_NE(users.find(u + "\n"), std::string::npos) << u << " gone in " << c;
    for (size_t p = 0; p < users.size();) {
      size_t e = users.find('\n', p);
      seen.insert(users.substr(p, e - p));
      p = e + 1;
    }
  }
  EXPECT_EQ(seen.size(), 7u);  // ann and the six
  EXPECT_GE(n, 8u);
  auto fsck = proc::Run(base::Context::Background(),
                        {"git", "--git-dir=" + sh.data + "/config.git", "fsck", "--strict"});
  ASSERT_TRUE(fsck);
  EXPECT_EQ(fsck->status, 0) << fsck->err;
}

}  // namespace
}  // namespace orvanel::cmd
