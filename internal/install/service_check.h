// The doctor's probes of the installed services: what systemd says of a unit
// (UnitStatus), whether Vector's API is healthy (vectorHealth), and what the
// engine's liveness endpoint answers over its own TLS (engineHealth). The
// installer's wait for its services and the status report use them too.
//
//   auto u = UnitStatus(ctx, sys, "orvanel.service");   // never fails
//   if (auto st = vectorHealth(ctx, "127.0.0.1:8686"); !st) ...
//   auto answer = engineHealth(ctx, "/", "0.0.0.0:443");  // "ok" when healthy
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/json/json.h"
#include "internal/install/sys.h"

namespace orvanel::install {

struct UnitInfo {
  std::string Unit;
  std::string Load;
  std::string State;
  std::string Sub;
  base::Time Since = base::kZeroTime;
  int PID = 0;
  int Restarts = 0;
  int64_t Memory = 0;
  // The zone abbreviation ActiveEnterTimestamp named, for printing Since as
  // systemd wrote it.
  std::string sinceZone;
};
ORV_JSON(UnitInfo, F("unit", &UnitInfo::Unit), F("load", &UnitInfo::Load), F("state", &UnitInfo::State),
         F("sub", &UnitInfo::Sub), F("since", &UnitInfo::Since), F("pid", &UnitInfo::PID),
         F("restarts", &UnitInfo::Restarts), F("memory", &UnitInfo::Memory))

// The product's units, in the order the doctor checks them.
const std::vector<std::string>& productUnits();
// The service name of a unit ("vector" for "orvanel-vector.service"), or the
// unit itself.
std::string shortUnit(std::string_view unit);

UnitInfo UnitStatus(const base::Context& ctx, Sys& sys, const std::string& unit);
// The fields of a `systemctl show` answer; values that do not read are left
// as they were.
void parseUnitShow(std::string_view text, UnitInfo* info);
// systemd's "Tue 2026-12-15 00:10:21 UTC"; false when it does not read.
bool parseSystemdTime(std::string_view text, base::Time* t, std::string* zone);
// Since as "2026-12-15 00:10 UTC".
std::string sinceText(const UnitInfo& info);

base::Status vectorHealth(const base::Context& ctx, std::string_view address);
base::Result<std::string> engineHealth(const base::Context& ctx, std::string_view root, std::string_view address);

// "host:port" split as an address is dialled, with the error texts of the
// platform's own split ("address 443: missing port in address").
base::Status splitAddress(std::string_view address, std::string* host, std::string* port);
// A loopback or unspecified host (empty, "localhost", 127/8, ::1, 0.0.0.0,
// "::"): probes there never go through a proxy.
bool localHost(std::string_view host);

}  // namespace orvanel::install
