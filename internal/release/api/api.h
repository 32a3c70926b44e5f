// The upgrade page's routes and the update notice: GET /api/upgrade (this
// host's upgrade state), POST /api/upgrade/uploads (a release file streamed
// to disk), PUT /api/upgrade/uploads/{id}/manifest, GET /api/upgrade/notice
// (what every page's banner shows), POST /api/upgrade/notice/dismiss and PUT
// /api/upgrade/check; and the two loops behind them, the update check (only
// the leader asks the release service) and the follower of a started
// upgrade. The newest release is kept here once for the engine: the
// Vulnerabilities page reads the same one.
//
//   auto area = release::api::New({.State = st, .Version = "1.9.0", .Root = root});
//   release::api::Register(router, area);
//   loops.Start("update check", [area](const base::Context& c) { area->RunUpdateCheck(c); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/time/clock.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"
#include "internal/release/explain.h"
#include "internal/release/manifest.h"
#include "internal/server/handler.h"

namespace orvanel::state {
class Store;
}
namespace orvanel::server {
class Auditor;
struct requestActor;
}
namespace orvanel::logx {
class Logger;
}
namespace orvanel::egress {
class HttpClient;
}
namespace orvanel::cluster {
struct Local;
}

namespace orvanel::release::api {

// The largest release file an upload takes, and the largest manifest.
inline constexpr int64_t kMaxUpload = int64_t{1} << 30;
inline constexpr int64_t kMaxManifest = int64_t{4} << 20;
// The bodies of the notice routes.
inline constexpr int64_t kMaxSmallBody = int64_t{16} << 10;

inline constexpr std::string_view kLatestDoc = "upgrade/latest.json";
inline constexpr std::string_view kCheckDoc = "upgrade/check.json";
inline constexpr std::string_view kDismissedDoc = "upgrade/dismissed.json";
inline constexpr std::string_view kNoticeDoc = "upgrade/notice.json";

// upload.json of an upload's folder, and the "upload" of the answers.
struct UploadMeta {
  std::string ID;
  std::string Name;
  int64_t Size = 0;
  std::string SHA256;
  std::string Kind;  // "binary" or "tarball"
  absl::Time At = base::kZeroTime;
  std::string Actor;
  bool Manifest = false;
};
ORV_JSON(UploadMeta, F("id", &UploadMeta::ID), F("name", &UploadMeta::Name), F("size", &UploadMeta::Size),
         F("sha256", &UploadMeta::SHA256), F("kind", &UploadMeta::Kind), F("at", &UploadMeta::At),
         F("actor", &UploadMeta::Actor, kOmitEmpty), F("manifest", &UploadMeta::Manifest, kOmitEmpty))

// upgrade/latest.json: the release service's last answer.
struct updateCheck {
  std::optional<release::Manifest> Manifest;
  json::Stamp Checked;
  std::string Error;
  int64_t Failures = 0;
  std::string Node;
  std::string Engine;
};
ORV_JSON(updateCheck, F("manifest", &updateCheck::Manifest, kOmitEmpty), F("checked", &updateCheck::Checked),
         F("error", &updateCheck::Error, kOmitEmpty), F("failures", &updateCheck::Failures, kOmitEmpty),
         F("node", &updateCheck::Node, kOmitEmpty), F("engine", &updateCheck::Engine, kOmitEmpty))

// upgrade/check.json: the page's switch; no "check" is the default.
struct updateSetting {
  std::optional<bool> Check;
  std::string By;
  json::Stamp At;
};
ORV_JSON(updateSetting, F("check", &updateSetting::Check, kOmitEmpty), F("by", &updateSetting::By, kOmitEmpty),
         F("at", &updateSetting::At, kOmitEmpty))

// upgrade/notice.json: the one upgrade or rollback the banner follows.
struct upgradeNotice {
  std::string ID;
  std::string Kind;  // "upgrade" or "rollback"
  std::string Version;
  std::string From;
  std::string Node;
  bool Witness = false;
  std::string Role;
  std::string Watcher;
  std::string Job;
  std::string Request;
  std::string Actor;
  std::string State;  // "running", "done", "failed", "lost"
  std::string Error;
  json::Stamp Started;
  json::Stamp Updated;
  json::Stamp Ended;
};
ORV_JSON(upgradeNotice, F("id", &upgradeNotice::ID), F("kind", &upgradeNotice::Kind),
         F("version", &upgradeNotice::Version), F("from", &upgradeNotice::From, kOmitEmpty),
         F("node", &upgradeNotice::Node, kOmitEmpty), F("witness", &upgradeNotice::Witness, kOmitEmpty),
         F("role", &upgradeNotice::Role, kOmitEmpty), F("watcher", &upgradeNotice::Watcher, kOmitEmpty),
         F("job", &upgradeNotice::Job, kOmitEmpty), F("request", &upgradeNotice::Request, kOmitEmpty),
         F("actor", &upgradeNotice::Actor), F("state", &upgradeNotice::State),
         F("error", &upgradeNotice::Error, kOmitEmpty), F("started", &upgradeNotice::Started),
         F("updated", &upgradeNotice::Updated), F("ended", &upgradeNotice::Ended, kOmitEmpty))

// The notice state as last read (each absent when missing or unreadable).
struct noticeSnapshot {
  std::optional<upgradeNotice> Notice;
  std::optional<updateCheck> Check;
  std::optional<updateSetting> Setting;
  std::map<std::string, std::string> Dismissed;
};

// The newest release as the engine knows it.
struct Newest {
  std::optional<release::Manifest> Manifest;
  std::string Error;
  absl::Time Checked = base::kZeroTime;
};

// A cluster upgrade request as the notice takes it.
struct noticeRequest {
  std::string ID;
  std::string Node;
  std::string Step;
  std::string Version;
  std::string Actor;
};

struct Deps {
  // Absent: no update check and no notice (the loops return).
  std::shared_ptr<state::Store> State;
  std::shared_ptr<const server::Auditor> Audit;
  std::shared_ptr<logx::Logger> Log;
  std::string Version;  // the engine's
  std::string Root;     // installation root; empty: "/"
  std::string Node;     // this engine's node; empty outside a cluster
  std::string UpdateCheck;    // ORVANEL_UPDATE_CHECK as the engine started
  std::string ReleaseServer;  // empty: release::Server()
  std::function<bool()> Leader;  // empty: the leader
  // The release service's HTTP client; none: the egress client for "release".
  std::shared_ptr<egress::HttpClient> HTTP;
  // Free space of a folder; none: fsutil::DiskFree.
  release::FreeSpace Free;
  std::function<absl::Time()> Now;  // none: absl::Now
  // The first update tick after the start, and the pause after each.
  std::chrono::milliseconds FirstTick{30000}, Tick{60000};
};

class Area {
 public:
  explicit Area(Deps d);
  const Deps& deps() const { return d_; }

