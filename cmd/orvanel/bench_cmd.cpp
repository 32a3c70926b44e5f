// `orvanel bench`: load generation (load), readings under load (measure),
// judging a load step's reports (check), the sizing report of a run of steps
// (report) and what skip indexes save (search). The searches run through the
// engine's search runner.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include "cmd/orvanel/bench_cmd.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/signal_context.h"
#include "internal/base/text.h"
#include "internal/bench/check.h"
#include "internal/bench/load.h"
#include "internal/bench/measure.h"
#include "internal/ch/client.h"
#include "internal/bench/report.h"
#include "internal/bench/search.h"
#include "internal/fsutil/fsutil.h"
#include "internal/search/search.h"
#include "internal/vector/metrics.h"

namespace orvanel::cmd {
namespace {

using std::chrono::nanoseconds;

// The engine's account, the account searches run as and the search limits.
struct accounts {
  ch::Client client;
  ch::Client search;
  bool own_search = false;
  limits::Limits limits;
};

base::Result<accounts> openAccounts(const std::string& dsn, const std::string& db) {
  auto client = ORV_TRY(ch::Client::Open(dsn, db));
  auto lim = ORV_TRY(searchLimits());
  bool own = false;
  ch::Client search = searchClient(client, &own);
  return accounts{client, search, own, lim};
}

// The benchmark's searches through the engine's runner.
bench::SearchFunc engineSearch() {
  return [](const base::Context& ctx, const ch::Client& client,
            const bench::SearchRequest& req) -> base::Result<bench::SearchAnswer> {
    search::Options o;
    o.Database = req.Database;
    o.Earliest = req.Earliest;
    o.Latest = req.Latest;
    o.Limit = req.Limit;
    o.QueryID = req.QueryID;
    if (req.Killer) o.Killer = *req.Killer;
    o.TableRows = req.TableRows;
    o.MaxBytes = req.MaxBytes;
    o.Indexes = req.Indexes;
    o.Settings = req.Settings;
    auto r = ORV_TRY(search::Run(ctx, client, req.Text, o));
    return bench::SearchAnswer{static_cast<int64_t>(r.Rows.size()), r.Limited, r.LimitedBy};
  };
}

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string loadLine(const bench::Stats& s) {
  std::string out = fmt::format("{:6.0f}s  last {:.0f}s: sent {} ({:.0f} a second)", Seconds(s.Elapsed),
                                Seconds(s.Interval), s.IntervalSent, s.IntervalRate);
  if (s.IntervalErrors > 0) out += fmt::format(" failed {}", s.IntervalErrors);
  out += fmt::format("  total: sent {} ({:.0f} a second)", s.Sent, s.Rate);
  if (s.Errors > 0) out += fmt::format(" failed {}: {}", s.Errors, s.LastError);
  if (s.Reconnects > 0) out += fmt::format("  reconnects {}", s.Reconnects);
  return out;
}

std::string orForever(nanoseconds d) { return d > nanoseconds(0) ? base::FormatDuration(d) : "until interrupted"; }

base::Status benchLoad(const Args& args) {
  FlagSet fs("bench load");
  auto* udp = fs.String("syslog-udp", "", "send sshd lines as syslog datagrams to host:port");
  auto* tcp = fs.String("syslog-tcp", "", "send sshd lines as syslog over TCP to host:port");
  auto* tcp_json = fs.String("tcp-json", "", "send an application's JSON lines over TCP to host:port");
  std::vector<std::string> hec;
  fs.Func("hec",
          "send nginx access lines as HEC events to this base URL, e.g. http://127.0.0.1:8088; repeat it for several "
          "nodes, which share the rate",
          [&](std::string_view v) {
            hec.emplace_back(v);
            return base::kOk;
          });
  auto* token = fs.String("hec-token", envOr("ORVANEL_HEC_TOKEN", ""), "the HEC input's token (default $ORVANEL_HEC_TOKEN)");
  fs.ShowDefault("hec-token", "");  // the help names the variable; the token is never printed
  auto* hosts = fs.Int("hosts", 0,
                       "spread the HEC events over this many host names (bench-001...), so every shard of a cluster "
                       "takes some; 0 keeps three web hosts");
  auto* rate = fs.Int("rate", 2800, "events per second across the targets (2,800 a second is 10 million an hour)");
  auto* duration = fs.Duration("duration", std::chrono::minutes(10), "how long to send; 0 sends until interrupted");
  auto* burst = fs.Float64("burst", 0, "multiply the rate by this for --burst-for out of every --burst-every (0: no bursts)");
  auto* burst_every = fs.Duration("burst-every", std::chrono::minutes(5), "how often a burst starts");
  auto* burst_for = fs.Duration("burst-for", std::chrono::seconds(30), "how long a burst lasts");
  auto* seed = fs.Int64("seed", 1, "seed for the generated lines");
  if (auto st = fs.Parse(args); !st) return st;

  for (const auto& [name, d] : {std::pair{"duration", *duration}, {"burst-every", *burst_every}, {"burst-for", *burst_for}}) {
    if (d < nanoseconds(0)) return base::Fail(usageErr("--{} {} is negative", name, base::FormatDuration(d)));
  }
  if (*hosts < 0) return base::Fail(usageErr("--hosts {} is negative", *hosts));
  if (!std::isfinite(*burst)) return base::Fail(usageErr("--burst {} is not a finite number", base::FormatFloat(*burst)));
  for (const auto& url : hec) {
    std::string_view u = url;
    bool ok = (u.starts_with("http://") && u.size() > 7) || (u.starts_with("https://") && u.size() > 8);
    if (!ok) return base::Fail(usageErr("--hec {} is not an http:// or https:// URL", base::Quote(url)));
  }

  std::vector<bench::Target> targets;
  for (const auto& url : hec) targets.push_back({"hec", url, *token, *hosts});
  if (!tcp->empty()) targets.push_back({"syslog-tcp", *tcp});
  if (!udp->empty()) targets.push_back({"syslog-udp", *udp});
  if (!tcp_json->empty()) targets.push_back({"tcp-json", *tcp_json});
  if (targets.empty()) return base::Fail("name at least one target: --syslog-udp, --syslog-tcp, --tcp-json or --hec");

  signalContext sig;
  std::vector<std::string> names;
  for (const auto& t : targets) names.push_back(t.Kind + " " + t.Addr);
  writeAll(2, fmt::format("sending {} events a second to {} for {}\n", *rate, absl::StrJoin(names, ", "), orForever(*duration)));

  bench::LoadOptions o;
  o.Targets = targets;
  o.Rate = *rate;
  o.Duration = *duration;
  o.BurstFactor = *burst;
  o.BurstEvery = *burst_every;
  o.BurstFor = *burst_for;
  o.Seed = static_cast<uint64_t>(*seed);
  o.ReportEvery = std::chrono::seconds(10);
  o.Report = [](const bench::Stats& s) { writeAll(2, loadLine(s) + "\n"); };
  auto [stats, st] = bench::Load(sig.ctx(), o);
  if (!st) return st;
  printLine(loadLine(stats));
  if (stats.Errors > 0) return base::Failf("{} events could not be sent", stats.Errors);
  return base::kOk;
}

std::string msText(double v) { return v >= 10000 ? fmt::format("{:.1f}s", v / 1000) : fmt::format("{:.0f}ms", v); }

std::string bytesH(int64_t n) { return bench::bytesHuman(n); }

std::string reportText(const bench::Report& r) {
  std::string out = fmt::format("Ingest, last {}\n", r.Window);
  out += fmt::format("  {} events, {:.0f} a second ({:.1f} million an hour)\n", r.Ingest.Events, r.Ingest.PerSecond,
                     r.Ingest.PerSecond * 3600 / 1000000);
  for (const auto& [index, n] : r.Ingest.ByIndex) out += fmt::format("    {:<12} {}\n", index, n);
  out += fmt::format("  lag, send to stored: avg {}  p50 {}  p95 {}  p99 {}  max {}\n", msText(r.Ingest.LagAvgMs),
                     msText(r.Ingest.LagP50Ms), msText(r.Ingest.LagP95Ms), msText(r.Ingest.LagP99Ms),
                     msText(r.Ingest.LagMaxMs));
  const auto& c = r.ClickHouse;
  auto ok = [&](const char* table) { return !c.Errors.contains(table); };
  out += "ClickHouse\n";
  for (const auto& [table, err] : c.Errors) out += fmt::format("  {}: {}\n", table, err);
  if (ok("system.query_log")) {
    out += fmt::format("  {} inserts, {:.2f} a second, {:.0f} rows each\n", c.Inserts, c.InsertsPerSecond, c.RowsPerInsert);
  }
  if (ok("system.parts")) {
    out += fmt::format("  {} active parts (at most {} in a partition); events table {} on disk, compressed {:.1f}x\n",
                       c.ActiveParts, c.MaxPartsInPart, bytesH(c.BytesOnDisk), c.Compression);
  }
  if (ok("system.merges")) out += fmt::format("  {} merges running\n", c.Merges);
  if (ok("system.events")) {
    out += fmt::format("  delayed inserts {}, rejected inserts {} (since ClickHouse started)\n", c.DelayedInserts,
                       c.RejectedInserts);
  }
  if (ok("system.disks")) out += fmt::format("  disk {} free of {}\n", bytesH(c.DiskFree), bytesH(c.DiskTotal));
  if (ok("system.metrics")) out += fmt::format("  memory {}\n", bytesH(c.MemoryUsed));
  if (r.Vector) {
    out += "Vector\n";
    if (!r.Vector->Error.empty()) {
      out += "  " + r.Vector->Error + "\n";
    } else {
      out += fmt::format("  received {:.0f}, sent {:.0f}, discarded {:.0f}, errors {:.0f} (since Vector started)\n",
                         r.Vector->Received, r.Vector->Sent, r.Vector->Discarded, r.Vector->Errors);
      for (const auto& [id, events] : r.Vector->BufferEvents) {
        auto bytes = r.Vector->BufferBytes.find(id);
        out += fmt::format("  buffer {}: {:.0f} events, {}\n", id, events,
                           bytesH(bytes == r.Vector->BufferBytes.end() ? 0 : static_cast<int64_t>(bytes->second)));
      }
    }
  }
  out += "Processes\n";
  if (!r.ProcessError.empty()) {
    out += fmt::format("  {} (run on the Linux host the services run on)\n", r.ProcessError);
  } else if (r.Processes.empty()) {
    out += "  none found here (run on the host the services run on)\n";
  }
  for (const auto& p : r.Processes) {
    out += fmt::format("  {:<11} pid {:<7} cpu {:5.1f}%  memory {}\n", p.Name, p.PID, p.CPUPercent, bytesH(p.RSS));
  }
  out += r.SearchBounded ? fmt::format("Searches under load, as {} under the search profile's limits\n", r.SearchAs)
                         : fmt::format("Searches under load, as {}: no search user configured, so without the search "
                                       "profile's limits\n",
                                       r.SearchAs);
  for (const auto& t : r.Searches) {
    if (!t.Error.empty()) {
      out += fmt::format("  {:>8}  {}  error: {}\n", msText(t.Ms), t.Query, t.Error);
    } else {
      std::string cut = t.LimitedBy.empty() ? "" : fmt::format(" (cut by the {} cap)", t.LimitedBy);
      out += fmt::format("  {:>8}  {:4} rows{}  {}\n", msText(t.Ms), t.Rows, cut, t.Query);
    }
  }
  return out;
}

void printReport(const bench::Report& r) { writeAll(1, reportText(r)); }

base::Status benchMeasure(const Args& args) {
  FlagSet fs("bench measure");
  const std::string dsn_default = defaultDSN();
  auto* dsn = fs.String("dsn", dsn_default, "ClickHouse HTTP URL of the engine's account (default $ORVANEL_CH_DSN)");
  fs.ShowDefault("dsn", ch::Redact(dsn_default));
  auto* db = fs.String("db", "orvanel", "ClickHouse database");
  auto* window = fs.Duration("window", std::chrono::minutes(5), "how far back the ingest and insert figures look");
  auto* sample = fs.Duration("sample", std::chrono::seconds(10), "how long to watch the processes' CPU");
  const std::string metrics_addr = "127.0.0.1:9598";
  auto* vector = fs.String("vector-metrics", vector::MetricsURL(envOr("ORVANEL_VECTOR_METRICS", metrics_addr)),
                           "Vector's Prometheus exporter (default from $ORVANEL_VECTOR_METRICS, else " + metrics_addr +
                               "; empty skips Vector)");
  auto* as_json = fs.Bool("json", false, "print the report as one JSON object");
  auto* every = fs.Duration("every", nanoseconds(0),
                            "measure again at this interval, printing a JSON line each time (for a long run); 0 "
                            "measures once");
  if (auto st = fs.Parse(args); !st) return st;
  if (auto st = plainDatabase(*db); !st) return st;
  if (*sample < nanoseconds(0)) return base::Fail(usageErr("--sample {} is negative", base::FormatDuration(*sample)));
  if (*window < std::chrono::seconds(1)) {
    return base::Fail(usageErr("--window {} is under one second", base::FormatDuration(*window)));
  }

  const accounts a = ORV_TRY(openAccounts(*dsn, *db));
  signalContext sig;
  bench::MeasureOptions o;
  o.Client = &a.client;
  o.SearchClient = a.own_search ? &a.search : nullptr;
  o.Limits = a.limits;
  o.Database = *db;
  o.Window = *window;
  o.Sample = *sample;
  o.VectorMetrics = *vector;
  o.Run = engineSearch();

  if (*every <= nanoseconds(0)) {
    auto r = ORV_TRY(bench::Measure(sig.ctx(), o));
    if (*as_json) return printJSONValue(r);
    printReport(r);
    return base::kOk;
  }
  auto due = std::chrono::steady_clock::now();
  while (true) {
    due += *every;
    auto r = bench::Measure(sig.ctx(), o);
    if (sig.ctx().Done()) return base::kOk;
    if (!r) {
      writeAll(2, "measure: " + r.error().message() + "\n");
    } else if (auto line = json::Marshal(*r); !line) {
      writeAll(2, "measure: " + line.error().message() + "\n");
    } else {
      printLine(*line);
    }
    auto wait = due - std::chrono::steady_clock::now();
    if (wait > nanoseconds(0) && !sig.ctx().SleepFor(wait)) return base::kOk;
  }
}

base::Status benchCheck(const Args& args) {
  FlagSet fs("bench check");
  auto* rate = fs.Float64("rate", 0,
                          "the rate bench load was asked for; the indexed rate must reach --min-rate-share of it (0 "
                          "skips the check)");
  auto* share = fs.Float64("min-rate-share", 0.9, "the share of --rate the indexed rate must reach");
  auto* lag = fs.Duration("lag-p95", std::chrono::seconds(5), "the most the p95 lag may be");
  auto* parts = fs.Int("max-parts", 100, "the most active parts one partition may hold");
  auto* buffer = fs.Float64("max-buffer", 0, "the most events one Vector buffer may hold (default a minute at --rate, or 100000)");
  auto* search_ms = fs.Float64("search-ms", 5000, "the slowest a search under load may be, in milliseconds");
  if (auto st = fs.Parse(args); !st) return st;
  if (fs.Args().size() != 1) return base::Fail(usageErr("usage: orvanel bench check [flags] <report.json | run.jsonl | ->"));

  std::string input;
  if (fs.Args()[0] == "-") {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    input = ss.str();
  } else {
    input = ORV_TRY(fsutil::ReadFile(fs.Args()[0]));
  }
  auto reports = ORV_TRY(bench::ReadReports(input));
  writeAll(1, bench::Summary(reports));
  bench::CheckOptions o{.Rate = *rate, .RateShare = *share, .LagP95 = *lag, .MaxParts = *parts, .MaxBuffer = *buffer,
                        .SearchMs = *search_ms};
  auto problems = bench::Check(reports, o);
  if (!problems.empty()) {
    for (const auto& p : problems) printLine("FAIL " + p);
    return base::Failf("{} check{} failed", problems.size(), bench::plural(static_cast<int64_t>(problems.size())));
  }
  printLine(fmt::format("ok: the run passes the checklist ({} report{})", reports.size(),
                        bench::plural(static_cast<int64_t>(reports.size()))));
  return base::kOk;
}

base::Status benchReport(const Args& args) {
  FlagSet fs("bench report");
  auto* host = fs.String("host", "", "the host for the rows' first column (CPUs, RAM, disk)");
  auto* profile = fs.String("profile", "", "the installer's profile on the host");
  auto* share = fs.Float64("min-rate-share", 0.9,
                           "the share of a step's rate the indexed rate must reach for the step to have held");
  auto* lag = fs.Duration("lag-p95", std::chrono::seconds(5), "the most the p95 lag may be");
  auto* parts = fs.Int("max-parts", 100, "the most active parts one partition may hold");
  auto* buffer = fs.Float64("max-buffer", 0, "the most events one Vector buffer may hold (default a minute at the step's rate)");
  auto* search_ms = fs.Float64("search-ms", 5000, "the slowest a search under load may be, in milliseconds");
  if (auto st = fs.Parse(args); !st) return st;
  if (fs.Args().empty()) return base::Fail(usageErr("usage: orvanel bench report [flags] <step dir>..."));
  std::vector<bench::Step> steps;
  for (const auto& dir : fs.Args()) steps.push_back(ORV_TRY(bench::ReadStep(dir)));
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.Rate < b.Rate; });
  bench::CheckOptions o{.Rate = 0, .RateShare = *share, .LagP95 = *lag, .MaxParts = *parts, .MaxBuffer = *buffer,
                        .SearchMs = *search_ms};
  writeAll(1, "## Sizing rows (INSTALL.md, \"Events per hour a host takes\")\n\n" +
                  bench::Rows(steps, *host, *profile, o) + "\n## Details\n\n" + bench::Details(steps, o) +
                  "\n## Verdict\n\n" + bench::Verdict(steps, o));
  return base::kOk;
}

