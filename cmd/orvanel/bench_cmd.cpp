// `orvanel bench`: load generation (load), judging a load step's reports
// (check) and the sizing report of a run of steps (report). measure and
// search need the search runner.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "cmd/orvanel/cmd.h"
#include "internal/base/text.h"
#include "internal/bench/check.h"
#include "internal/bench/load.h"
#include "internal/bench/report.h"
#include "internal/fsutil/fsutil.h"

namespace orvanel::cmd {
namespace {

using std::chrono::nanoseconds;

// A context that ends on an interrupt or a termination signal. The signals
// are blocked before any thread starts and taken by a watcher of their own.
class signalContext {
 public:
  signalContext() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_.emplace(ctx);
    watcher_ = std::jthread([set, cancel](std::stop_token st) {
      const timespec tick{0, 100000000};
      while (!st.stop_requested()) {
        if (::sigtimedwait(&set, nullptr, &tick) > 0) {
          cancel();
          return;
        }
      }
    });
  }
  ~signalContext() {
    watcher_.request_stop();
    watcher_.join();
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const base::Context& ctx() const { return *ctx_; }

 private:
  sigset_t old_;
  std::optional<base::Context> ctx_;
  std::jthread watcher_;
};

double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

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
  writeAll(2, fmt::format("sending {} events a second to {} for {}\n", *rate, Join(names, ", "), orForever(*duration)));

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

base::Status benchCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("bench needs a subcommand: load, measure, check, report or search"));
  const Args rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (word == "load") return benchLoad(rest);
  if (word == "check") return benchCheck(rest);
  if (word == "report") return benchReport(rest);
  if (word == "measure" || word == "search") {
    return base::Failf("bench {} needs the search runner, which is not built into this executable yet (orvanel {})",
                       word, kVersion);
  }
  return base::Fail(usageErr("unknown bench subcommand {}", base::Quote(word)));
}

}  // namespace orvanel::cmd
