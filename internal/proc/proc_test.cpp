#include <signal.h>
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "internal/testutil/testutil.h"

namespace orvanel::proc {
namespace {

using namespace std::chrono_literals;

TEST(Run, EnvironmentInputAndOutput) {
  auto bg = base::Context::Background();
  // The given environment is the whole environment.
  ::setenv("PROC_TEST_LEAK", "1", 1);
  auto env = proc::Run(bg, {"/usr/bin/env"}, {.env = std::vector<std::string>{"A=1", "B=two words"}});
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->out, "A=1\nB=two words\n");
  // Extra entries go on top of this process's, replacing one of the same name.
  auto extra = proc::Run(bg, {"sh", "-c", "echo $PROC_TEST_LEAK $X"}, {.extra_env = {{"PROC_TEST_LEAK", "2"}, {"X", "y"}}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->out, "2 y\n");
  // Input larger than any pipe buffer, read back whole while output flows.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  auto cat = proc::Run(bg, {"cat"}, {.stdin_data = big});
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->status, 0);
  EXPECT_EQ(cat->out, big);
  // A child that reads nothing of a large input: no SIGPIPE ends us.
  auto closed = proc::Run(bg, {"true"}, {.stdin_data = big});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 0);
  // Without input the child reads an empty /dev/null.
  auto none = proc::Run(bg, {"cat"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "");
  auto both = proc::Run(bg, {"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 3);
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
  auto merged = proc::Run(bg, {"sh", "-c", "echo out; echo err >&2"}, {.merge_stderr = true});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->out, "out\nerr\n");
}

TEST(Run, OnlyTheStandardDescriptorsReachTheChild) {
  int leak = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leak, 3);
  auto run = proc::Run(base::Context::Background(), {"sh", "-c", "ls /proc/$$/fd"});
  ::close(leak);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "0\n1\n2\n");
}

TEST(Run, StartFailures) {
  auto bg = base::Context::Background();
  testutil::TempDir dir("proc");
  std::string plain = dir / "plain", garbage = dir / "garbage";
  { std::ofstream(plain) << "text"; }
  { std::ofstream(garbage) << "not a program"; }
  ::chmod(plain.c_str(), 0644);
  ::chmod(garbage.c_str(), 0755);
  struct Case {
    std::string program, want;
  } cases[] = {
      {"no-such-program-here", "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"/no/such/file", "exec: \"/no/such/file\": No such file or directory"},
      {plain, "exec: \"" + plain + "\": Permission denied"},
      {garbage, "exec " + garbage + ": Exec format error"},
  };
  for (const auto& c : cases) {
    auto run = proc::Run(bg, {c.program});
    ASSERT_FALSE(run) << c.program;
    EXPECT_EQ(run.error().message(), c.want);
  }
  EXPECT_FALSE(proc::Run(bg, {}));
}

TEST(Run, OutputPastTheLimitEndsTheChild) {
  auto run = proc::Run(base::Context::Background(), {"yes"}, {.max_out = 1 << 20});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->over);
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->out.size(), 1u << 20);
  auto small = proc::Run(base::Context::Background(), {"echo", "hi"}, {.max_out = 3});
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->over);
  EXPECT_EQ(small->out, "hi\n");
}

TEST(Run, TheContextEndsTheChild) {
  // short wait: the context's end is the subject; the child is killed whether or not it got to run sleep
  auto ctx = base::Context::Background().WithTimeout(200ms);
  auto start = std::chrono::steady_clock::now();
  auto run = proc::Run(ctx, {"sleep", "30"});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->killed);
  EXPECT_EQ(run->status, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orvanel::proc

namespace orvanel::proc {
namespace {

TEST(ProcRun, TheChildStartsWithNoSignalBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  auto run = proc::Run(base::Context::Background(), {"sh", "-c", "grep SigBlk /proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out, "SigBlk:\t0000000000000000\n");
}

}  // namespace
}  // namespace orvanel::proc
