/*
 * Measures the host, the configured services, disks, network interfaces, ClickHouse, Vector and
 * the engine itself, and writes the figures as rows of the events table. Run paces the cycles,
 * collect performs one: Sample gathers the events under a deadline of one interval, then insert
 * sends them as a single batch. Counters become rates through rate(), which compares this cycle's
 * value in next_ with the last one in prev_ over dt_ seconds; Sample sets dt_ before the samplers
 * run and swaps the two maps after them. This state has no lock, so cycles must not overlap. A
 * failed write drops its cycle, and the log gets one line when a failing stretch starts and one
 * when it ends.
 */
#include "internal/selfmetrics/collector.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/schema/events.h"
#include "internal/selfmetrics/fs_linux.h"
#include "internal/selfmetrics/ingestrates.h"

namespace orvanel::selfmetrics {
namespace {

constexpr std::string_view kIndex = "_metrics";
constexpr std::string_view kSourcetype = "orvanel:metrics";

// The zeroed buffer is offered one byte short, so the name stays terminated even when it fills the
// room. A failure gives an empty name.
std::string MachineName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The affinity mask comes first: a process pinned to 2 of 16 CPUs counts 2. If it can't be read,
// the online CPUs count. The result is at least 1, and service() divides by it.
int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool Finite(const Value& v) {
  const double* d = std::get_if<double>(&v);
  return !d || std::isfinite(*d);
}

std::string TimeText(base::Time t) { return base::FormatMillis(t, ' '); }

// A whole-number rate, still a decimal.
double Whole(double v) { return std::round(v); }

// Drops the fields that are not finite, then the whole event if none are left. This is how a
// ClickHouse sample whose reads all failed ends up without a row.
void AddEvent(std::vector<Event>& out, base::Time t, std::string_view source, FieldMap f) {
  std::erase_if(f, [](const auto& kv) { return !Finite(kv.second); });
  if (f.empty()) return;
  out.push_back(Event{.Time = t, .Source = std::string(source), .Fields = std::move(f)});
}

}  // namespace

// 12.3456 becomes 12.35. The std:: must stay: an unqualified round here would name this function
// and recurse without end.
double round(double v) { return std::round(v * 100) / 100; }

// A whole decimal prints without a point, so 3.0 and the integer 3 look the same. The buffer holds
// the longest fixed form of a double, which takes fewer than 350 characters.
std::string rawValue(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    // The shortest fixed form that reads back to the same number.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", *d);
    return std::string(buf, end);
  }
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Control characters and other blanks are quoted too, so a line stays one line.
    bool bare = !s->empty() && std::none_of(s->begin(), s->end(), [](char c) {
      return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '=' || c == 0x7f;
    });
    return bare ? *s : json::QuoteString(*s, true);
  }
  return std::to_string(std::get<int64_t>(v));
}

std::string rawText(const FieldMap& fields) {
  std::string out;
  for (const auto& [name, v] : fields) {
    if (!Finite(v)) continue;
    // Tests the output and not the position, so a skipped first field leaves no leading blank:
    // "cpus=8 load1=0.5".
    if (!out.empty()) out += ' ';
    out += name;
    out += '=';
    out += rawValue(v);
  }
  return out;
}

// _raw and fields are built from the same map with the same finite check, so they name the same
// fields. Both time columns carry the sampling time, not the time of the insert.
std::map<std::string, json::Value> Event::Row(const std::string& hostname) const {
  json::Value fields = json::Value::NewObject();
  for (const auto& [name, v] : Fields) {
    if (!Finite(v)) continue;
    std::visit([&, &name = name](const auto& x) { fields.Set(name, json::Value(x)); }, v);
  }
  const std::string at = TimeText(Time);
  return {{"_time", at},       {"_indextime", at},          {"index", std::string(kIndex)},
          {"host", hostname},  {"source", Source},          {"sourcetype", std::string(kSourcetype)},
          {"_raw", rawText(Fields)}, {"fields", std::move(fields)}};
}

