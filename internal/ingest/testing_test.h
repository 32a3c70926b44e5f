// Shared by the ingest tests: VRL texts run on the Vector stand-in through
// the package's runner. Tests that need it skip when no executable is found.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"
#include "internal/vector/runner.h"

namespace orvanel::ingest::testing {

#define ORV_NEED_VECTOR()                                                  \
  std::string vector_binary = ::orvanel::testutil::VectorBinary();        \
  if (vector_binary.empty())                                              \
  GTEST_SKIP() << "no vector executable (ORVANEL_VECTOR_BINARY names the stand-in)"

struct VRLRun {
  bool compiled = false;
  std::string stderr_text;          // why it did not compile
  std::vector<json::Value> events;  // one per input event that did not fail
  bool runtime_errors = false;
};

inline VRLRun RunVRL(const std::string& binary, const std::string& program,
                     const std::vector<json::Value>& events) {
  vector::Runner runner{.Binary = binary};
  auto out = runner.RunVRL(base::Context::Background(), program, events);
  VRLRun run;
  run.events = std::move(out.events);
  const std::string msg = out.status ? "" : out.status.error().message();
  run.compiled = !msg.starts_with("vector vrl failed:");
  run.stderr_text = run.compiled ? "" : msg;
  run.runtime_errors = msg.starts_with("vrl runtime error(s):");
  return run;
}

}  // namespace orvanel::ingest::testing
