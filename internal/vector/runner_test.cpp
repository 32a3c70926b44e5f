/*
 * Tests the search for vector, the docker argument list, and real runs of validate and vrl. The
 * search tests steer Installed and Find through environment variables and a fake docker script,
 * and skip where a vector is installed at the fixed path. The RunnerVRL tests need a real
 * executable and are skipped without one. Env changes the environment of the whole process, so
 * these tests must not run in parallel threads.
 */
#include "internal/vector/runner.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::vector {
namespace {

// Sets an environment variable for one test.
struct Env {
  std::string name;
  // Empty when the variable was unset before, which the destructor needs to tell "unset it" from
  // "set it back to an empty string".
  std::optional<std::string> old;
  Env(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// A fake docker on PATH that records its arguments, one per line.
std::string FakeDocker(const testutil::TempDir& dir) {
  std::string bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The script writes its arguments first and then appends the value of MSYS_NO_PATHCONV, so one
  // file shows both what command built and what EnvOf added. It exits with 0, which Validate takes
  // as a valid configuration.
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + (dir / "args") +
                       "\necho \"MSYS=$MSYS_NO_PATHCONV\" >> " + (dir / "args") + "\nexit 0\n";
  EXPECT_TRUE(fsutil::WriteAtomic(bin + "/docker", script, 0755));
  return bin;
}

TEST(Runner, InstalledSkipsADirectory) {
  testutil::TempDir dir("vector");
  Env bin("ORVANEL_VECTOR_BINARY", dir.path());
  auto r = Installed();
  if (std::filesystem::exists(kInstalledPath)) GTEST_SKIP() << "a vector is installed here";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no vector binary at $ORVANEL_VECTOR_BINARY or /opt/orvanel/bin/vector");
}

TEST(Runner, FindFallsBackToDocker) {
  if (std::filesystem::exists(kInstalledPath)) GTEST_SKIP() << "a vector is installed here";
  testutil::TempDir dir("vector");
  std::string bin = FakeDocker(dir);
  // The variable is set but empty, so Installed rejects it and moves on to the fixed path.
  Env unset("ORVANEL_VECTOR_BINARY", "");
  Env path("PATH", bin + ":/usr/bin:/bin");
  auto r = Find();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Image, "timberio/vector:0.61.0-alpine");
  EXPECT_EQ(r->Describe(), "docker image timberio/vector:0.61.0-alpine");

  std::filesystem::create_directories(dir / "stage");
  std::filesystem::current_path(dir.path());
  auto st = r->Validate(base::Context::Background(), "stage/.staged.vector.yaml", "/etc/vector");
  ASSERT_TRUE(st) << st.error().message();
  auto args = fsutil::ReadFile(dir / "args");
  // Validate resolves the relative path against the working directory, which the system reports
  // without symbolic links. The expected path must be resolved too, or the test would fail where
  // the temporary folder lies behind a link.
  std::string real = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(*args, "run\n--rm\n-i\n-v\n" + real + "/stage:/etc/vector\n" +
                       "timberio/vector:0.61.0-alpine\nvalidate\n--no-environment\n"
                       "/etc/vector/.staged.vector.yaml\nMSYS=1\n");

  // Hides the fake docker as well. Destructors run in reverse, so this one puts back the PATH set
  // above before that one restores the original.
  Env none("PATH", dir / "nothing");
  EXPECT_EQ(Find().error().message(), "neither a vector binary nor docker is available");
}

class RunnerVRL : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testutil::VectorBinary().empty()) GTEST_SKIP() << "no vector executable";
    runner_.Binary = testutil::VectorBinary();
  }
  // No run leaves its folder behind.
  void TearDown() override {
    // TearDown runs even when SetUp skipped the test, and then there is no run to check.
    if (!runner_.Binary.empty()) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp_.path())) << tmp_.path();
    }
  }
  // tmp_ must be declared before tmpdir_, which reads its path. TMPDIR steers temp_directory_path,
  // so RunVRL makes its folders in here and TearDown can look for leftovers.
  testutil::TempDir tmp_{"vrl-tmp"};
  Env tmpdir_{"TMPDIR", tmp_.path()};
  Runner runner_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(RunnerVRL, RunsOverEvents) {
  // The trailing newlines exercise the trimming that RunVRL does before it adds its own last line.
  auto out = runner_.RunVRL(ctx_, ".b = 2\n\n\n",
                            {json::Value::Object{{"a", json::Value(int64_t{1})}}});
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(out.events.size(), 1u);
  EXPECT_EQ(out.events[0].Find("b")->AsDouble(), 2.0);
  EXPECT_EQ(out.events[0].Find("a")->AsDouble(), 1.0);

  // No events means an empty input file, which counts as success with no output.
  auto none = runner_.RunVRL(ctx_, ".x = 1", {});
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.events.empty());
}

TEST_F(RunnerVRL, RuntimeErrorsComeWithTheEventsThatPassed) {
  // The event with a = 1 passes and the one with a = 2 aborts, so the result holds one event
  // together with a failed status.
  auto out = runner_.RunVRL(ctx_, "if .a == 2 { abort }",
                            {json::Value::Object{{"a", json::Value(int64_t{1})}},
                             json::Value::Object{{"a", json::Value(int64_t{2})}}});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().message().starts_with("vrl runtime error(s):\n"))
      << out.status.error().message();
  EXPECT_EQ(out.events.size(), 1u);
}

TEST_F(RunnerVRL, CompileErrorsAndValidation) {
  // A program that does not compile fails the whole run, so the message has a different prefix
  // from that of runtime errors.
  auto out = runner_.RunVRL(ctx_, "if {", {json::Value::NewObject()});
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().message().starts_with("vector vrl failed:\n"));

  testutil::TempDir dir("vector");
  ASSERT_TRUE(fsutil::WriteAtomic(dir / "bad.yaml", "sources:\n  x:\n    type: nothing\n", 0640));
  auto st = runner_.Validate(ctx_, dir / "bad.yaml", "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("vector validate failed:\n")) << st.error().message();
}

TEST_F(RunnerVRL, KilledWhenTheContextEnds) {
  auto ctx = ctx_.WithTimeout(std::chrono::milliseconds(200));
  testutil::TempDir dir("vector");
  std::string sleeper = dir / "vector";
  // With exec, sleep takes the place of the shell, so killing the child ends the sleep itself. The
  // script ignores its arguments, so x.yaml need not exist.
  ASSERT_TRUE(fsutil::WriteAtomic(sleeper, "#!/bin/sh\nexec sleep 30\n", 0755));
  Runner slow{.Binary = sleeper};
  auto start = std::chrono::steady_clock::now();
  auto st = slow.Validate(ctx, dir / "x.yaml", "");
  EXPECT_FALSE(st);
  // Left running, the sleeper ends no sooner than 30 s after the start.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvanel::vector
