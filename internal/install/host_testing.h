// What tests of an install root lay out in a fixture: the install record,
// files, the rows of a report and a fake systemctl (the installer's, the
// doctor's, the storage room's and the command's tests).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/health/report.h"
#include "internal/testutil/testutil.h"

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

// Rows as "name|status|message|fix" lines.
inline std::string Rows(const std::vector<health::Check>& rows) {
  std::string out;
  for (const auto& c : rows) out += c.Name + "|" + c.Status + "|" + c.Message + "|" + c.Fix + "\n";
  return out;
}
inline std::string Rows(const health::Report& r) { return Rows(r.rows); }

// A fake systemctl first on PATH (testdata/systemctl), answering from blocks
// in its own folder, with the exit status of a unit's status file.
class FakeSystemctl {
 public:
  FakeSystemctl() : dir_("systemctl") {
    old_path_ = testutil::Env("PATH");
    std::string bin = testutil::SourcePath("internal/install/testdata").string();
    setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
    setenv("FAKE_SYSTEMCTL_DIR", dir_.path().c_str(), 1);
  }
  ~FakeSystemctl() {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("FAKE_SYSTEMCTL_DIR");
  }
  FakeSystemctl(const FakeSystemctl&) = delete;
  FakeSystemctl& operator=(const FakeSystemctl&) = delete;
  void Unit(const std::string& unit, std::string_view show) { Write(dir_ / (unit + ".show"), show); }
  // What the unit's calls print and the status they exit with.
  void Answer(const std::string& unit, std::string_view out, int status) {
    Unit(unit, out);
    Write(dir_ / (unit + ".status"), std::to_string(status));
  }
  std::string Calls() {
    std::ifstream in(dir_ / "argv.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  testutil::TempDir dir_;
  std::string old_path_;
};

}  // namespace orvanel::install::testing
