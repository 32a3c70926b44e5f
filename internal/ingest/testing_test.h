// Shared by the ingest tests: the Vector stand-in's VRL tool, run over JSON
// lines. Tests that need it skip when no executable is found.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/fsutil/fsutil.h"
#include "internal/json/json.h"
#include "internal/testutil/testutil.h"
#include "internal/testutil/vector.h"

namespace orvanel::ingest::testing {

#define ORV_NEED_VECTOR()                                                  \
  std::string vector_binary = ::orvanel::testutil::VectorBinary();        \
  if (vector_binary.empty())                                              \
  GTEST_SKIP() << "no vector executable (ORVANEL_VECTOR_BINARY names the stand-in)"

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
  (void)binary;
  auto r = testutil::RunVector({"vrl", "--program", dir / "program.vrl", "--input", dir / "input.json"});
  VRLRun run;
  run.compiled = r.status == 0;
  run.stderr_text = r.err;
  const std::string& out = r.out;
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