// Fills in the defaults once, so the rest of the class reads o_ without checking for empty
// options. The CPU count is also taken here and does not follow a later change of affinity.
Collector::Collector(Options o) : o_(std::move(o)), cpus_(UsableCPUs()) {
  if (o_.Table.empty()) o_.Table = std::string(schema::kEventsTable);
  // Run divides by the interval and collect uses it as a deadline, so it must be positive.
  if (o_.Interval <= std::chrono::nanoseconds::zero()) o_.Interval = std::chrono::seconds(10);
  if (o_.Hostname.empty()) o_.Hostname = MachineName();
  if (o_.SearchUser.empty()) o_.SearchUser = "orvanel_search";
  if (!o_.Logger) o_.Logger = logx::Default();
  if (o_.Proc.empty()) o_.Proc = "/proc";
  if (o_.Cgroup.empty()) o_.Cgroup = "/sys/fs/cgroup";
  if (!o_.Now) o_.Now = [] { return absl::Now(); };
}

Collector New(Options o) { return Collector(std::move(o)); }

// Ticks stay on the grid of the start time and do not drift with the length of a cycle. With 10 s
// ticks, a cycle that ends at 35 when the tick of 10 was due adds 10 * (25 / 10 + 1) = 30: the
// next cycle runs at once and the following one at 40.
void Collector::Run(const base::Context& ctx) {
  const auto interval = std::chrono::duration_cast<base::Clock::duration>(o_.Interval);
  auto tick = base::Clock::now() + interval;
  collect(ctx);
  while (!ctx.Done()) {
    const auto now = base::Clock::now();
    if (now < tick) {
      if (!ctx.SleepFor(tick - now)) return;
      tick += interval;
    } else {
      // One tick fell due during the last cycle: run now, skip the rest.
      tick += interval * ((now - tick) / interval + 1);
    }
    collect(ctx);
  }
}

void Collector::collect(const base::Context& ctx) {
  std::vector<Event> events;
  {
    // The deadline covers the sampling alone. When it passes, Sample returns what it has, and
    // since the check below looks at ctx and not at this context, the partial cycle is still
    // written.
    base::Context sampling = ctx.WithTimeout(std::chrono::duration_cast<base::Clock::duration>(o_.Interval));
    events = Sample(sampling);
  }
  // The engine is stopping: a cycle cut short is not written.
  if (!o_.Client || events.empty() || ctx.Done()) return;
  auto st = insert(events);
  if (!st) {
    // The typed samples table dropped under its view fails every insert
    // into `events`, Vector's too: it is made again at once.
    if (samples_table_ && ch::IsUnknownTable(st.error())) {
      // Cleared before the attempt: if making the table fails now, a later cycle that gets written
      // tries again. The rows of this cycle are dropped either way.
      samples_table_ = false;
      ensureSamples();
    }
    // Counts cycles, not rows.
    ++dropped_;
    if (!failed_) {
      o_.Logger->Warn("writing index=_metrics failed; samples are dropped until ClickHouse takes them again",
                      {{"err", st.error()}});
      failed_ = true;
    }
    return;
  }
  if (failed_) {
    o_.Logger->Info("writing index=_metrics again", {{"dropped", dropped_}});
    failed_ = false;
    dropped_ = 0;
  }
  // The typed table of the sources' samples, once ClickHouse takes rows:
  // the cycles before it are read from `events`.
  if (!samples_table_) ensureSamples();
}

// Its context is independent of the engine's, so a stop does not cut the statements off halfway. A
// failure leaves samples_table_ false, which makes each later written cycle retry, with a single
// warning for all of them.
void Collector::ensureSamples() {
  auto made = ensureSamplesTable(
      base::Context::Background().WithTimeout(std::chrono::duration_cast<base::Clock::duration>(o_.Interval)),
      *o_.Client, o_.DB);
  if (made) {
    samples_table_ = true;
  } else if (!samples_table_warned_) {
    o_.Logger->Warn("the typed table of the inputs' samples is not made; the ingest rates read index=_metrics",
                    {{"err", made.error()}});
    samples_table_warned_ = true;
  }
}

