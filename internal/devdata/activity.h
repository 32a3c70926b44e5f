// The activity dataset for the unusual-activity baselines: weeks of VPN
// sign-ins per user and process starts per host, hour by hour, with a daily
// and weekly rhythm and some noise, and six storylines, most on the last day,
// that a baseline rule should flag (an intruder's failure burst, impossible
// travel, a new account, a silent host, a miner, netcat).
//
//   devdata::ActivityOptions o;
//   o.End = absl::Now();                    // truncated to the hour
//   auto events = devdata::Activity(o);     // sorted by time, stably
//   auto loaded = devdata::LoadActivity(ctx, client, "orvanel", o);
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/ch/client.h"
#include "internal/devdata/events.h"

namespace orvanel::devdata {

struct ActivityOptions {
  absl::Time End;      // taken in UTC, truncated down to the whole hour
  int64_t Weeks = 0;   // 0 or less: 5
  double Noise = 0.25; // how much hourly counts vary, 0 to 1
  int64_t Users = 0;   // names of kActivityUsers taking part; outside 1..24: 24
  int64_t Hosts = 0;   // names of kActivityHosts taking part; outside 1..13: 13
  uint64_t Seed = 0;   // the generator starts from Seed + 7
};

inline constexpr int64_t kDefaultWeeks = 5;
inline constexpr size_t kActivityBatch = 50000;

inline constexpr std::array<std::string_view, 13> kActivityHosts = {
    "web-01", "web-02", "web-03", "web-04", "db-01", "db-02", "db-03",
    "build-01", "build-02", "build-03", "infra-01", "infra-02", "infra-03"};
inline constexpr std::array<std::string_view, 6> kCountries = {"United States", "Canada", "Germany",
                                                               "United Kingdom", "Japan", "Australia"};
// The services of a host by its role, the host name up to its first "-".
std::span<const std::string_view> roleServices(std::string_view role);

// The dataset, sorted by time; events of one instant keep the order they were
// made in.
std::vector<Event> Activity(ActivityOptions o);
// The same events, one hour at a time in order, each hour's events sorted as
// in Activity (every event of an hour lies inside it). hour gives false to
// stop early.
void ActivityHours(ActivityOptions o, const std::function<bool(std::vector<Event>&)>& hour);

// Creates the schema and inserts the dataset in batches of 50,000 rows, made
// hour by hour so that memory stays bounded whatever the week count. A failed
// insert reports the events of the batches inserted before it.
Loaded LoadActivity(const base::Context& ctx, const ch::Client& client, std::string_view database,
                    ActivityOptions o);

}  // namespace orvanel::devdata
