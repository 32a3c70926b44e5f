// Synthetic events that look like what the system ingests: nginx access
// lines, sshd lines of an auth log, an application's JSON lines, a Cisco
// ASA's connections and a firewall's RFC 5424 syslog. Everything is deterministic: each generator
// draws from a Rand in a fixed order, so a seed gives the same events on every
// run of one build.
//
//   auto sample = devdata::Events();                  // the 1,542 of the sample
//   std::string row = devdata::eventRow(sample[0]);   // one JSONEachRow line
//   auto n = devdata::Load(ctx, client, "orvanel", /*drop=*/true);
//
// The load generator calls Web, Auth and App at its own pace, with generators
// of its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/time.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/devdata/rand.h"
#include "internal/json/json.h"

namespace orvanel::devdata {

// One synthetic event: the events table's columns, the text a sender would
// have written and the extracted fields.
struct Event {
  absl::Time time;
  std::string index;
  std::string host;
  std::string source;
  std::string sourcetype;
  std::string raw;
  // An object: field name to text, integer or nested object.
  json::Value fields;
};

// The sample covers the 72 hours from 2026-11-01 00:00:00 UTC.
inline constexpr absl::Time kDatasetStart = absl::FromUnixSeconds(1793491200);
inline constexpr int kSampleEvents = 1542;

// The tables the generators pick from; draws pick by position, so the order
// matters.
inline constexpr std::array<std::string_view, 3> kWebHosts = {"web-01", "web-02", "web-03"};
inline constexpr std::array<std::string_view, 4> kSSHHosts = {"web-01", "web-02", "web-03", "db-01"};
inline constexpr std::array<std::string_view, 10> kClientAddresses = {
    "10.0.0.5",     "10.0.0.12",    "10.0.1.7",     "192.168.4.20",  "192.168.4.21",
    "203.0.113.9",  "203.0.113.44", "198.51.100.3", "198.51.100.77", "172.16.8.9"};
inline constexpr std::array<std::string_view, 10> kWebPaths = {
    "/",      "/index.html",    "/api/v1/users",  "/api/v1/orders", "/api/v1/orders/42",
    "/api/v1/health", "/static/app.js", "/static/style.css", "/login", "/admin"};
inline constexpr std::array<std::string_view, 4> kUserAgents = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/131.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_6) Safari/605.1.15", "curl/8.9.1", "Go-http-client/2.0"};
// The people of the synthetic data. The first is the regular user; the first
// three sign in over ssh in the sample; the eleventh is the intruder of the
// activity dataset.
inline constexpr std::array<std::string_view, 24> kActivityUsers = {
    "alice", "bob",     "carol", "dave",  "erin",   "frank",  "grace",  "heidi",
    "ivan",  "judy",    "mallory", "niaj", "olivia", "peggy", "rupert", "sybil",
    "trent", "victor",  "walter", "wendy", "xavier", "yvonne", "zoe",   "quentin"};
inline constexpr std::array<std::string_view, 3> kAccountNames = {kActivityUsers[0], kActivityUsers[1],
                                                                  kActivityUsers[2]};
inline constexpr std::array<std::string_view, 5> kInvalidUsers = {"root", "admin", "test", "ubuntu", "oracle"};
inline constexpr std::array<std::string_view, 4> kAttackerAddresses = {"203.0.113.9", "203.0.113.44",
                                                                       "198.51.100.77", "45.33.32.156"};
inline constexpr std::array<std::string_view, 3> kInternalAddresses = {"10.0.0.5", "10.0.0.12", "10.0.1.7"};
inline constexpr std::array<std::string_view, 3> kAppServices = {"checkout", "catalog", "auth-svc"};

// One event of each kind at the instant t, written in the zone tz (the sample
// passes UTC).
Event Web(Rand& r, absl::Time t, absl::TimeZone tz);
Event Auth(Rand& r, absl::Time t, absl::TimeZone tz);
Event App(Rand& r, absl::Time t, absl::TimeZone tz);

// An HTTP status: 75 % 200, 7 % 301, 10 % 404, 4 % 500, 2 % each 502 and 503.
int weightedStatus(Rand& r);
// The six firewall events just after the sample's random ones.
std::vector<Event> netEvents();
// The three-day sample, in strictly increasing time.
std::vector<Event> Events();

// The events row of an insert as one JSON object text: _time, _indextime (two
// seconds later), the columns and fields, keys sorted, "<", ">" and "&"
// escaped.
std::string eventRow(const Event& e);
void appendEventRow(std::string* out, const Event& e);

// What a load inserted before it ended, and how it ended.
struct Loaded {
  int64_t events = 0;
  base::Status status;
};

// Creates the schema of database, dropping its events table first with drop;
// what exists already is kept.
base::Status CreateSchema(const base::Context& ctx, const ch::Client& client, std::string_view database, bool drop);

// Creates the schema of database (dropping its events table first with drop)
// and inserts the sample in one insert.
Loaded Load(const base::Context& ctx, const ch::Client& client, std::string_view database, bool drop);

// "`db`.`events`": the database must be a plain identifier.
std::string eventsTable(std::string_view database);

}  // namespace orvanel::devdata
