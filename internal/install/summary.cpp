#include "internal/install/summary.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "internal/fsutil/fsutil.h"
#include "internal/install/record.h"
#include "internal/install/sys.h"
#include "internal/logx/logx.h"

namespace orvanel::install {

base::Status WriteInstallSummary(Sys& sys, const std::string& path, const InstallSummary& s) {
  auto text = marshalIndent(s);
  if (!text) return base::Fail(text.error());
  ORV_CHECK(fsutil::WriteAtomic(path, *text, 0640));
  if (sys.Rehearsal) return base::kOk;
  return sys.OwnInside(std::filesystem::path(path).parent_path().string(), path, 0, "orvanel", "orvanel");
}

LoggedSummary LogInstallSummary(const logx::Logger& log, const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data) {
    if (data.error().Is(fsutil::kErrNotExist)) return {};
    return {true, base::Fail(data.error())};
  }
  InstallSummary s;
  if (auto st = json::Unmarshal(*data, &s); !st) return {true, base::Wrap(st.error(), path)};
  std::vector<logx::Attr> attrs = {
      {"command", s.Command},
      {"version", s.Version},
      {"outcome", s.Outcome},
      {"duration_ms", s.DurationMS},
      {"started", base::FormatRFC3339(s.Started)},
      {"upgrade", s.Upgrade},
  };
  if (!s.PreviousVersion.empty()) attrs.emplace_back("previous_version", s.PreviousVersion);
  if (s.Rehearsal) attrs.emplace_back("rehearsal", true);
  if (!s.FailedPhase.empty()) attrs.emplace_back("failed_phase", s.FailedPhase);
  if (!s.Error.empty()) attrs.emplace_back("err", s.Error);
  auto phases = json::Marshal(s.Phases);
  attrs.emplace_back("phases", phases ? *phases : std::string("[]"));
  log.Log(logx::Level::kInfo, "install", attrs);
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return {true, base::Failf("the install summary was logged but not removed: {}",
                              fsutil::PathError("remove", path, errno).message())};
  }
  return {true, base::kOk};
}

}  // namespace orvanel::install
