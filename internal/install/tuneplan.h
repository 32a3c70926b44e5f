// What a tune would change, written nowhere: the sizing profile, the seven
// ClickHouse and Vector values and the sixteen search limits, each as the host
// runs it now and as the tune would write it.
//
//   auto plan = PlanTune("/", facts.RAM, facts.CPUs, "auto");
//   plan->Print(std::cout);
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace orvanel::install {

struct TuneChange {
  std::string Name;
  std::string What;
  std::string Now;
  std::string Next;
  bool Changed = false;
};
ORV_JSON(TuneChange, F("name", &TuneChange::Name), F("what", &TuneChange::What), F("now", &TuneChange::Now),
         F("next", &TuneChange::Next), F("changed", &TuneChange::Changed))

struct TunePlan {
  int64_t RAM = 0;
  int CPUs = 0;
  std::string Profile;
  std::string NowProfile;
  bool Forced = false;
  std::vector<std::string> Overrides;
  std::vector<TuneChange> Changes;
  int Changed = 0;

  void Print(std::ostream& out) const;
};
ORV_JSON(TunePlan, F("ram", &TunePlan::RAM), F("cpus", &TunePlan::CPUs), F("profile", &TunePlan::Profile),
         F("now_profile", &TunePlan::NowProfile), F("forced", &TunePlan::Forced),
         F("overrides", &TunePlan::Overrides, json::kNullIfEmpty), F("changes", &TunePlan::Changes),
         F("changed", &TunePlan::Changed))

// Reads install.json, engine.local.env and engine.env under root. The choice
// is "small", "medium", "large", "auto" or empty (the recorded one).
base::Result<TunePlan> PlanTune(std::string_view root, int64_t ram, int cpus, std::string_view choice);

}  // namespace orvanel::install
