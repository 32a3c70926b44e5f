// What the doctor's tests (here and the command's) lay out in a fixture
// install root.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace orvanel::install::testing
