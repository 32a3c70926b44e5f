// Measuring what the resource guard judges: the filesystems that hold what a
// node writes (ClickHouse's disks and the watched paths, each filesystem
// once) and the node's memory (host, control group, ClickHouse, the engine).
//
//   guard::HostProber p({{"/var/lib/orvanel", "the engine's data"}}, client, "orvanel");
//   guard::Sample s = p.Sample(ctx, absl::Now());
//   for (const guard::FS& fs : s.FS) if (!fs.Error.empty()) ...  // unmeasured, not a failure
//
// A probe never fails as a whole: what it cannot measure is reported inside
// the sample. Nothing is cached between samples.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"

namespace orvanel::guard {

// One path a node writes to and what it holds.
struct Use {
  std::string Path;
  std::string What;  // a label for people, such as "ClickHouse's data"
  bool operator==(const Use&) const = default;
};
ORV_JSON_NAMED(Use, "guard.Use", F("path", &Use::Path), F("what", &Use::What))

// One measured filesystem.
struct FS {
  std::string Key;    // "dev:MAJOR:MINOR", or "path:" and a path
  std::string Mount;  // the mount point, else the shortest path of its uses
  std::vector<Use> Uses;
  int64_t Total = 0;
  int64_t Used = 0;
  int64_t Avail = 0;  // what an ordinary process may still write
  std::vector<std::string> Disks;
  int64_t EventsBytes = 0;
  int64_t LargestDay = 0;
  int64_t Pending = 0;
  std::string Error;

  // 100 × Used / (Used + Avail): space reserved for the superuser counts as neither.
  double Pct() const;
  bool operator==(const FS&) const = default;
};
ORV_JSON_NAMED(FS, "guard.FS", F("key", &FS::Key), F("mount", &FS::Mount), F("uses", &FS::Uses),
               F("total", &FS::Total), F("used", &FS::Used), F("avail", &FS::Avail),
               F("disks", &FS::Disks, kOmitEmpty), F("events_bytes", &FS::EventsBytes, kOmitEmpty),
               F("largest_day", &FS::LargestDay, kOmitEmpty), F("pending", &FS::Pending, kOmitEmpty),
               F("error", &FS::Error, kOmitEmpty))

// The node's memory.
struct Memory {
  int64_t Total = 0;
  int64_t Available = 0;
  std::string Source;  // "host", or "cgroup " and the group's path
  int64_t ClickHouseUsed = 0;
  int64_t ClickHouseLimit = 0;
  int64_t Engine = 0;
  std::string Error;

  double HostPct() const;
  double ClickHousePct() const;
  double Pct() const;  // the larger of the two
  bool operator==(const Memory&) const = default;
};
ORV_JSON_NAMED(Memory, "guard.Memory", F("total", &Memory::Total), F("available", &Memory::Available),
               F("source", &Memory::Source), F("clickhouse_used", &Memory::ClickHouseUsed, kOmitEmpty),
               F("clickhouse_limit", &Memory::ClickHouseLimit, kOmitEmpty),
               F("engine", &Memory::Engine, kOmitEmpty), F("error", &Memory::Error, kOmitEmpty))

// One measurement of a node.
struct Sample {
  base::Time At = base::kZeroTime;
  std::vector<guard::FS> FS;  // in the order their keys were first met
  guard::Memory Memory;
};
ORV_JSON_NAMED(Sample, "guard.Sample", F("at", &Sample::At), F("filesystems", &Sample::FS),
               F("memory", &Sample::Memory))

// Every source of samples. The caller gives the time of the sample.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual guard::Sample Sample(const base::Context& ctx, base::Time now) const = 0;
};

// The probe of the local host.
struct HostProber : Prober {
  std::vector<Use> Uses;              // watched beside ClickHouse's own disks
  std::optional<ch::Client> Client;   // without one nothing is asked of ClickHouse
  std::string DB;                     // the database of the events table
  std::string Root;                   // put before every /proc and /sys path; "" on a live host

  HostProber() = default;
  HostProber(std::vector<Use> uses, std::optional<ch::Client> client, std::string db, std::string root = "")
      : Uses(std::move(uses)), Client(std::move(client)), DB(std::move(db)), Root(std::move(root)) {}
  guard::Sample Sample(const base::Context& ctx, base::Time now) const override;
};

// ---- the steps of a sample, for tests and the roll-off planner ----

struct FSStat {
  std::string key;
  int64_t total = 0;
  int64_t used = 0;
  int64_t avail = 0;
};
// statvfs of path, keyed by the device of a stat that follows links.
base::Result<FSStat> statFS(const std::string& path);
// The path, cleaned, or its nearest ancestor that exists.
std::string nearestExisting(std::string_view path);
// The shortest path of the uses, ties by byte order; "" for none.
std::string shortestPath(const std::vector<Use>& uses);
// "MAJOR:MINOR" to mount point from a mountinfo file; the first line of a device wins.
std::map<std::string, std::string> readMounts(const std::string& path);

// Memory of the host and the enclosing control groups under root, without
// ClickHouse's figures.
Memory readMemory(std::string_view root);
// Field name to bytes of a meminfo file; {} when unreadable.
std::map<std::string, int64_t> meminfo(const std::string& path);
// The control-group path of the "0::" line, or "".
std::string ownCgroup(const std::string& path);
// One-number files: "max" and any failure read as 0 (readLimit), failures as 0 (readInt).
int64_t readLimit(const std::string& path);
int64_t readInt(const std::string& path);
// The value of the first "name value" line of the file with that name, else 0.
int64_t statField(const std::string& path, std::string_view name);
// What the engine's allocator holds of the operating system.
int64_t engineRSS();

// Cells of ClickHouse answers: text (null or missing: ""), a 64-bit integer
// (never throws; out-of-range text gives the nearest limit), and a string literal.
std::string str(const ch::Row& row, size_t i);
int64_t num(const ch::Row& row, size_t i);
std::string quote(std::string_view text);

}  // namespace orvanel::guard
