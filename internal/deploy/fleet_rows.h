// The fleet view's records: the digest of an agent's latest status report,
// one flat row per agent, and the health class with the sentence that says
// what is wrong. Building the rows needs the check-in samples; the records
// and the rules here need nothing but their inputs, so the query language
// and its fuzz target use them alone.
//
//   auto [status, text] = deploy::fleetHealth(agent, seen, 30, now, sum);   // "silent", "silent"
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/time/time.h>

#include "internal/deploy/records.h"
#include "internal/json/json.h"
#include "internal/json/stamp.h"

namespace orvanel::deploy {

// The digest of one status report, with rates from two successive ones.
struct fleetStatus {
  int64_t EventsSent = 0;
  int64_t BytesSent = 0;
  double EPS = -1;
  double BPS = -1;
  double CPU = 0;
  double MemoryMB = 0;
  int64_t Inputs = 0;
  int64_t InputsFailed = 0;
  bool Throttled = false;
  std::string Paused;
  std::string ConfigError;
  std::string RolledBack;
  std::string Collection;
  std::string UpgradeState;
  std::string Reported;
  std::string Version;
  std::map<std::string, std::vector<double>> Rates;  // input id -> [events/s, bytes/s]
  // The per-input counters of a check-in's report; absent when rebuilt
  // from a stored event.
  std::optional<std::map<std::string, std::array<int64_t, 2>>> inputBytes;
};
ORV_JSON_NAMED(fleetStatus, "deploy.fleetStatus", F("events_sent", &fleetStatus::EventsSent),
               F("bytes_sent", &fleetStatus::BytesSent), F("events_per_s", &fleetStatus::EPS),
               F("bytes_per_s", &fleetStatus::BPS), F("cpu_percent", &fleetStatus::CPU),
               F("memory_mb", &fleetStatus::MemoryMB), F("inputs", &fleetStatus::Inputs),
               F("inputs_failed", &fleetStatus::InputsFailed), F("throttled", &fleetStatus::Throttled, kOmitEmpty),
               F("paused", &fleetStatus::Paused, kOmitEmpty), F("config_error", &fleetStatus::ConfigError, kOmitEmpty),
               F("config_rolled_back", &fleetStatus::RolledBack, kOmitEmpty),
               F("collection", &fleetStatus::Collection, kOmitEmpty),
               F("upgrade_state", &fleetStatus::UpgradeState, kOmitEmpty),
               F("config_reported", &fleetStatus::Reported, kOmitEmpty),
               F("version", &fleetStatus::Version, kOmitEmpty), F("rates", &fleetStatus::Rates, kOmitEmpty))

// The digest of a check-in's report. prev is the agent's previous
// summary (null when none) taken at prev_at; rates need both, taken by
// this function at least a second apart with no counter gone down.
fleetStatus summarize(const fleetStatus* prev, absl::Time prev_at, absl::Time now, const agent::CheckinRequest& req);
// The digest rebuilt from a stored status event: no rates, no per-input
// counters; what does not decode stays zero.
fleetStatus summarizeEvent(std::string_view raw);
// The integer part of x × 10 + 0.5, over 10.
double round1(double x);

// The health classes in their sort order.
inline const std::vector<std::string>& fleetStatuses() {
  static const std::vector<std::string> list{"error", "silent", "degraded", "stopped",
                                             "new",   "ok",     "revoked",  "decommissioned"};
  return list;
}
// The place of a status in fleetStatuses, -1 for none.
int statusRank(std::string_view status);

// One agent as the fleet view shows it.
struct fleetRow {
  std::string ID;
  std::string Name;
  std::string Host;
  std::string OS;
  std::string Arch;
  std::string OSVersion;
  std::string Version;
  std::vector<std::string> Addresses;
  std::vector<std::string> Groups;
  std::vector<std::string> Tags;
  std::string Moved;
  std::string Pin;
  std::string Upgrade;
  std::string Status;
  std::string StatusText;
  json::Stamp LastSeen;
  absl::Time Enrolled = base::kZeroTime;
  int64_t CheckinS = 60;
  int64_t EventsSent = 0;
  double EPS = -1;
  double CPU = 0;
  double MemoryMB = 0;
  int64_t Inputs = 0;
  int64_t InputsFailed = 0;
  std::string Cert;
  json::Stamp CertExpires;
  bool Actions = false;
  int64_t Pending = 0;
  std::string LastAction;
  std::string Proxy;
  bool ProxyFallback = false;
  std::string ProxyError;

  // Not shown.
  std::string proxyVia;
  std::vector<std::string> caps;
  fleetStatus sum;
  int statusRank = -1;
};
ORV_JSON_NAMED(fleetRow, "deploy.fleetRow", F("id", &fleetRow::ID), F("name", &fleetRow::Name),
               F("host", &fleetRow::Host), F("os", &fleetRow::OS), F("arch", &fleetRow::Arch),
               F("os_version", &fleetRow::OSVersion, kOmitEmpty), F("version", &fleetRow::Version),
               F("addresses", &fleetRow::Addresses), F("groups", &fleetRow::Groups), F("tags", &fleetRow::Tags),
               F("moved", &fleetRow::Moved, kOmitEmpty), F("pin", &fleetRow::Pin, kOmitEmpty),
               F("upgrade", &fleetRow::Upgrade, kOmitEmpty), F("status", &fleetRow::Status),
               F("status_text", &fleetRow::StatusText), F("last_seen", &fleetRow::LastSeen, kOmitEmpty),
               F("enrolled", &fleetRow::Enrolled), F("checkin_s", &fleetRow::CheckinS),
               F("events_sent", &fleetRow::EventsSent), F("events_per_s", &fleetRow::EPS),
               F("cpu_percent", &fleetRow::CPU), F("memory_mb", &fleetRow::MemoryMB), F("inputs", &fleetRow::Inputs),
               F("inputs_failed", &fleetRow::InputsFailed), F("cert", &fleetRow::Cert),
               F("cert_expires", &fleetRow::CertExpires, kOmitEmpty), F("actions", &fleetRow::Actions),
               F("pending", &fleetRow::Pending, kOmitEmpty), F("last_action", &fleetRow::LastAction, kOmitEmpty),
               F("proxy", &fleetRow::Proxy, kOmitEmpty), F("proxy_fallback", &fleetRow::ProxyFallback, kOmitEmpty),
               F("proxy_error", &fleetRow::ProxyError, kOmitEmpty))

// The time without a check-in after which an agent is silent: three
// intervals (of 60 s when it is 0 or below), never under 5 minutes.
absl::Duration silentAfter(int64_t checkin_s);

// The health class and its sentence; seen is the latest sample's time.
std::pair<std::string, std::string> fleetHealth(const Agent& a, std::optional<absl::Time> seen, int64_t checkin_s,
                                                absl::Time now, const fleetStatus& sum);

// "off", "revoked", "expired", "ok", "expiring" or "none".
std::string certClass(const Agent& a, bool certs_off, absl::Time now);

}  // namespace orvanel::deploy
