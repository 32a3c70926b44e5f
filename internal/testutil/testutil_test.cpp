#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace orvanel::testutil {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, UnderTheTestFolderAndGoneAfter) {
  TempDir outer("outer");
  const char* was = std::getenv("ORVANEL_TEST_TMP");
  const std::string saved = was ? was : "";
  ASSERT_EQ(::setenv("ORVANEL_TEST_TMP", outer.path().c_str(), 1), 0);
  std::string path;
  {
    TempDir dir("unit");
    path = dir.path();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(outer.path()));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("unit-"));
    std::ofstream(dir / "a") << "x";
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "sub/b") << "y";
    EXPECT_TRUE(fs::exists(dir / "sub/b"));
  }
  EXPECT_FALSE(fs::exists(path));
  if (was) {
    ::setenv("ORVANEL_TEST_TMP", saved.c_str(), 1);
  } else {
    ::unsetenv("ORVANEL_TEST_TMP");
  }
}

TEST(Ports, FreePortCanBeListenedOnAndWaitPortSeesIt) {
  int port = FreePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(WaitPort(port, std::chrono::milliseconds(200)));
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  EXPECT_TRUE(WaitPort(port, std::chrono::milliseconds(200)));
  ::close(s);
}

TEST(InChild, GivesBackTheTextAndKeepsTheChildsLimits) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  std::string big(100000, 'x');
  std::string said = InChild([&] {
    rlimit lim{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return "pid " + std::to_string(::getpid()) + " " + big;
  });
  EXPECT_NE(said, "pid " + std::to_string(::getpid()) + " " + big);
  EXPECT_TRUE(said.ends_with(big)) << said.size();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_cur);
}

int ExitOf(pid_t pid) {
  int st = 0;
  if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A child that fails ends there: were the exception to reach the test
// framework in the child, the child would go on running the suite.
TEST(Fork, AFailingChildEndsWithoutRunningTheSuite) {
  TempDir dir("fork");
  std::string ran = dir / "ran";
  EXPECT_EQ(ExitOf(ForkRun([] () -> int { throw std::runtime_error("no"); })), 125);
  EXPECT_EQ(ExitOf(ForkRun([] { return 7; })), 7);
  EXPECT_EQ(InChild([] () -> std::string { throw std::runtime_error("no"); }), "");
  EXPECT_EQ(ExitOf(Spawn({dir / "missing"}, {.out = dir / "out"})), 127);
  EXPECT_THROW(Spawn({}), std::runtime_error);
  EXPECT_THROW(Spawn({"/bin/true"}, {.out = dir / "no/such/out"}), std::runtime_error);
  EXPECT_EQ(ExitOf(Spawn({"/bin/sh", "-c", "echo \"$A$B\" >" + ran},
                         {.env = {{"A", "one"}, {"PATH", "/bin"}}, .clear_env = true})),
            0);
  std::ifstream in(ran);
  std::string got;
  std::getline(in, got);
  EXPECT_EQ(got, "one");
}

}  // namespace
}  // namespace orvanel::testutil