  // The newest release: asked of the release service when refresh, else
  // at most every 15 minutes while the check is on; an answer older than
  // the one known is refused and kept out.
  Newest latestRelease(const base::Context& ctx, bool refresh);
  // What is known, without asking.
  Newest kept();
  // The version of the newest release whose binary has that SHA-256; "".
  std::string matchRelease(const base::Context& ctx, std::string_view sha256);
  // The uploads kept, newest first; prunes old, broken and extra ones.
  std::vector<UploadMeta> listUploads();
  // Records a check's answer (m) or failure (err) in upgrade/latest.json.
  base::Status storeLatest(const std::optional<release::Manifest>& m, const base::Error* err, absl::Time now);
  noticeSnapshot noticeState(absl::Time now);
  json::Value checkView(absl::Time now);
  bool envOff() const;
  std::pair<bool, std::string> updatePolicy(const std::optional<updateSetting>& s) const;
  // After a release step started through the operations routes.
  void noticeForOp(const std::string& op, const std::map<std::string, std::string>& params, const std::string* job,
                   const std::string& actor);
  // After a cluster upgrade request was written.
  void noticeForRequest(bool witness, const std::string& from, const noticeRequest& req, const cluster::Local& local);

  void RunUpdateCheck(const base::Context& ctx);
  void RunUpgradeNotices(const base::Context& ctx);
  // One tick of each loop.
  void updateTick(const base::Context& ctx, bool first, absl::Time now);
  base::Status noticeTick(const base::Context& ctx, absl::Time now);

  absl::Time now() const;
  const logx::Logger& log() const;
  void dropNotices();
  // "" when the binary's stat fails; else what it says of its version,
  // run once per path, size and time.
  std::string binaryVersionMemo(const base::Context& ctx, const std::string& path);

 private:
  void startNotice(upgradeNotice n);
  base::Status updateNotice(const std::string& id, const std::function<void(upgradeNotice&)>& change);
  base::Status endNotice(const std::string& id, std::string state, std::string error, absl::Time now);
  std::shared_ptr<egress::HttpClient> http() const;

  const Deps d_;
  std::shared_ptr<logx::Logger> log_;

  std::mutex latestMu;
  std::optional<release::Manifest> latest;  // guarded by latestMu
  std::string latestErr;                     // guarded by latestMu
  absl::Time latestAt = base::kZeroTime;     // guarded by latestMu

  std::mutex noticeMu;
  absl::Time noticeRead = base::kZeroTime;  // guarded by noticeMu
  noticeSnapshot notices;                   // guarded by noticeMu
  std::string followedJob;                  // guarded by noticeMu
  int64_t followedOffset = 0;               // guarded by noticeMu
};

std::shared_ptr<Area> New(Deps d);
void Register(server::Router& router, std::shared_ptr<Area> area);

// "witness", "data", "ingest" or "".
std::string nodeRole(const std::vector<std::string>& roles);
// The notice as a reader sees it now; none when it is not shown.
std::optional<upgradeNotice> noticeView(const upgradeNotice& n, absl::Time now, bool can_upgrade);
// The stored manifest when it verifies now.
std::optional<release::Manifest> verified(const std::optional<updateCheck>& c);
// The pause after failures in a row: 12 h, else 1, 2, 4, 8 h, then 12 h.
absl::Duration checkInterval(int64_t failures);

}  // namespace orvanel::release::api
