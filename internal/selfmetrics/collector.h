// The engine's measurements of its own host and parts, written every cycle
// as ordinary events of index _metrics (sourcetype "orvanel:metrics"), one
// row per measured thing with its kind in the source column.
//
//   selfmetrics::Collector c(selfmetrics::New({.Client = client, .DB = "orvanel",
//                                              .Interval = std::chrono::seconds(10)}));
//   c.Run(ctx);  // until ctx ends
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/logx/logx.h"
#include "internal/selfmetrics/proc.h"

namespace orvanel::selfmetrics {

struct Service {
  std::string Name;     // the row's service field
  std::string Unit;     // systemd unit whose control group is read when set
  std::string Command;  // prefix of the command name of its processes
  bool Self = false;    // the service is this process
};

// Signed counts since the engine started.
struct FirewallCount {
  int64_t Allowed = 0;
  int64_t Refused = 0;
  int64_t WouldRefuse = 0;
};

// What the engine reports each cycle; Firewall must be a fresh copy.
struct EngineStats {
  int64_t SearchesRunning = 0;
  int64_t JobsQueued = 0;
  int64_t JobsRunning = 0;
  std::map<std::string, FirewallCount> Firewall;
};

struct Options {
  std::optional<ch::Client> Client;  // none: nothing is written
  std::string DB;
  std::string Table;                           // "events" when empty
  std::chrono::nanoseconds Interval{0};        // 10 s when zero or negative
  std::string Hostname;                        // the machine's when empty
  std::map<std::string, std::string> Disks;    // name to path
  std::vector<Service> Services;
  std::function<EngineStats()> Engine;
  std::string VectorMetrics;                   // host:port of Vector's exporter
  std::string SearchUser;                      // "orvanel_search" when empty
  std::shared_ptr<logx::Logger> Logger;        // logx::Default() when unset
  std::string Proc;                            // "/proc" when empty
  std::string Cgroup;                          // "/sys/fs/cgroup" when empty
  std::function<base::Time()> Now;             // the wall clock when unset
};

// A field's value: a whole number, a decimal number or a text.
using Value = std::variant<int64_t, double, std::string>;
using FieldMap = std::map<std::string, Value>;

struct Event {
  base::Time Time;
  std::string Source;
  FieldMap Fields;

  // The events-table row: column name to value. A decimal that is not
  // finite is left out of fields and _raw, as an unreadable figure is.
  std::map<std::string, json::Value> Row(const std::string& hostname) const;
};

// The raw text of a field map: name=value in byte order of the names.
std::string rawText(const FieldMap& fields);
// One value as the raw text writes it.
std::string rawValue(const Value& v);
// Two decimals, halves away from zero.
double round(double v);

class Collector {
 public:
  explicit Collector(Options o);

  // Cycles at once and then at every tick of Interval until ctx ends;
  // missed ticks are not made up.
  void Run(const base::Context& ctx);
  // One cycle's events, without the insert; updates the rates' state.
  std::vector<Event> Sample(const base::Context& ctx);

  const Options& options() const { return o_; }

 private:
  friend class CollectorPeer;

  // One cycle: sample, then insert under a limit of its own.
  void collect(const base::Context& ctx);
  base::Status insert(const std::vector<Event>& events) const;
  // Makes the typed samples table and its view (ingestrates.h).
  void ensureSamples();

  // The per-second rate of a counter since the last cycle, if any; records
  // the value for the next cycle either way.
  std::optional<double> rate(std::string key, double value);

  // The samplers, over the cycle's interval dt_.
  FieldMap host();
  std::optional<FieldMap> service(const Service& s);
  std::optional<FieldMap> disk(const std::string& name, const std::string& path,
                               const std::map<std::string, diskCounters>& stats);
  std::optional<FieldMap> net(const std::string& iface, const netCounters& c);

  // ClickHouse's row and its changed error counters; may add ClickHouse's
  // own local disks to disks.
  struct chSample {
    FieldMap fields;
    std::vector<FieldMap> errors;
  };
  // One plain SELECT under 5 s inside the cycle's context; none when it
  // failed (the cycle's ClickHouse sampling then counts as failed).
  using queryStep = std::function<std::optional<std::vector<ch::Row>>(const std::string& sql)>;
  chSample clickhouse(const base::Context& ctx, std::map<std::string, std::string>& disks);
  void searchLatency(FieldMap& f, const queryStep& query);
  std::vector<FieldMap> clickhouseErrors(const std::vector<ch::Row>& rows);

  // Vector's row (none when nothing was read) and its components' rows in
  // ascending id order.
  struct vectorSample {
    std::optional<FieldMap> total;
    std::vector<FieldMap> components;
  };
  vectorSample vector(const base::Context& ctx);
  FieldMap engine(const EngineStats& s);
  std::vector<FieldMap> firewall(std::map<std::string, FirewallCount> counts);

  Options o_;
  int cpus_ = 1;
  // Read and written by the one task that runs the cycles.
  // The counters of the last cycle and this one by key, looked up a few
  // times for each of a pipeline's components: hashed.
  std::unordered_map<std::string, double> prev_;
  base::Time prev_at_ = absl::InfinitePast();
  std::unordered_map<std::string, double> next_;
  double dt_ = 0;  // seconds since the last cycle; 0 in the first
  bool failed_ = false;
  int64_t dropped_ = 0;
  bool samples_table_ = false;  // in place, or not made here (an ingest node)
  bool samples_table_warned_ = false;
  bool ch_failed_ = false;
  std::optional<std::map<std::string, double>> err_prev_;  // none before the first read
  bool vector_failed_ = false;
  std::string vector_body_;  // the last scrape's text; kept so the next one reuses its room
  base::Time search_since_ = absl::InfinitePast();  // the search-latency watermark; unset before the first read
  std::map<std::string, FirewallCount> fw_prev_;
};

Collector New(Options o);

}  // namespace orvanel::selfmetrics
