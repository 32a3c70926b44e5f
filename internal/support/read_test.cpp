/*
 * Pins down how host files are read for a bundle: first the lexical test of whether a path lies
 * inside a root, then real reads against a temporary directory. readPart uses that test to pick
 * the folder it opens, the root or the file's own, and asks for the remaining name beneath it. The
 * cases therefore cover both branches, the refusals with their exact messages, and the size cap at
 * its boundary.
 */
#include "internal/support/read.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/support/bundle_testing.h"
#include "internal/testutil/testutil.h"

namespace orvanel::support {
namespace {

TEST(Within, Table) {
  // Both sides are cleaned before comparing, so "/r/x/../../y" becomes "/y" and falls outside
  // "/r". "/rx/y" shares the leading text "/r" but is refused because the next byte is "x", not
  // "/".
  struct Case {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/r", "/r", false},       {"/r", "/r/", false},     {"/r", "/r/x/y", true}, {"/r", "/r/../x", false},
      {"", "/r/x", false},       {"/r", "/rx/y", false},   {"/r/", "/r/x", true},  {"/", "/x", true},
      {"/r", "/r/x/../../y", false}, {"/r", "r/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(within(c.root, c.path), c.want) << c.root << " " << c.path;
}

using testing::Put;

TEST(ReadPart, RefusesWhatIsNotARegularFileInside) {
  testutil::TempDir dir("support-read");
  std::string root = dir / "engine";
  Put(root + "/ok.json", "{}");
  Put(dir / "outside/secret.txt", "hunter2");
  std::filesystem::create_symlink(dir / "outside/secret.txt", root + "/link.json");
  std::filesystem::create_directories(dir / "outside/deep");
  // A folder link leading out: its file must not be reached through it.
  std::filesystem::create_directory_symlink(dir / "outside", root + "/out");
  std::filesystem::create_directories(root + "/folder");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sock = root + "/sock";
  // sun_path is a small fixed array and strcpy checks no length, so a long temporary directory
  // must stop the test here.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  EXPECT_EQ(*readPart(root, root + "/ok.json"), "{}");
  for (std::string name : {"link.json", "folder", "fifo", "sock"}) {
    auto r = readPart(root, root + "/" + name);  // the FIFO must not block
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "not a regular file") << name;
  }
  // The link is a parent folder here, not the file itself, so the error is not the fixed "not a
  // regular file" text: the platform's own must come through, naming the file.
  auto through = readPart(root, root + "/out/secret.txt");
  ASSERT_FALSE(through);
  EXPECT_NE(through.error().message().find("secret.txt"), std::string::npos) << through.error().message();
  auto climb = readPart(root, root + "/../outside/secret.txt");
  // Lexically outside the root: read as a file of its own folder, which is
  // the caller's path to give, never a name from a document.
  EXPECT_TRUE(climb);
  auto absent = readPart(root, root + "/nope.json");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(base::Is(absent.error(), fsutil::kErrNotExist));
  // Kernel links (/proc/self/fd, /proc/self/root) go nowhere either.
  std::filesystem::create_directory_symlink("/proc/self/root/etc", root + "/proc");
  EXPECT_FALSE(readPart(root, root + "/proc/hostname"));
  ::close(s);
}

TEST(ReadPart, OutsideTheRootReadsBeneathTheFilesFolder) {
  testutil::TempDir dir("support-read");
  Put(dir / "etc/engine.env", "A=1\n");
  Put(dir / "elsewhere/x", "secret");
  std::filesystem::create_symlink(dir / "elsewhere/x", dir / "etc/link.env");
  // The root "engine" is never created here: for a path outside it, readPart opens only the file's
  // folder, "etc".
  EXPECT_EQ(*readPart(dir / "engine", dir / "etc/engine.env"), "A=1\n");
  EXPECT_EQ(readPart(dir / "engine", dir / "etc/link.env").error().message(), "not a regular file");
}

TEST(ReadPart, SixtyFourMiBExactlyIsReadAndOneByteMoreIsNot) {
  testutil::TempDir dir("support-read");
  std::string root = dir / "engine";
  std::filesystem::create_directories(root);
  // ftruncate sets the length without writing any data: 67108864 bytes for "exact", 67108865 for
  // "over".
  for (auto [name, size] : {std::pair<std::string, off_t>{"exact", kPartMax}, {"over", kPartMax + 1}}) {
    int fd = ::open((root + "/" + name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  auto exact = readPart(root, root + "/exact");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(static_cast<int64_t>(exact->size()), kPartMax);
  auto over = readPart(root, root + "/over");
  ASSERT_FALSE(over);
  // The number in this message comes from kPartMaxMiB, so changing the cap means changing this
  // text too.
  EXPECT_EQ(over.error().message(), "larger than 64 MiB");
}

}  // namespace
}  // namespace orvanel::support
