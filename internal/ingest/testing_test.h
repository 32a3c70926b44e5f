// Shared by the ingest tests: the Vector stand-in's VRL tool, run over JSON
// lines. Tests that need it skip when no executable is found.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"

namespace orvanel::ingest::testing {

// ORVANEL_VECTOR_BINARY, else the stand-in built beside the sources; "" when
// neither is there.
inline std::string VectorBinary() {
  std::vector<std::string> candidates;
  if (const char* b = std::getenv("ORVANEL_VECTOR_BINARY"); b && *b) candidates.emplace_back(b);
  if (const char* src = std::getenv("ORVANEL_SOURCE_DIR"); src && *src) {
    candidates.push_back(std::string(src) + "/build/standins/vector/vector");
  }
  for (const auto& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

#define ORV_NEED_VECTOR()                                                            \
  std::string vector_binary = ::orvanel::ingest::testing::VectorBinary();           \
  if (vector_binary.empty())                                                        \
  GTEST_SKIP() << "no vector executable (set ORVANEL_VECTOR_BINARY to the stand-in)"

struct VRLRun {
  bool compiled = false;
  std::string stderr_text;
  std::vector<json::Value> events;  // one per input event that did not fail
  std::vector<std::string> errors;  // runtime error lines
};

// Runs program over events with `vector vrl`; each event's value is its JSON.
inline VRLRun RunVRL(const std::string& binary, std::string program,
                     const std::vector<json::Value>& events) {
  testutil::TempDir dir("vrl");
  while (!program.empty() && program.back() == '\n') program.pop_back();
  program += "\nencode_json(.)\n";
  std::string input;
  for (const auto& e : events) input += json::Encode(e, {.sort_keys = true}) + "\n";
  EXPECT_TRUE(fsutil::WriteAtomic(dir / "program.vrl", program, 0600));
  EXPECT_TRUE(fsutil::WriteAtomic(dir / "input.json", input, 0600));
  std::string cmd = fmt::format("'{}' vrl --program '{}' --input '{}' >'{}' 2>'{}'", binary,
                                dir / "program.vrl", dir / "input.json", dir / "out", dir / "err");
  int rc = std::system(cmd.c_str());
  VRLRun run;
  run.compiled = rc == 0;
  run.stderr_text = fsutil::ReadFile(dir / "err").value_or("");
  std::string out = fsutil::ReadFile(dir / "out").value_or("");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] != '"') {
      run.errors.push_back(line);
      continue;
    }
    auto text = json::Parse(line);
    auto obj = text ? json::Parse(text->AsString()) : text;
    if (obj) {
      run.events.push_back(*obj);
    } else {
      run.errors.push_back("undecodable: " + line);
    }
  }
  return run;
}

// The first event's value at .fields.<name>, or null.
inline json::Value FieldOf(const VRLRun& run, std::string_view name) {
  if (run.events.empty()) return {};
  const json::Value* f = run.events[0].Find("fields");
  const json::Value* v = f ? f->Find(name) : nullptr;
  return v ? *v : json::Value();
}

}  // namespace orvanel::ingest::testing
