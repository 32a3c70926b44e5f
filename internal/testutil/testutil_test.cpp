#include "internal/testutil/testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace orvanel::testutil
