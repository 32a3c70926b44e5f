/*
 * Checks the shared helpers by what they print and return: JSON output, phase lines and
 * environment defaults. Printing is caught by pointing descriptor 1 at a pipe, since the helpers
 * write to the descriptor directly. The tests change process-wide state, namely the environment
 * and the verbose setting.
 */
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "cmd/orvanel/cmd.h"

namespace orvanel::cmd {
namespace {

// Runs fn with standard output going to a pipe and gives what it wrote.
template <typename F>
std::string CaptureStdout(F fn) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  // The pipe is read only after fn returns, so the output must fit in the pipe's buffer or fn
  // would block.
  fn();
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  // Both write ends are closed by now, so the read loop meets end of file instead of waiting.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(PrintJSONValue, IndentedWithHTMLEscapes) {
  std::map<std::string, json::Value> m;
  m["b"] = json::Value(std::string("<a & b>\u2028"));
  m["a"] = json::Value::NewArray();
  m["a"].Push(1);
  std::string out = CaptureStdout([&] { EXPECT_TRUE(printJSONValue(m)); });
  // Keys follow the map's order, so "a" is first though "b" was set first.
  EXPECT_EQ(out, "{\n  \"a\": [\n    1\n  ],\n  \"b\": \"\\u003ca \\u0026 b\\u003e\\u2028\"\n}\n");

  // NaN has no JSON form: the call must fail and write nothing.
  std::string nothing = CaptureStdout([&] { EXPECT_FALSE(printJSONValue(std::nan(""))); });
  EXPECT_EQ(nothing, "");
}

TEST(PhaseLog, StepsAndTheClosingLine) {
  std::string out;
  PhaseLog ok([&](std::string_view s) { out += s; });
  ok.Step("Opening both backends");
  ok.Finish({});
  EXPECT_TRUE(out.starts_with("==> Opening both backends\n== done in ")) << out;

  out.clear();
  PhaseLog failed([&](std::string_view s) { out += s; });
  failed.Step("Copying");
  failed.Finish(base::Fail("disk full"));
  EXPECT_TRUE(out.starts_with("==> Copying\n== failed in Copying after ")) << out;
  EXPECT_TRUE(out.ends_with(": disk full\n")) << out;

  out.clear();
  PhaseLog early([&](std::string_view s) { out += s; });
  // No Step came before, so the line names no phase.
  early.Finish(base::Fail("no"));
  EXPECT_TRUE(out.starts_with("== failed after ")) << out;

  // With verbose off the log has no output; these calls must simply do nothing.
  process().verbose = false;
  auto quiet = stepLog();
  quiet->Step("hidden");
  quiet->Finish({});
}

TEST(Defaults, Environment) {
  unsetenv("ORVANEL_DATA");
  unsetenv("ORVANEL_CH_DSN");
  EXPECT_EQ(defaultDataDir(), "data");
  EXPECT_EQ(defaultDSN(), "http://localhost:8123");
  // Set but empty must act like unset.
  setenv("ORVANEL_DATA", "", 1);
  EXPECT_EQ(defaultDataDir(), "data");
  setenv("ORVANEL_DATA", "/srv/d", 1);
  EXPECT_EQ(defaultDataDir(), "/srv/d");
  EXPECT_EQ(envOr("ORVANEL_NOT_SET_ANYWHERE", "x"), "x");
  unsetenv("ORVANEL_DATA");
}

}  // namespace
}  // namespace orvanel::cmd
