// The GeoIP manager: the one city database iplocation reads. It stages
// uploads (folder "geoip-uploads" of the data directory, a day at most),
// loads a file as a new numbered version in ClickHouse (in the background
// with progress, or in the caller's task), switches searches to it with one
// write of "geoip.json", removes it, and readies the active version's
// dictionaries on each node a search reads (remembered for a minute).
//
//   geoip::Manager m;
//   m.State = &store; m.DB = "orvanel"; m.Dir = data_dir;
//   m.Nodes = [&] { return std::vector<geoip::Node>{{"local", client, std::nullopt}}; };
//   auto review = m.Stage(reader, "GeoLite2-City-CSV_20240507.zip");
//   auto status = m.Start(review->ID, "admin");
//   auto def = m.Resolve(ctx, nodes);   // {"geoip_v3_net", "geoip_v3_loc"}
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/chsql/builder.h"
#include "internal/geoip/clickhouse.h"
#include "internal/geoip/geoip.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/state/store.h"

namespace orvanel::geoip {

inline constexpr base::Kind kErrNoUpload{
    "geoip_no_upload", "no such upload; it was loaded, discarded or is more than a day old: upload the file again",
    base::Category::kNotFound};
// An account's staged uploads at their bound (count or bytes).
inline constexpr base::Kind kErrStagedFull{"geoip_staged_full", "too many GeoIP uploads are waiting",
                                           base::Category::kConflict};
inline constexpr base::Kind kErrNotLoaded{"geoip_not_loaded", "no GeoIP database is loaded",
                                          base::Category::kNotFound};
inline constexpr base::Kind kErrBusy{"geoip_busy", "a GeoIP database is being loaded; wait for it to finish",
                                     base::Category::kConflict};
inline constexpr base::Kind kErrNoneLoaded{
    "geoip_none_loaded",
    "iplocation needs a GeoIP database, and none is loaded; an administrator loads one under Settings, Lookups, "
    "GeoIP (docs/LOOKUPS.md, GeoIP)",
    base::Category::kValidation};

inline constexpr std::string_view kDocName = "geoip.json";
inline constexpr std::string_view kUploads = "geoip-uploads";

// One loaded database.
struct Meta {
  int64_t Version = 0;
  std::string Format;
  geoip::License License;
  std::string File, Date;
  int64_t Bytes = 0;
  Counts counts;
  base::Time LoadedAt = base::kZeroTime;
  std::string LoadedBy;
};
json::Value ToJSON(const Meta& m);
base::Status FromJSON(const json::Value& v, Meta* m);
json::Value ToJSON(const Review& r);
base::Status FromJSON(const json::Value& v, Review* r);

// "geoip.json".
struct Doc {
  int64_t Next = 0;
  std::optional<Meta> Active;
};
ORV_JSON(Doc, F("next", &Doc::Next), F("active", &Doc::Active, kOmitEmpty))

// The running or last load of this process.
struct LoadStatus {
  std::string State, Phase, File, Title;
  int64_t Rows = 0, Total = 0;
  int Nodes = 0, NodeDone = 0;
  // Nodes the load could not reach, each "name: why": a load that is done
  // without them says so.
  std::vector<std::string> Left;
  std::string Error, By;
  base::Time Started = base::kZeroTime, Finished = base::kZeroTime;
  int64_t Version = 0;
};
json::Value ToJSON(const LoadStatus& s);

// Fills buf, gives the bytes written, 0 at the end.
using BodyReader = std::function<base::Result<size_t>(std::span<char> buf)>;

class Manager {
 public:
  state::Store* State = nullptr;
  std::string DB;
  std::string Dir;
  std::function<std::vector<Node>()> Nodes;
  std::shared_ptr<logx::Logger> Logger;
  // What one account keeps staged at once, and what a staged file may
  // decompress to at its review: InflateRatio times its own size, or
  // InflateFloor when that is more (and never past the 4 GiB cap).
  int MaxStaged = 3;
  int64_t MaxStagedBytes = int64_t{8} << 30;
  uint64_t InflateRatio = 100;
  uint64_t InflateFloor = uint64_t{256} << 20;

  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // "geoip.json" and its version text; empty without a store.
  base::Result<std::pair<geoip::Doc, std::string>> Doc();
  std::optional<LoadStatus> Status();
  // The upload of the account by, reviewed and kept for a day.
  base::Result<geoip::Review> Stage(const BodyReader& body, std::string_view name, std::string_view by);
  base::Result<std::pair<geoip::Review, std::string>> Staged(std::string_view id);
  base::Status Discard(std::string_view id);
  base::Result<LoadStatus> Start(std::string_view id, std::string_view who);
  base::Result<Meta> LoadFile(const base::Context& ctx, const std::string& path, std::string_view name,
                              std::string_view who);
  base::Result<Meta> Remove(const base::Context& ctx);
  base::Result<chsql::GeoIPDef> Resolve(const base::Context& ctx, const std::vector<Node>& nodes);
  base::Status Tidy(const base::Context& ctx, const Node& node);

  // Waits for a background load to end (tests, shutdown).
  void Wait();

 private:
  struct OkAt {
    int64_t version = 0;
    std::chrono::steady_clock::time_point at;
  };
  std::shared_ptr<logx::Logger> logger() const;
  void setStatus(const std::function<void(LoadStatus&)>& change);
  // The nodes with a write client; left, when given, gets the others.
  std::vector<Node> nodes(std::vector<std::string>* left = nullptr);
  base::Result<bool> replicated(const Node& node);
  void expire();
  // The uploads by keeps staged now (also those still arriving): how many,
  // and their bytes on disk.
  std::pair<int, int64_t> stagedBy(std::string_view by);
  base::Result<LoadStatus> begin(const geoip::Review& review, std::string_view who);
  base::Result<Meta> run(const base::Context& ctx, const std::string& path, const geoip::Review& review,
                         std::string_view who);
  base::Result<int64_t> claim();
  void forget();
  bool fresh(const std::string& node, int64_t version);
  std::shared_ptr<std::mutex> nodeLock(const std::string& node);

  std::mutex mu_;
  std::mutex stage_mu_;  // over an account's count and the making of its upload
  std::optional<LoadStatus> load_;
  std::map<std::string, OkAt> ok_;
  std::mutex reply_;
  std::optional<bool> repl_;
  std::mutex nodes_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> node_locks_;
  std::mutex task_mu_;
  std::thread task_;
};

// An upload id: 16 lower-case hex digits.
bool ValidUploadID(std::string_view id);

}  // namespace orvanel::geoip