base::Status benchSearch(const Args& args) {
  FlagSet fs("bench search");
  const std::string dsn_default = defaultDSN();
  auto* dsn = fs.String("dsn", dsn_default, "ClickHouse HTTP URL of the engine's account (default $ORVANEL_CH_DSN)");
  fs.ShowDefault("dsn", ch::Redact(dsn_default));
  auto* db = fs.String("db", "orvanel", "ClickHouse database");
  auto* needles = fs.Int("needles", 3, "events planted for each needle, spread over the days the table holds");
  auto* repeat = fs.Int("repeat", 3, "runs of each search; the median is reported");
  auto* common = fs.String("common", "error", "a word in many events, searched for contrast");
  auto* clean = fs.Bool("clean", true,
                        "delete the planted events afterwards, also when the run is interrupted; --clean=false keeps "
                        "them (sourcetype bench:needle, in the busiest index of the live data)");
  auto* as_json = fs.Bool("json", false, "print the report as one JSON object");
  if (auto st = fs.Parse(args); !st) return st;
  if (auto st = plainDatabase(*db); !st) return st;
  if (*needles < 0) return base::Fail(usageErr("--needles {} is negative", *needles));
  if (*repeat < 0) return base::Fail(usageErr("--repeat {} is negative", *repeat));
  // The word is pasted into the searches: one term, nothing the language reads.
  if (common->find_first_of(" \t\r\n\v\f|\"'()[]=") != std::string::npos) {
    return base::Fail(usageErr("--common {} is not one search term", base::Quote(*common)));
  }
  const accounts a = ORV_TRY(openAccounts(*dsn, *db));
  signalContext sig;
  bench::SearchOptions o{.Client = &a.client,
                         .SearchClient = a.own_search ? &a.search : nullptr,
                         .Limits = a.limits,
                         .Database = *db,
                         .Needles = *needles,
                         .Repeat = *repeat,
                         .Common = *common,
                         .Clean = *clean,
                         .Run = engineSearch()};
  auto [report, st] = bench::Search(sig.ctx(), o);
  if (!st) return st;
  if (*as_json) return printJSONValue(*report);
  writeAll(1, bench::FormatSearch(*report));
  return base::kOk;
}

base::Status benchCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("bench needs a subcommand: load, measure, check, report or search"));
  const Args rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (word == "load") return benchLoad(rest);
  if (word == "check") return benchCheck(rest);
  if (word == "report") return benchReport(rest);
  if (word == "measure") return benchMeasure(rest);
  if (word == "search") return benchSearch(rest);
  return base::Fail(usageErr("unknown bench subcommand {}", base::Quote(word)));
}

}  // namespace orvanel::cmd
