// The vector command: render Vector's configuration from the stored inputs
// and sourcetypes, or write it where Vector reads it, validate it with
// Vector and wait for Vector to take it; or tell whether Vector runs.
#include <absl/time/clock.h>

#include <filesystem>

#include "cmd/orvanel/inputs.h"
#include "cmd/orvanel/serve.h"
#include "internal/guard/guard.h"
#include "internal/ingest/apply.h"
#include "internal/ingest/render.h"
#include "internal/vector/metrics.h"
#include "internal/vector/runner.h"
#include "internal/vector/watch.h"

namespace orvanel::cmd {

// No cluster file is read by this build: every host writes the local table.
std::string defaultVectorTable() { return "events"; }

namespace {

// Whether Vector runs the configuration written for it, and why not: exit 1
// when it is down.
base::Status vectorStatusCmd(const std::string& dir, const std::string& api, const std::string& metrics,
                             const std::string& log_file) {
  // The same unit name goes to the Watch and into the journalctl hint, so the reason and the
  // advice speak of one service.
  const std::string unit = "orvanel-vector.service";
  std::error_code ec;
  // The error_code overload keeps exists from throwing: a path that cannot be looked at counts as
  // not written, just like a missing one.
  const bool written = std::filesystem::exists(dir + "/vector.yaml", ec);
  // Before the first apply Vector has nothing to run and no log to read.
  auto not_started = [&] {
    printLine(fmt::format("Vector is not started: no input needs it yet ({}/vector.yaml is written when an input is "
                          "applied: `orvanel vector apply`)",
                          dir));
    return base::kOk;
  };
  // With no API address and no file the answer comes at once, without a read. With an API address
  // given, Vector is asked even when the file is missing.
  if (api.empty() && !written) return not_started();
  vector::Watch w({.APIAddress = api, .MetricsAddress = metrics, .Unit = unit, .LogFile = log_file});
  auto l = w.Read(base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  std::string asked = api.empty() ? "metrics at " + metrics : "API at " + api;
  // Only the state ok counts as running. Whatever else the read gives goes on to the test for the
  // file and then to the failure.
  if (l.state == "ok") {
    printLine(fmt::format("Vector is running ({}; configuration {}/vector.yaml)", asked, dir));
    return base::kOk;
  }
  // The file matters again here because the early return is skipped when an API address is set.
  // With --api given, no vector.yaml and no answer, the command says not started and succeeds
  // instead of reporting Vector as down.
  if (!written) return not_started();
  // The read's own error comes first. Without one, the hint names the log file if one is set, else
  // the journal.
  std::string why = !l.error.empty() ? l.error
                    : log_file.empty() ? "its journal says why: journalctl -u " + unit
                                       : "its log says why: " + log_file;
  return base::Failf("Vector is down: it does not answer ({}): {}", asked, why);
}

}  // namespace

// The subcommands share one flag set and part ways one by one: status returns before the store is
// opened, render returns once the YAML is on standard output, and only apply gets past the check
// for unknown names.
base::Status vectorCmd(const Args& args) {
  if (args.empty()) return base::Fail("vector needs a subcommand: render, apply or status");
  const std::string sub = args[0];
  FlagSet fs("vector " + sub);
  auto* data = fs.String("data", defaultDataDir(), "data directory");
  auto* out = fs.String("out", envOr("ORVANEL_VECTOR_CONFIG", ""),
                        "directory to write vector.yaml and secrets.json (apply; default $ORVANEL_VECTOR_CONFIG or <data>/vector)");
  auto* endpoint = fs.String("ch-endpoint", "http://127.0.0.1:8123", "ClickHouse URL as seen from Vector");
  auto* db = fs.String("ch-db", "orvanel", "ClickHouse database");
  auto* table = fs.String("ch-table", defaultVectorTable(),
                          "ClickHouse table the sink writes: events, or on a cluster node the Distributed table over the "
                          "shards (default events_all when /etc/orvanel/cluster.json says this host is a data node)");
  auto* user = fs.String("ch-user", envOr("ORVANEL_CH_USER", "default"), "ClickHouse user (default $ORVANEL_CH_USER)");
  auto* password = fs.String("ch-password", envOr("ORVANEL_CH_PASSWORD", ""),
                             "ClickHouse password (default $ORVANEL_CH_PASSWORD)");
  auto* vdata = fs.String("vector-data", envOr("ORVANEL_VECTOR_DATA", "/var/lib/vector"),
                          "Vector data_dir for disk buffers (default $ORVANEL_VECTOR_DATA)");
  // This is the directory as Vector sees it, while --out is the one this process writes to. With
  // neither flag nor the variable set they differ: files go to <data>/vector, and the TLS paths in
  // the configuration begin with /etc/vector.
  auto* vdir = fs.String("vector-dir", envOr("ORVANEL_VECTOR_CONFIG", "/etc/vector"),
                         "where Vector sees the written files (mount --out there when running in Docker)");
  auto* api = fs.String("api", envOr("ORVANEL_VECTOR_API", ""),
                        "Vector API bind address, e.g. 127.0.0.1:8686 (empty disables; default $ORVANEL_VECTOR_API)");
  std::string default_metrics = std::string(ingest::DefaultMetricsAddress);
  // The flag's default stays empty so that the code below can tell an unset address. The render
  // options get the empty value as it is, while status and the wait for the reload put
  // default_metrics in its place.
  auto* metrics = fs.String("metrics", envOr("ORVANEL_VECTOR_METRICS", ""),
                            "loopback address where Vector's own metrics are exposed in the Prometheus format, for "
                            "`orvanel bench measure` (default $ORVANEL_VECTOR_METRICS, else " +
                                default_metrics + "; any other host is refused)");
  int64_t buffer_default = 0;
  // stoll throws on text that does not start with a number and on a value past the range. Both end
  // as 0, so a bad variable does not stop the command, not even status, which has no use for it.
  if (auto b = envOr("ORVANEL_VECTOR_BUFFER", ""); !b.empty()) {
    try {
      buffer_default = std::stoll(b);
    } catch (...) {
      buffer_default = 0;
    }
  }
  auto* buffer = fs.Int64("buffer", buffer_default, "disk buffer bytes for the ClickHouse sink (default $ORVANEL_VECTOR_BUFFER or 1 GiB)");
  auto* no_validate = fs.Bool("no-validate", false, "skip vector validate");
  auto* log_file = fs.String("log", envOr("ORVANEL_VECTOR_LOG", ""),
                             "Vector's log file, read for why it is down (status; default $ORVANEL_VECTOR_LOG, else "
                             "the journal of orvanel-vector.service)");
  auto* tls_cert = fs.String("tls-cert", envOr("ORVANEL_TLS_CERT", ""),
                             "the host's certificate, copied next to vector.yaml for inputs with TLS (default "
                             "$ORVANEL_TLS_CERT, or the one ACME exported)");
  auto* tls_key = fs.String("tls-key", envOr("ORVANEL_TLS_KEY", ""), "its private key (default $ORVANEL_TLS_KEY)");
  // Parsing starts after args[0], the subcommand. The flag pointers hold their defaults until this
  // call, so nothing may read them earlier.
  ORV_TRY(fs.Parse(Args(args.begin() + 1, args.end())));

  std::string dir = out->empty() ? *data + "/vector" : *out;
  if (sub == "status") return vectorStatusCmd(dir, *api, metrics->empty() ? default_metrics : *metrics, *log_file);

  if (sub == "render") ORV_CHECK(readsDataDir(*data, "the inputs"));
  auto opened = openStore(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  // The reference points into opened, which has to stay alive until the command returns.
  auto& store = **opened;
  ingest::RenderOptions ro;
  ro.ClickHouseEndpoint = *endpoint;
  ro.ClickHouseDatabase = *db;
  ro.ClickHouseTable = *table;
  ro.ClickHouseUser = *user;
  ro.DataDir = *vdata;
  ro.ConfigDir = *vdir;
  ro.APIAddress = *api;
  ro.MetricsAddress = *metrics;
  ro.BufferBytes = *buffer;
  // TLS paths are set only when both the certificate and the key are given. They name the copies
  // in Vector's view of the directory; the source files go to Apply as CertFile and KeyFile.
  if (!tls_cert->empty() && !tls_key->empty()) {
    ro.TLSCert = *vdir + "/tls.crt";
    ro.TLSKey = *vdir + "/tls.key";
  }
  if (sub == "render") {
    auto r = ingest::RenderStored(store, *password, ro);
    if (!r) return std::unexpected(std::move(r).error());
    writeAll(1, r->YAML);
    return base::kOk;
  }
  if (sub != "apply") return base::Failf("unknown vector subcommand {}", base::Quote(sub));

  ingest::ValidateFunc validate;
  // The search for Vector comes before Apply, so a host without it gets the error before Apply is
  // called. With --no-validate the function stays empty.
  if (!*no_validate) {
    auto runner = vector::Find();
    if (!runner) return base::Failf("{} (use --no-validate to write the config anyway)", runner.error().message());
    std::string seen_in = *vdir;
    // The runner and the path are captured by value, so the callback does not depend on this
    // block's locals, which are gone when Apply calls it. Its progress line goes to standard
    // error.
    validate = [r = *runner, seen_in](const base::Context& ctx, const std::string& staged) -> base::Status {
      writeAll(2, fmt::format("validating with {}\n", r.Describe()));
      return r.Validate(ctx, staged, seen_in);
    };
  }
  // One limit of 120 seconds covers the reading before, the apply with its validation, and the
  // wait for the reload. A slow validation leaves less time for the wait.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(120));
  std::string maddr = metrics->empty() ? default_metrics : *metrics;
  // The reload counts and the time are taken before Apply writes anything. Taken later, they could
  // already include the reload that AwaitReload is to notice.
  auto before = vector::ReadReloads(ctx, maddr);
  auto t = absl::Now();
  // No cluster file is read by this build: the node has no name. While its
  // engine's resource guard halts ingestion the inputs are rendered held, so
  // an apply from the shell does not undo the halt.
  if (auto st = openState(*data); st) {
    // The halt is a refinement and not a condition: when the state cannot be opened, the status
    // cannot be read or none is stored, the apply goes on with Halted left at its default.
    if (auto ns = guard::ReadNodeStatus(**st, ""); ns && ns->found && ns->status.Hold.Halted) {
      ro.Halted = true;
      printLine("ingestion is halted on this node (" + ns->status.Hold.Reason +
                "): the inputs are written held back until there is room");
    }
  }
  ingest::ApplyOptions ao;
  // The options are copied here, so Halted must be settled before this line.
  ao.RenderOptions = ro;
  ao.Password = *password;
  ao.OutDir = dir;
  ao.Validate = validate;
  ao.CertFile = *tls_cert;
  ao.KeyFile = *tls_key;
  auto applied = ingest::Apply(ctx, store, ao);
  if (!applied.status) return std::unexpected(applied.status.error());
  // The result is optional even on success; without one the printed path is put together from dir.
  printLine(fmt::format("wrote {} and {}", applied.result ? applied.result->path : dir + "/vector.yaml",
                        dir + "/secrets.json"));
  auto outcome = vector::AwaitReload(ctx, maddr, before, "orvanel-vector.service", std::chrono::seconds(10), t);
  std::string reason = outcome.detail.empty() ? "see journalctl -u orvanel-vector.service" : outcome.detail;
  if (outcome.state == "reloaded") {
    printLine("Vector reloaded the configuration");
    return base::kOk;
  }
  if (outcome.state == "refused") {
    return base::Failf("Vector refused the configuration and kept the old one running: {}", reason);
  }
  if (outcome.state == "down") {
    return base::Failf(
        "Vector stopped after taking the configuration (systemd restarts it into the same failure until the input is "
        "fixed): {}",
        reason);
  }
  // Every state but reloaded, refused and down ends here and counts as success: Apply has finished
  // by now, and only the news of the reload is absent.
  printLine(
      "Vector started with --watch-config reloads automatically (no reload was counted within 10 s: its metrics are "
      "not readable here, or it is not running)");
  return base::kOk;
}

}  // namespace orvanel::cmd
