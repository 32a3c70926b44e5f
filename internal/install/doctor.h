// The doctor: one checker walks the health areas of an install in a fixed
// order and gives back one Report. Doctor examines a host from the outside
// with the operator's rights (the doctor command, the installer's last
// phase, a restore); Checks runs inside the engine for the health page.
//
//   Log log;
//   Sys sys{&log, root != "/"};
//   health::Report r = Doctor(ctx, root, sys);
//   if (r.Failed()) ...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/health/report.h"
#include "internal/install/envfile.h"
#include "internal/install/paths.h"
#include "internal/install/sys.h"

namespace orvanel::install {

struct Storage;
struct StorageDisk;
struct StorageTier;
struct StorageStatus;

// Which entry point runs the areas.
enum class DoctorMode { kDoctor, kInstalled, kNotInstalled };

struct checker {
  Paths paths;
  Sys* sys = nullptr;
  const ch::Client* client = nullptr;  // none: the ClickHouse-side areas add no row
  std::string db;
  health::Report report;
  std::string acmeDir;
  std::string node;
  std::string backupNode;
  int backupShard = 0;

  // The run's own inputs.
  DoctorMode mode = DoctorMode::kDoctor;
  Env env;                          // Doctor: engine.env
  std::string engineData;           // Checks: the engine's data directory
  std::vector<std::string>* trace = nullptr;  // the areas run, in order (tests)

  bool rehearsal() const { return sys && sys->Rehearsal; }

  // Areas of this file's checks.
  bool install();
  void units(const base::Context& ctx);
  void helper(const base::Context& ctx, const std::string& root);
  void vector(const base::Context& ctx, const std::string& address);
  void engine(const base::Context& ctx, const std::string& address);

  // Storage rows (storage_doctor.cpp): the added disks, the policy and use,
  // the cold tiers and the forecast.
  void storage(const base::Context& ctx);
  void storageDisks();
  void tier(const base::Context& ctx, const std::vector<StorageDisk>& disks, const std::vector<StorageTier>& tiers,
            const StorageStatus* status);
  void storageRows(const StorageStatus& s, const Storage* rec);
  void forecastRows(const StorageStatus& s, const Storage* rec, int64_t hot);
};

health::Report Doctor(const base::Context& ctx, const std::string& root, Sys& sys);

struct ChecksInput {
  const ch::Client* client = nullptr;
  std::string db;
  std::string engineData;
};
health::Report Checks(const base::Context& ctx, const std::string& root, Sys& sys, const ChecksInput& in);

// The same runs with the areas recorded in *trace, for tests of the order.
health::Report doctorTraced(const base::Context& ctx, const std::string& root, Sys& sys,
                            std::vector<std::string>* trace);
health::Report checksTraced(const base::Context& ctx, const std::string& root, Sys& sys, const ChecksInput& in,
                            std::vector<std::string>* trace);

}  // namespace orvanel::install