// Sends the events as JSON rows in one insert. events must not be empty, as the first one's time
// goes into the deduplication token.
base::Status Collector::insert(const std::vector<Event>& events) const {
  // Names from the command line go into backquotes only when plain.
  if (!ch::PlainIdentifier(o_.DB) || !ch::PlainIdentifier(o_.Table)) {
    return base::Failf("the events table `{}`.`{}` is not a plain name", o_.DB, o_.Table);
  }
  std::vector<std::string> rows;
  rows.reserve(events.size());
  for (const Event& e : events) {
    json::Value row = json::Value::NewObject();
    for (auto& [col, v] : e.Row(o_.Hostname)) row.Set(col, std::move(v));
    rows.push_back(json::Encode(row));
  }
  ch::Settings settings = schema::InsertSettings(o_.Table);
  // The cycle's host and time name its rows: a repeated send of the same
  // cycle is taken once.
  settings["insert_deduplication_token"] =
      fmt::format("metrics:{}:{}", o_.Hostname, absl::ToUnixMillis(events.front().Time));
  // Its own limit, not the engine's context: a sampled cycle is not cut off
  // at shutdown.
  base::Context own = base::Context::Background().WithTimeout(
      std::chrono::duration_cast<base::Clock::duration>(o_.Interval));
  return o_.Client->InsertWith(own, fmt::format("`{}`.`{}`", o_.DB, o_.Table), rows, settings);
}

// Gives nothing for a key new to this cycle, in the first cycle, or when the counter fell, as
// after a restart. From 1000 to 1600 over 10 s gives 60; an unchanged counter gives 0. The fallen
// value is still recorded and becomes the base of the next rate.
std::optional<double> Collector::rate(std::string key, double value) {
  std::optional<double> out;
  if (auto it = prev_.find(key); it != prev_.end() && dt_ > 0 && !(value < it->second)) {
    out = (value - it->second) / dt_;
  }
  next_.insert_or_assign(std::move(key), value);
  return out;
}

