// The worked examples and golden files the tests share.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "internal/retention/policy.h"
#include "internal/testutil/testutil.h"

namespace orvanel::retention {

// Default 90, app and web 30, one rule of 7 days, hot days 7.
inline Policy example1() {
  return Policy{.DefaultDays = 90,
                .Indexes = {{"app", 30}, {"web", 30}},
                .HotDays = 7,
                .Rules = {{.Index = "app", .Sourcetype = "syslog", .Host = "fw", .Days = 7}}};
}

// Default 30, main forever, _audit 365, web exported, two rules on fw, hot
// windows web 3 and main 0.
inline Policy example2() {
  return Policy{.DefaultDays = 30,
                .Indexes = {{"main", 0}, {"_audit", 365}},
                .Hot = {{"web", 3}, {"main", 0}},
                .Rules = {{.Index = "fw", .Host = "x", .Days = 0}, {.Index = "fw", .Sourcetype = "syslog", .Days = 7}},
                .Export = {"web"}};
}

inline std::string golden(const std::string& name) {
  std::ifstream in(testutil::SourcePath("internal/retention/testdata/" + name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvanel::retention
