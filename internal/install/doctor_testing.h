// What the doctor's tests (here and the command's) lay out in a fixture
// install root.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/health/report.h"

namespace orvanel::install::testing {

// An install record of this build's pinned components.
inline constexpr std::string_view kRecord =
    R"({"engine_version":"1.9.0","clickhouse_version":"26.8.34.13","vector_version":"0.61.0",)"
    R"("installed_at":"2026-12-14T23:50:00Z"})";

// Writes text at path, making its folders.
inline void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A report's rows, one "name|status|message|fix" line each.
inline std::string Rows(const health::Report& r) {
  std::string out;
  for (const auto& c : r.rows) out += c.Name + "|" + c.Status + "|" + c.Message + "|" + c.Fix + "\n";
  return out;
}

// The rows of one name only.
inline std::string RowsOf(const health::Report& r, std::string_view name) {
  health::Report some;
  for (const auto& c : r.rows) {
    if (c.Name == name) some.rows.push_back(c);
  }
  return Rows(some);
}

}  // namespace orvanel::install::testing