std::vector<Event> Collector::Sample(const base::Context& ctx) {
  const base::Time now = o_.Now();
  // Zero in the first cycle, which makes rate() record values and return none.
  dt_ = prev_at_ == absl::InfinitePast() ? 0 : absl::ToDoubleSeconds(now - prev_at_);
  next_.clear();
  std::vector<Event> out;

  // Taken first but added to the output last of the samplers' rows, because the network totals
  // found below go into it.
  FieldMap host_fields = host();
  std::vector<Event> services;
  for (const Service& s : o_.Services) {
    if (ctx.Done()) break;
    if (auto f = service(s)) AddEvent(services, now, "service", std::move(*f));
  }
  const auto diskstats = readDiskstats(o_.Proc).value_or(std::map<std::string, diskCounters>{});
  // A copy, so the disks ClickHouse adds are looked up afresh each cycle and one that disappears
  // is no longer measured.
  std::map<std::string, std::string> disks = o_.Disks;
  std::optional<chSample> ch;
  if (o_.Client && !ctx.Done()) ch = clickhouse(ctx, disks);
  std::vector<Event> disk_rows;
  for (const auto& [name, path] : disks) {
    if (auto f = disk(name, path, diskstats)) AddEvent(disk_rows, now, "disk", std::move(*f));
  }
  std::vector<Event> net_rows;
  if (auto ifaces = readNet(o_.Proc)) {
    double rx = 0, tx = 0;
    bool both = false;
    for (const auto& [iface, c] : *ifaces) {
      auto f = net(iface, c);
      if (!f) continue;
      // net() stores these two as doubles, which std::get<double> relies on. In an interface's
      // first cycle they are absent and it adds nothing to the totals.
      auto r = f->find("rx_bps"), t = f->find("tx_bps");
      if (r != f->end() && t != f->end()) {
        rx += std::get<double>(r->second);
        tx += std::get<double>(t->second);
        both = true;
      }
      AddEvent(net_rows, now, "net", std::move(*f));
    }
    if (both) {
      host_fields["net_rx_bps"] = round(rx);
      host_fields["net_tx_bps"] = round(tx);
    }
  }
  AddEvent(out, now, "host", std::move(host_fields));
  for (auto* rows : {&services, &disk_rows, &net_rows}) {
    out.insert(out.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  if (ch) {
    AddEvent(out, now, "clickhouse", std::move(ch->fields));
    for (FieldMap& e : ch->errors) AddEvent(out, now, "clickhouse_errors", std::move(e));
  }
  if (!ctx.Done()) {
    vectorSample v = vector(ctx);
    if (v.total) AddEvent(out, now, "vector", std::move(*v.total));
    for (FieldMap& c : v.components) AddEvent(out, now, "vector_component", std::move(c));
  }
  if (o_.Engine) {
    EngineStats st = o_.Engine();
    AddEvent(out, now, "engine", engine(st));
    for (FieldMap& f : firewall(std::move(st.Firewall))) AddEvent(out, now, "firewall", std::move(f));
  }

  // The old cycle's buckets are kept for the next one.
  prev_.swap(next_);
  // A key not sampled in this cycle is now gone from prev_ too. Its next value starts afresh, so
  // growth over two cycles is never divided by the seconds of one.
  next_.clear();
  prev_at_ = now;
  return out;
}

FieldMap Collector::host() {
  FieldMap f;
  f["cpus"] = int64_t{cpus_};
  if (auto cpu = readCPU(o_.Proc)) {
    // Both rates are taken before either is tested, so both counters are recorded for the next
    // cycle. The interval cancels out: 300 busy of 1200 total ticks is 25 percent.
    auto busy = rate("host.cpu.busy", static_cast<double>(cpu->Busy));
    auto total = rate("host.cpu.total", static_cast<double>(cpu->Total));
    if (busy && total && *total > 0) f["cpu_load_percent"] = round(*busy * 100 / *total);
  }
  if (auto load = readLoad1(o_.Proc)) f["load1"] = round(*load);
  if (auto m = readMeminfo(o_.Proc)) {
    f["mem"] = m->Total;
    f["mem_free"] = m->Available;
    f["mem_used"] = m->Total - m->Available;
    if (m->Total > 0) {
      f["mem_used_pct"] = round(static_cast<double>(m->Total - m->Available) * 100 / static_cast<double>(m->Total));
    }
    if (m->SwapTotal > 0 && m->SwapFree) f["swap_used"] = m->SwapTotal - *m->SwapFree;
  }
  return f;
}

// Prefers the unit's control group and falls back to summing the matching processes. No row is
// made when neither finds anything.
std::optional<FieldMap> Collector::service(const Service& s) {
  reading r;
  std::string via;
  if (!s.Unit.empty()) {
    r = readCgroup(o_.Cgroup + "/system.slice/" + s.Unit);
    if (r.Found) via = "cgroup";
  }
  if (via.empty()) {
    std::vector<int> pids;
    if (s.Self) {
      pids.push_back(static_cast<int>(::getpid()));
    } else {
      pids = findProcesses(o_.Proc, s.Command);
    }
    // IO starts true and is and-ed over the processes: if one of them hides its I/O, the sums are
    // incomplete and the byte rates are left out.
    reading sum{.IO = true};
    for (int pid : pids) {
      reading p = readProcess(o_.Proc, pid);
      if (!p.Found) continue;  // ended since the listing
      sum.Found = true;
      sum.CPUSeconds += p.CPUSeconds;
      sum.Memory += p.Memory;
      sum.ReadBytes += p.ReadBytes;
      sum.WriteBytes += p.WriteBytes;
      sum.IO = sum.IO && p.IO;
    }
    if (!sum.Found) return std::nullopt;
    r = sum;
    via = "proc";
  }
  FieldMap f{{"service", s.Name}, {"via", via}, {"mem_used", r.Memory}};
  // via is part of the key because the two sources count differently; a service that switches
  // between them starts a new rate instead of showing a false jump.
  const std::string key = "service." + s.Name + "." + via;
  if (auto cpu = rate(key + ".cpu", r.CPUSeconds)) {
    f["cpu_cores"] = round(*cpu);
    // 15 CPU seconds in 10 s are 1.5 cores, which on 8 CPUs is 18.75 percent of the machine.
    f["cpu_load_percent"] = round(*cpu * 100 / cpus_);
  }
  if (r.IO) {
    if (auto v = rate(key + ".read", static_cast<double>(r.ReadBytes))) f["read_bps"] = Whole(*v);
    if (auto v = rate(key + ".write", static_cast<double>(r.WriteBytes))) f["write_bps"] = Whole(*v);
  }
  return f;
}

// Sizes come from the filesystem, I/O from its device's counters, so two disks on one device each
// show the whole device's traffic. A device without counters still gives a row with the sizes.
std::optional<FieldMap> Collector::disk(const std::string& name, const std::string& path,
                                      const std::map<std::string, diskCounters>& stats) {
  auto fs = filesystem(path);
  if (!fs || fs->Total <= 0) return std::nullopt;
  const int64_t used = fs->Total - fs->Free;
  FieldMap f{{"disk", name},
           {"mount", path},
           {"storage", fs->Total},
           {"storage_free", fs->Free},
           {"storage_used", used},
           {"storage_used_pct", round(static_cast<double>(used) * 100 / static_cast<double>(fs->Total))}};
  if (auto it = stats.find(fs->Device); !fs->Device.empty() && it != stats.end()) {
    const std::string key = "disk." + name;
    if (auto v = rate(key + ".read", static_cast<double>(it->second.ReadBytes))) f["read_bps"] = Whole(*v);
    if (auto v = rate(key + ".write", static_cast<double>(it->second.WriteBytes))) f["write_bps"] = Whole(*v);
    // Merged requests can count more busy time than the clock had.
    if (auto v = rate(key + ".busy", static_cast<double>(it->second.BusyMS))) f["busy_pct"] = round(std::min(*v / 10, 100.0));
  }
  return f;
}

// In an interface's first cycle rate() has nothing to compare, f holds just the name and no row is
// made, but the counters are recorded for the next one.
std::optional<FieldMap> Collector::net(const std::string& iface, const netCounters& c) {
  FieldMap f{{"iface", iface}};
  const std::string key = "net." + iface + ".";
  auto per_second = [&](std::string_view k, uint64_t v, std::string_view field) {
    if (auto r = rate(key + std::string(k), static_cast<double>(v))) f[std::string(field)] = round(*r);
  };
  // Errors and drops are the count of the cycle, not a rate.
  auto counted = [&](std::string_view k, uint64_t v, std::string_view field) {
    // Multiplying by dt_ undoes the division in rate(), while keeping its handling of first and
    // fallen values: 5 drops in 10 s are 0.5 a second, and 5 again here.
    if (auto r = rate(key + std::string(k), static_cast<double>(v))) f[std::string(field)] = round(*r * dt_);
  };
  per_second("rxb", c.RxBytes, "rx_bps");
  per_second("txb", c.TxBytes, "tx_bps");
  per_second("rxp", c.RxPackets, "rx_pps");
  per_second("txp", c.TxPackets, "tx_pps");
  counted("rxe", c.RxErrors, "rx_errors");
  counted("txe", c.TxErrors, "tx_errors");
  counted("rxd", c.RxDrop, "rx_drops");
  counted("txd", c.TxDrop, "tx_drops");
  if (f.size() == 1) return std::nullopt;
  return f;
}

}  // namespace orvanel::selfmetrics
