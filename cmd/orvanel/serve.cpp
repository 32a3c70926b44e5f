// The serve command: settings from flags and ORVANEL_* variables, the start
// in its fixed order, the background loops, and the stop on the interrupt.
#include <absl/strings/ascii.h>
#include <absl/time/clock.h>
#include <arpa/inet.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cmd/orvanel/egress_install.h"
#include "cmd/orvanel/serve.h"
#include "cmd/orvanel/serve_acme.h"
#include "cmd/orvanel/serve_cluster.h"
#include "cmd/orvanel/serve_replicas.h"
#include "cmd/orvanel/serve_loops.h"
#include "internal/acme/acme.h"
#include "internal/agentbuilds/builds.h"
#include "internal/apps/api/api.h"
#include "internal/apps/prepare.h"
#include "internal/auth/api/api.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/base/memory.h"
#include "internal/base/text.h"
#include "internal/baseline/api/api.h"
#include "internal/baseline/manager.h"
#include "internal/catalogue/api/api.h"
#include "internal/ch/client.h"
#include "internal/cluster/versions.h"
#include "internal/confgit/open.h"
#include "internal/connector/run.h"
#include "internal/dashboard/api/api.h"
#include "internal/dashboard/store.h"
#include "internal/deploy/api/api.h"
#include "internal/deploy/registry.h"
#include "internal/destinations/api/api.h"
#include "internal/detections/api/api.h"
#include "internal/detections/store.h"
#include "internal/egress/api/api.h"
#include "internal/egress/egress.h"
#include "internal/extract/api/api.h"
#include "internal/extract/store.h"
#include "internal/firewall/api/adapters.h"
#include "internal/firewall/api/api.h"
#include "internal/firewall/api/health.h"
#include "internal/fsutil/fsutil.h"
#include "internal/firewall/api/ingest_view.h"
#include "internal/firewall/guard.h"
#include "internal/geoip/api/api.h"
#include "internal/geoip/manager.h"
#include "internal/guard/api/api.h"
#include "internal/guard/guard.h"
#include "internal/guard/probe.h"
#include "internal/cluster/api/api.h"
#include "internal/health/api/api.h"
#include "internal/hec/front.h"
#include "internal/history/api/api.h"
#include "internal/hostpaths/paths.h"
#include "internal/inbox/api/api.h"
#include "internal/ingest/api/api.h"
#include "internal/ingest/library/api/api.h"
#include "internal/ingest/ports.h"
#include "internal/ingest/render.h"
#include "internal/ingest/store.h"
#include "internal/localca/ca.h"
#include "internal/install/clickhouse_egress.h"
#include "internal/cluster/membership.h"
#include "internal/install/summary.h"
#include "internal/install/unixfs.h"
#include "internal/intel/api/api.h"
#include "internal/intel/api/detection.h"
#include "internal/intel/manager.h"
#include "internal/jobs/api/api.h"
#include "internal/limits/limits.h"
#include "internal/logx/logx.h"
#include "internal/lookup/api/api.h"
#include "internal/lookup/engine.h"
#include "internal/lookup/store.h"
#include "internal/lookup/sync.h"
#include "internal/macro/api/api.h"
#include "internal/macro/macro.h"
#include "internal/notify/api/api.h"
#include "internal/release/api/api.h"
#include "internal/release/manifest.h"
#include "internal/retention/api/api.h"
#include "internal/retention/dropexported.h"
#include "internal/retention/reconcile.h"
#include "internal/retention/store.h"
#include "internal/routes/host/host.h"
#include "internal/routes/routes.h"
#include "internal/saved/api/api.h"
#include "internal/saved/mail.h"
#include "internal/schema/replicated.h"
#include "internal/search/api/api.h"
#include "internal/selfmetrics/collector.h"
#include "internal/selfmetrics/engine.h"
#include "internal/server/server.h"
#include "internal/sso/api/api.h"
#include "internal/sso/store.h"
#include "internal/state/clickhouse.h"
#include "internal/storage/export_ledger.h"
#include "internal/storage/export_ready.h"
#include "internal/storage/storage.h"
#include "internal/summary/api/api.h"
#include "internal/summary/summary.h"
#include "internal/support/api/api.h"
#include "internal/support/host/bundle.h"
#include "internal/support/settings.h"
#include "internal/vuln/api/api.h"

namespace orvanel::cmd {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// mkdir -p with mode 0750 for what is made.
base::Status MkdirAll(const std::string& dir) {
  std::string path;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t next = dir.find('/', i);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    i = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
      return base::Failf("mkdir {}: {}", path, base::ErrnoText(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Failf("stat {}: {}", dir, base::ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return base::Failf("mkdir {}: not a directory", dir);
  return {};
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto c = s.find(',');
    out.emplace_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s.remove_prefix(c + 1);
  }
  return out;
}

void PrintFirstRun(const std::string& password) {
  std::string block = fmt::format(
      "\n  First run: created the admin account.\n    username: admin\n    password: {}\n"
      "  Sign in and change it; this password is not stored and will not be shown again.\n\n",
      password);
  std::string_view out = block;
  while (!out.empty()) {
    ssize_t n = ::write(2, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    out.remove_prefix(static_cast<size_t>(n));
  }
}

// A base-10 integer as Go's strconv reads it: an optional sign, digits, and
// nothing else.
template <typename T>
std::optional<T> ParseInteger(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

bool isLoopback(std::string_view addr) {
  // host:port with the host in brackets when it holds ":".
  std::string_view host;
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // too many colons
  }
  std::string h(host);
  std::string lower = absl::AsciiStrToLower(h);
  if (lower == "localhost") return true;
  unsigned char buf[16];
  if (::inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kLoop6, 16) == 0) return true;
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

int requestBudget(std::string_view text) {
  text = base::TrimASCIISpace(text);
  if (text.empty()) return 0;
  if (text == "0" || text == "off") return -1;
  auto n = ParseInteger<int>(text);
  if (!n || *n < 0) return 0;
  return *n;
}

nanoseconds envDuration(std::string_view name, nanoseconds def) {
  std::string v = Getenv(name);
  if (v.empty()) return def;
  auto d = base::ParseDuration(v);
  if (!d) return def;
  return std::chrono::duration_cast<nanoseconds>(*d);
}

int64_t envInt64(std::string_view name, int64_t def) {
  auto n = ParseInteger<int64_t>(Getenv(name));
  return n ? *n : def;
}

namespace {

// The front as the inputs area sees it.
class frontView : public ingest::api::HECFront {
 public:
  explicit frontView(std::shared_ptr<hec::Front> f) : f_(std::move(f)) {}
  std::string Error(std::string_view input) const override { return f_->Error(input); }
  void Refresh() override { f_->Refresh(); }

 private:
  std::shared_ptr<hec::Front> f_;
};

// An audit call of the engine itself: actor "system", via "engine".
std::function<void(std::string_view, std::map<std::string, json::Value>)> engineAudit(
    std::shared_ptr<auth::Audit> audit) {
  return [audit](std::string_view event, std::map<std::string, json::Value> details) {
    auth::AuditEvent e;
    e.Event = std::string(event);
    e.Actor = "system";
    e.Via = "engine";
    e.OK = true;
    e.Details = std::move(details);
    audit->Log(std::move(e));
  };
}

// The collector of the engine's own measurements. The disk "data" is the
// engine's data directory (an installation's is /var/lib/orvanel, which its
// --data names).
selfmetrics::Options selfMetricsOptions(const ch::Client& client, const std::string& db, const std::string& table,
                                        std::chrono::nanoseconds interval, const std::string& data,
                                        std::shared_ptr<logx::Logger> log) {
  return {.Client = client,
          .DB = db,
          .Table = table,
          .Interval = interval,
          .Disks = {{"data", data}},
          .Services = {{.Name = "engine", .Unit = "orvanel.service", .Self = true},
                       {.Name = "vector", .Unit = "orvanel-vector.service", .Command = "vector"},
                       {.Name = "clickhouse", .Unit = "orvanel-clickhouse.service", .Command = "clickhouse"}},
          .VectorMetrics = envOr("ORVANEL_VECTOR_METRICS", ingest::DefaultMetricsAddress),
          .SearchUser = envOr("ORVANEL_CH_SEARCH_USER", "orvanel_search"),
          .Logger = std::move(log)};
}

}  // namespace

ingest::api::VectorSettings vectorSettings(const std::string& data, const std::string& config_flag,
                                           const std::string& ch_endpoint, const std::string& db,
                                           const std::string& table, const std::string& cert,
                                           const std::string& key) {
  ingest::api::VectorSettings v;
  v.OutDir = config_flag.empty() ? data + "/vector" : config_flag;
  v.Render.ClickHouseEndpoint = ch_endpoint;
  v.Render.ClickHouseDatabase = db;
  v.Render.ClickHouseTable = table;
  v.Render.ClickHouseUser = envOr("ORVANEL_CH_USER", "default");
  v.Render.DataDir = envOr("ORVANEL_VECTOR_DATA", "/var/lib/vector");
  v.Render.ConfigDir = envOr("ORVANEL_VECTOR_CONFIG", "/etc/vector");
  v.Render.APIAddress = Getenv("ORVANEL_VECTOR_API");
  v.Render.MetricsAddress = Getenv("ORVANEL_VECTOR_METRICS");
  v.Render.BufferBytes = envInt64("ORVANEL_VECTOR_BUFFER", 0);
  if (!cert.empty() && !key.empty()) {
    v.Render.TLSCert = v.Render.ConfigDir + "/tls.crt";
    v.Render.TLSKey = v.Render.ConfigDir + "/tls.key";
    v.TLSCert = cert;
    v.TLSKey = key;
  }
  v.Password = Getenv("ORVANEL_CH_PASSWORD");
  v.Unit = "orvanel-vector.service";
  v.LogFile = Getenv("ORVANEL_VECTOR_LOG");
  return v;
}

void logMasterKey(const logx::Logger& log) {
  if (!process().master_key_path.empty()) {
    log.Info("master key loaded; stored secrets are encrypted with it", {{"from", process().master_key_path}});
  } else if (std::string_view why = masterKey().Why(); !why.empty()) {
    // A key file that is there and refused: what is wrong with it, not where
    // to put one.
    log.Warn("the master key was refused; new secrets cannot be stored until it loads", {{"err", std::string(why)}});
  } else {
    log.Warn("no master key found; new secrets cannot be stored until there is one",
             {{"hint", "set ORVANEL_MASTER_KEY to a key file (orvanel install makes one on a host)"}});
  }
}

base::Status serveCmd(const Args& args) {
  // Before the engine's threads start, so their arenas follow it.
  base::AllocatorDefaults();
  FlagSet fs("serve");
  auto* addr = fs.String("addr", envOr("ORVANEL_ADDR", "127.0.0.1:8000"), "listen address (default $ORVANEL_ADDR)");
  auto* dsn = fs.String("dsn", defaultDSN(), "ClickHouse HTTP URL");
  fs.ShowDefault("dsn", ch::Redact(defaultDSN()));  // the help never shows the password
  auto* db = fs.String("db", "orvanel", "ClickHouse database");
  auto* data = fs.String("data", defaultDataDir(),
                         "data directory: inputs, sourcetypes, dashboards, users, sessions, audit log");
  auto* store = fs.String("store", envOr("ORVANEL_STORE", "files"),
                          "where the state lives: files (the data directory, one engine) or clickhouse "
                          "(orvanel_meta, shared by every engine on it; docs/STORE.md) (default $ORVANEL_STORE)");

  // 2. The search limits give the defaults of the next two flags.
  auto lim = searchLimits();
  if (!lim) return std::unexpected(std::move(lim).error());

  // 3.
  auto* max_events =
      fs.Int("max-events", lim->Events, "hard cap on raw events per search (default $ORVANEL_MAX_EVENTS)");
  auto* timeout = fs.Duration("timeout", lim->EngineTimeout(),
                              "search timeout; past it the engine kills the query (default $ORVANEL_SEARCH_TIMEOUT "
                              "plus a margin)");
  auto* tls_cert = fs.String("tls-cert", Getenv("ORVANEL_TLS_CERT"),
                             "TLS certificate file; with --tls-key, serve HTTPS (default $ORVANEL_TLS_CERT)");
  auto* tls_key = fs.String("tls-key", Getenv("ORVANEL_TLS_KEY"), "TLS private key file (default $ORVANEL_TLS_KEY)");
  auto* tls_ca = fs.String("tls-ca", envOr("ORVANEL_TLS_CA", hostpaths::Paths{}.CACert()),
                           "the installation's CA file; collectors are given it to trust when it issued --tls-cert, "
                           "else the CA certificates --tls-cert carries after its own, else the certificate itself, "
                           "which they refuse once it is renewed (default $ORVANEL_TLS_CA)");
  auto* acme_domains =
      fs.String("acme-domains", Getenv("ORVANEL_ACME_DOMAINS"),
                "comma-separated DNS names to get a public certificate for from an ACME CA; the certificate files "
                "above are then the fallback (default $ORVANEL_ACME_DOMAINS)");
  auto* acme_email = fs.String("acme-email", Getenv("ORVANEL_ACME_EMAIL"),
                               "the ACME account's contact; setting it accepts the CA's terms of service (default "
                               "$ORVANEL_ACME_EMAIL)");
  auto* acme_dir = fs.String("acme-dir", Getenv("ORVANEL_ACME_DIR"),
                             "where ACME keeps its account, certificates and the exported current.crt and current.key "
                             "(default $ORVANEL_ACME_DIR or <data>/acme)");
  auto* acme_directory = fs.String("acme-directory", Getenv("ORVANEL_ACME_DIRECTORY"),
                                   "the CA's directory URL (default $ORVANEL_ACME_DIRECTORY, else Let's Encrypt)");
  auto* acme_http = fs.String("acme-http", Getenv("ORVANEL_ACME_HTTP"),
                              "also listen here for HTTP-01 challenges and redirect the rest to https, e.g. "
                              "0.0.0.0:80; empty answers TLS-ALPN-01 on the main port only (default "
                              "$ORVANEL_ACME_HTTP)");
  auto* metrics_interval =
      fs.Duration("metrics-interval", envDuration("ORVANEL_METRICS_INTERVAL", seconds(10)),
                  "how often to sample the host, the services and ClickHouse into index=_metrics; 0 turns it off "
                  "(default $ORVANEL_METRICS_INTERVAL)");
  auto* secure_cookies =
      fs.Bool("secure-cookies", false, "mark the session cookie Secure even without --tls-cert (behind a TLS proxy)");
  auto* support_server = fs.String("support-server", envOr("ORVANEL_SUPPORT_SERVER", support::kSupportServer),
                                   "where support cases are opened from the UI (default $ORVANEL_SUPPORT_SERVER)");
  auto* cluster_ca = fs.String("cluster-ca", envOr("ORVANEL_CLUSTER_CA", "/etc/orvanel/tls/ca.crt"),
                               "on a cluster node, the CA the other nodes' ClickHouse certificates chain to (default "
                               "$ORVANEL_CLUSTER_CA)");
  auto* vector_config = fs.String("vector-config", Getenv("ORVANEL_VECTOR_CONFIG"),
                                  "directory of vector.yaml and secrets.json the Inputs page writes (default "
                                  "$ORVANEL_VECTOR_CONFIG or <data>/vector)");
  auto* vector_ch = fs.String("vector-ch-endpoint", envOr("ORVANEL_VECTOR_CH_ENDPOINT", "http://127.0.0.1:8123"),
                              "ClickHouse URL as Vector sees it (default $ORVANEL_VECTOR_CH_ENDPOINT)");
  if (auto st = fs.Parse(args); !st) return st;

  // 4.
  if (tls_cert->empty() != tls_key->empty()) return base::Fail("--tls-cert and --tls-key go together");

  // 5.
  auto log = logx::New(logx::Stderr(), logx::Format());

  // 6. The agent builds (ORVANEL_AGENT_DIR, else the carried ones); without
  // them the engine serves on and offers none.
  std::shared_ptr<const agentbuilds::Set> agent_builds;
  if (auto set = agentbuilds::Load(Getenv("ORVANEL_AGENT_DIR"))) {
    agent_builds = std::move(*set);
  } else {
    log->Warn("agent builds not offered", {{"err", set.error()}});
  }

  // 7. ACME.
  std::string cert_file = *tls_cert, key_file = *tls_key;
  std::unique_ptr<acme::Manager> acme_mgr;
  if (!acme_domains->empty()) {
    if (acme_dir->empty()) *acme_dir = *data + "/acme";
    acme::Options o;
    o.Domains = SplitComma(*acme_domains);
    o.Email = *acme_email;
    o.CacheDir = *acme_dir;
    o.DirectoryURL = *acme_directory;
    o.FallbackCert = *tls_cert;
    o.FallbackKey = *tls_key;
    o.Logger = log;
    auto m = acme::Manager::New(std::move(o));
    if (!m) return std::unexpected(std::move(m).error());
    acme_mgr = std::move(*m);
    cert_file = acme_mgr->CertFile();
    key_file = acme_mgr->KeyFile();
  }
  bool tls_on = !cert_file.empty() || acme_mgr;
  // A certificate the listener could not load ends the start here, before
  // anything runs or says it listens.
  if (!acme_mgr && !cert_file.empty()) {
    if (auto cert = server::Certificate::LoadFiles(cert_file, key_file); !cert) {
      return std::unexpected(std::move(cert).error());
    }
  }

  // 8. ClickHouse; the engine never stops because it is down at start.
  auto client = ch::Client::Open(*dsn, *db);
  if (!client) return std::unexpected(std::move(client).error());
  {
    auto ping = client->Ping(base::Context::Background().WithTimeout(seconds(5)));
    if (!ping) {
      log->Warn("ClickHouse is not reachable yet", {{"dsn", ch::Redact(*dsn)}, {"err", ping.error()}});
    } else {
      log->Info("ClickHouse connected", {{"version", *ping}, {"dsn", ch::Redact(*dsn)}, {"database", *db}});
    }
  }

  // 9.
  if (auto st = MkdirAll(*data); !st) return st;
  // Held for the engine's life: a restore refuses to swap the trees under it.
  auto engine_lock = install::lockEngine(*data + "/.engine.lock", true);
  if (!engine_lock) {
    log->Warn("the data directory's engine lock is not held", {{"data", *data}, {"err", engine_lock.error()}});
  }

  // 10. The last installer run's summary, logged once.
  if (auto logged = install::LogInstallSummary(*log, *data + "/install-summary.json"); !logged.status) {
    log->Warn("install summary", {{"err", logged.status.error()}});
  }

  // 11.
  backendOverride() = *store;
  auto opened = openStores(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  stores& s = *opened;

  // 12.
  if (auto* chs = dynamic_cast<state::ClickHouse*>(s.state.get())) {
    chs->SetOnError([log](const base::Error& e) {
      log->Warn("state: the poll of orvanel_meta failed; serving from memory", {{"err", e}});
    });
  }
  log->Info("state store", {{"backend", *store}});

  // 13. The process-wide egress manager takes the engine's logger, the egress
  // store and the engine's own hosts and ports. Until the settings name a
  // bundle it trusts the CA bundle the environment names, as the system's
  // certificate pool does.
  // The settings store keeps the state store alive; the API saves through
  // the same one.
  struct servedEgress : egress::Source {
    std::shared_ptr<state::Store> docs;
    std::shared_ptr<egress::Store> store;
    servedEgress(std::shared_ptr<state::Store> d, const secrets::Key& k)
        : docs(std::move(d)), store(std::make_shared<egress::Store>(*docs, k)) {}
    egress::Loaded Load() override { return store->Load(); }
    std::string Version() override { return store->Version(); }
  };
  auto served_egress = std::make_shared<servedEgress>(s.state, masterKey());
  {
    egress::Manager& em = egress::Default();
    em.SetLogger(log);
    em.OnLoad(egressCacheWriter(*data, log));
    if (auto err = em.Use(served_egress)) {
      log->Warn("the outbound setting could not be read in full; what could be read applies",
                {{"err", egress::Redact(err->message())}});
    }
    em.SetAlwaysDirect(alwaysDirectHosts(*dsn));
    em.SetProtectedPorts(protectedPorts(*dsn, *addr));
    logReleaseRoute(em, *log);
  }
  if (std::string bundle = Getenv("SSL_CERT_FILE"); !bundle.empty() && egress::Default().CABundle().empty()) {
    egress::Default().SetCABundle(bundle);
  }

  // 14.
  logMasterKey(*log);

  // 15. The inputs store seals event-collector secrets with the master key
  // (openStores).
  std::shared_ptr<ingest::Store> ingest_store = s.ingest;
  // Vector's configuration carries the firewall rules of its inputs.
  if (ingest_store) ingest_store->Firewall = firewall::api::IngestFirewall();
  // Secrets an older engine or a hand edit left in the clear are sealed now.
  if (ingest_store) {
    auto sealed = ingest_store->EncryptSecrets();
    if (!sealed) {
      log->Warn("encrypting the HEC token secrets failed", {{"err", sealed.error()}});
    } else if (*sealed > 0) {
      log->Info("encrypted the HEC token secrets in inputs.json with the master key", {{"inputs", int64_t{*sealed}}});
    }
  }

  // 16.
  std::string data_dir = *data;
  s.auth->OnError = [log, data_dir](const base::Error& e) {
    log->Error("auth store write failed", {{"data", data_dir}, {"err", e}});
  };
  s.macros->InstallExpander();
  s.lookups->Key = masterKey();

  // 17. The retention reconciler; it leads alone until the cluster area
  // gives it the lease and the shards.
  auto retention_opened = retention::OpenStore(*s.state);
  if (!retention_opened) return base::Wrap(retention_opened.error(), "retention policy");
  std::shared_ptr<retention::Store> retention_store = std::move(*retention_opened);
  std::shared_ptr<retention::Reconciler> reconciler = retention::New(*retention_store, *client, *db, log);
  // Exported days leave the table only once the export ledger records them.
  auto export_ledger = std::make_shared<storage::LedgerRecord>(*s.state, storage::ExportShard("/"));
  reconciler->Exports = export_ledger.get();

  // 18.
  std::shared_ptr<auth::Audit> audit = auth::NewAudit(*data);

  // 19. The cluster view: with a cluster file, the node's name, its events
  // table and the lease the leader-only loops follow; else a single node
  // that leads.
  const clusterTimes cluster_times = clusterTimesFromEnv();
  auto cluster_opened = openCluster(Getenv("ORVANEL_ROOT").empty() ? std::string("/") : Getenv("ORVANEL_ROOT"),
                                    s.state, cluster_times);
  if (!cluster_opened) return base::Fail(std::move(cluster_opened).error());
  servedCluster cluster_view = std::move(*cluster_opened);
  std::string events_table = cluster_view.events_table;
  std::string node_name = cluster_view.node_name;
  std::function<bool()> leader = cluster_view.leader;
  if (cluster_view.local) {
    reconciler->Leader = leader;
    log->Info("cluster node", {{"cluster", cluster_view.local->Name}, {"node", node_name}, {"events", events_table}});
  }

  // 20. The configuration history; without git, or when it cannot open, the
  // engine runs without one.
  std::shared_ptr<confgit::Repo> confgit_repo;
  {
    auto opened = confgit::Open(base::Context::Background().WithTimeout(std::chrono::minutes(1)),
                                {.Dir = *data, .State = s.state, .Logger = log, .Leader = leader});
    if (!opened) {
      log->Error("the configuration history cannot open; changes are not versioned", {{"err", opened.error()}});
    } else if (!(*opened)->Available()) {
      log->Warn("the configuration history is off", {{"err", (*opened)->Err()}});
    } else {
      confgit_repo = *opened;
    }
  }

  // 21.
  audit->OnError = [log](const base::Error& e) { log->Error("audit log write failed", {{"err", e}}); };

  // 22. The first administrator.
  auto admin = s.auth->EnsureAdmin();
  if (!admin) return std::unexpected(std::move(admin).error());
  if (admin->Created) {
    PrintFirstRun(admin->Password);
    auth::AuditEvent e;
    e.Event = "user.create";
    e.Actor = "system";
    e.Via = "cli";
    e.Target = "admin";
    e.OK = true;
    e.Details = {{"role", json::Value("admin")}, {"first_run", json::Value(true)}};
    audit->Log(std::move(e));
  }

  // 23. The listener firewall. Its trusted proxies are the sign-in
  // settings' (cfg.SSO), filled in below before its loop starts.
  auto fw_proxies = std::make_shared<std::shared_ptr<const server::TrustedProxies>>();
  firewall::Options fw_opts;
  fw_opts.State = s.state;
  fw_opts.CacheFile = data_dir + "/firewall.cache.json";
  fw_opts.Node = node_name;
  fw_opts.Logger = log;
  fw_opts.Proxies = [fw_proxies] { return firewall::api::proxyEntries(fw_proxies->get()); };
  fw_opts.Off = firewall::OffFromEnv();
  fw_opts.Audit = firewall::api::AuditHook(audit, confgit_repo);
  // Tests only: the firewall's end-to-end test waits for refreshes.
  fw_opts.RefreshEvery = envDuration("ORVANEL_TEST_FIREWALL_REFRESH", nanoseconds::zero());
  std::shared_ptr<firewall::Guard> fw = firewall::New(std::move(fw_opts));
  fw->Load(base::Context::Background().WithTimeout(std::chrono::seconds(15)));

  // 24.
  if (!tls_on && !isLoopback(*addr)) {
    log->Warn(
        "TLS is off on a non-loopback address; passwords and session cookies travel in the clear. Use "
        "--tls-cert/--tls-key or a TLS proxy.",
        {{"addr", *addr}});
  }

  // 25.
  bool own_search_user = false;
  ch::Client search = searchClient(*client, &own_search_user);
  if (!own_search_user) {
    log->Warn(
        "no search user configured (ORVANEL_CH_SEARCH_USER); searches run as the main ClickHouse user, without the "
        "search profile's limits");
  } else {
    log->Info("searches run as the ClickHouse search user", {{"user", search.User()}});
  }

  // 26. The replica picker, on a host with a cluster file: it builds its
  // clients now and dials only from its probe loop.
  const std::string cluster_root = Getenv("ORVANEL_ROOT").empty() ? std::string("/") : Getenv("ORVANEL_ROOT");
  const std::optional<cluster::Local>& cluster_file = cluster_view.local;
  std::shared_ptr<cluster::Picker> picker;
  std::shared_ptr<pickerAdapter> replicas;
  if (cluster_file) {
    picker = std::make_shared<cluster::Picker>();
    picker->Local = {.Node = cluster_file->This,
                     .Local = true,
                     .Client = std::make_shared<const ch::Client>(*client),
                     .Search = std::make_shared<const ch::Client>(search)};
    picker->Database = *db;
    picker->Logger = log;
    auto opener = engineOpener(cluster_root, *cluster_ca, *client, search);
    if (!opener) {
      log->Warn("cluster CA not readable; searches stay on this node's replica",
                {{"path", *cluster_ca}, {"err", opener.error()}});
    } else {
      picker->Open = std::move(*opener);
    }
    picker->Keeper = engineKeeper(cluster_root, *cluster_ca);
    picker->SetMembership(*cluster_file);
    replicas = std::make_shared<pickerAdapter>(picker);
    reconciler->Shards = [picker] { return retentionShards(*picker); };
    cluster_view.applied = [picker](const cluster::Membership& m) { picker->SetMembership(m); };
  }

  // 27 to 30: the resource guard, the event-collector front, the Vector
  // settings and the area managers.
  // The guard's hooks reach the server's parts once routes::New made them;
  // until then each does nothing.
  auto guard_hooks = std::make_shared<guard::api::Hooks>();
  guard_hooks->State = s.state;
  guard_hooks->Client = *client;
  guard_hooks->Log = log;
  std::vector<guard::Use> watched = {{data_dir, "the engine's data"}};
  if (std::string vbuf = envOr("ORVANEL_VECTOR_DATA", "/var/lib/vector"); std::filesystem::is_directory(vbuf)) {
    watched.push_back({vbuf, "Vector's buffer"});
  }
  auto prober = std::make_shared<guard::HostProber>(std::move(watched), *client, *db);
  guard::Options guard_opts;
  guard_opts.Node = node_name;
  guard_opts.State = s.state.get();
  guard_opts.Prober = prober.get();
  guard_opts.Planner = guard::Planner{
      .Client = *client, .DB = *db, .ColdVolume = storage::ColdVolume("/"), .State = s.state.get(), .Node = node_name};
  guard_opts.Logger = log;
  guard_opts.Audit = engineAudit(audit);
  guard_opts.OnHold = [guard_hooks](const guard::Hold& h) { guard_hooks->GuardHold(h); };
  guard_opts.Shed = [guard_hooks](const base::Context& c) { return guard_hooks->GuardShed(c); };
  guard_opts.UDPDropped = [guard_hooks](const base::Context& c) { return guard_hooks->GuardUDPDropped(c); };
  guard_opts.Vector = [guard_hooks] { return guard_hooks->GuardVector(); };
  guard_opts.Exported = [retention_store]() -> std::vector<std::string> {
    auto p = retention_store->Policy();
    return p ? p->Export : std::vector<std::string>{};
  };
  guard_opts.GraceOnStart = guard::FirstStart(s.state.get(), node_name, base::kZeroTime);
  // The prober lives as long as the guard that reads it.
  std::shared_ptr<guard::Guard> resource_guard(guard::New(std::move(guard_opts)).release(),
                                               [prober](guard::Guard* g) { delete g; });
  auto halted = [resource_guard] { return guard::api::ingestHalted(resource_guard.get()); };
  guard_hooks->Halted = halted;

  hec::Options front_opts;
  front_opts.Logger = log;
  front_opts.CertFile = cert_file;
  front_opts.KeyFile = key_file;
  front_opts.Load = [ingest_store] { return ingest_store->Inputs(); };
  front_opts.HaltRetry = 30;
  front_opts.Halt = [halted] {
    auto [h, why] = halted();
    return hec::Halt{h, std::move(why)};
  };
  front_opts.Firewall = firewall::api::FrontFirewall(fw);
  std::shared_ptr<hec::Front> front = hec::Front::New(std::move(front_opts));
  auto vector_settings = std::make_shared<ingest::api::VectorSettings>(
      vectorSettings(*data, *vector_config, *vector_ch, *db, events_table, cert_file, key_file));
  vector_settings->Front = std::make_shared<frontView>(front);
  vector_settings->Halted = halted;
  guard_hooks->Vector = vector_settings;

  // The configuration record.
  server::Config cfg;
  cfg.KeepJobs = true;
  cfg.Client = *client;
  cfg.SearchClient = search;
  cfg.Database = *db;
  cfg.State = s.state;
  cfg.ClusterState = s.state;
  cfg.EventsTable = events_table;
  cfg.SSO = s.sso;
  cfg.StoreBackend = *store;
  cfg.Audit = audit;
  cfg.Version = std::string(release::Version());
  cfg.Logger = log;
  cfg.SecureCookies = tls_on || *secure_cookies;
  cfg.NoHSTS = Getenv("ORVANEL_HSTS") == "off";
  cfg.BudgetPerMinute = requestBudget(Getenv("ORVANEL_REQUEST_BUDGET"));
  cfg.MaxEvents = *max_events;
  cfg.Timeout = *timeout;
  cfg.Limits = *lim;
  cfg.SupportServer = *support_server;
  cfg.Leader = leader;
  cfg.Node = node_name;
  cfg.UpdateCheck = Getenv("ORVANEL_UPDATE_CHECK");
  // A rehearsal tree in place of "/": the host documents the pages read
  // (backups, installed versions) and the helper socket lie under it.
  cfg.Root = Getenv("ORVANEL_ROOT");
  const std::string install_root = cfg.Root.empty() ? std::string("/") : cfg.Root;
  cfg.Firewall = firewall::api::ServerFirewall(fw);
  cfg.ConfGit = confgit_repo;
  *fw_proxies = cfg.SSO;

  // Agents name their own protocol at the hello and are asked for a client
  // certificate; whatever else serves the listener decides first.
  cfg.WrapTLS = deploy::api::AgentTLS;

  // 31.
  if (acme_mgr) {
    cfg.TLSConfig = acmeListenerTLS(*acme_mgr);
    cfg.ACMEDirectory = acme_directory->empty() ? std::string(acme::kDefaultDirectory) : *acme_directory;
  }

  // 32.
  routes::Areas areas;
  areas.Accounts->Auth = s.auth;
  areas.Macros->Macros = s.macros;
  areas.Dashboards = s.dashboards;
  // A store that shares the settings store's life.
  areas.Egress->Store = std::shared_ptr<egress::Store>(served_egress, served_egress->store.get());
  // ClickHouse's outbound files are the installer's to render; the routes show their state.
  areas.Egress->ClickHouseState = install::ClickHouseEgressState;
  areas.Inbox->Inbox = s.inbox;
  areas.Destinations->Inbox = s.inbox;
  areas.Extractions = s.extractions;
  s.baselines->DB = *db;
  s.baselines->Logger = log;
  if (picker) s.baselines->Nodes = [picker] { return baselineNodes(*picker); };
  areas.Baselines = s.baselines;
  s.summaries->Database = *db;
  s.summaries->Logger = log;
  // A fill reads the replicas a search would, and is held while one of them
  // may lack acknowledged events.
  if (picker) s.summaries->ReadsConfirmed = [picker](const base::Context& c) { return picker->ReadsConfirmed(c); };
  // Tests only: a browser test cannot wait out two minutes a bucket.
  if (auto settle = envDuration("ORVANEL_TEST_SUMMARY_SETTLE", nanoseconds::zero()); settle > nanoseconds::zero()) {
    s.summaries->Settle = absl::FromChrono(settle);
  }
  areas.Summaries = s.summaries;
  areas.Mail->Mail = s.mail;
  areas.Retention->Reconciler = reconciler;
  // Exports are written by the host's backup runs to its backup target.
  areas.Retention->NoExport = [] { return storage::NoExportReason("/"); };
  areas.Agents->Registry = s.deploy;
  areas.Agents->Inputs = s.ingest;
  areas.Agents->IngestHalted = halted;
  areas.Agents->AgentBuilds = agent_builds;
  {
    // Read at every call: a replaced certificate counts from the next request.
    std::string engine_cert = *tls_cert, ca_file = *tls_ca;
    bool acme_on = acme_mgr != nullptr;
    auto trust = [engine_cert, ca_file, acme_on] { return agentbuilds::Trust(ca_file, engine_cert, acme_on); };
    auto pin = [engine_cert, acme_on] { return acme_on || engine_cert.empty() ? std::string() : agentbuilds::Pin(engine_cert); };
    areas.Agents->AgentTrust = trust;
    areas.Agents->AgentPin = pin;
    // The file on this host that holds what collectors are given to trust.
    auto trust_file = [engine_cert, ca_file, acme_on] { return agentbuilds::TrustFile(ca_file, engine_cert, acme_on); };
    areas.Agents->AgentCAFile = trust_file;
    areas.Accounts->AgentCAFile = trust_file;
    // Collectors given the certificate itself trust that one alone: a
    // renewed certificate is refused until they have it.
    if (agentbuilds::TrustsItself(ca_file, engine_cert, acme_on)) {
      log->Warn("collectors trust this engine's certificate itself, not a CA: after it is renewed they refuse the "
                "new one until agent.json has it; --tls-ca (ORVANEL_TLS_CA) naming the CA that issued it, or the "
                "certificate file carrying that CA after the certificate, lets them go on",
                {{"cert", engine_cert}});
    }
    areas.Agents->ServesTLS = [tls_on] { return tls_on; };
    areas.Accounts->AgentTrust = [trust] { return trust().second; };
    areas.Accounts->AgentPin = pin;
    // The inputs' TLS listeners serve the engine's certificate too.
    areas.Inputs->TLSPublic = [trust] { return trust().second; };
    areas.Inputs->TLSCAFile = trust_file;
  }
  s.deploy->Log = log;
  areas.ConfigHistory = confgit_repo;
  areas.SSOStore = s.sso;
  areas.Saved->Saved = s.saved;
  areas.Saved->Mail = saved::MailerOf(s.mail);
  s.baselines->Saved = s.saved;
  // The GeoIP manager, with the state store (without one nothing can be loaded).
  std::shared_ptr<geoip::Manager> geo;
  if (s.state) {
    geo = std::make_shared<geoip::Manager>();
    geo->State = s.state.get();
    geo->DB = *db;
    geo->Dir = data_dir;
    geo->Logger = log;
    if (picker) geo->Nodes = [picker] { return geoipNodes(*picker); };
    areas.GeoIP->GeoIP = geo;
  }
  areas.Apps->Apps = s.apps;
  areas.Apps->Ingest = s.ingest;
  areas.Apps->Library = envOr("ORVANEL_APP_LIBRARY", "");
  // The connector runs, when there are apps to run and inputs to read.
  std::shared_ptr<connector::connectorState> connector_runs;
  if (s.apps && s.apps->St && s.ingest) {
    connector_runs = std::make_shared<connector::connectorState>(connector::RunOptions{
        .Ingest = s.ingest,
        .St = s.apps->St,
        .Apps = apps::RunnerApps(s.apps),
        .Leader = leader,
        .IngestHalted = halted,
        .Log = log,
    });
    areas.Apps->ConnectorStatuses = [connector_runs] { return connector_runs->StatusesJSON(); };
  }
  // The threat-intelligence manager, over the same store and the nodes the
  // GeoIP dictionaries live on (which New fills); its built-in detection
  // registers here.
  std::shared_ptr<intel::Manager> intel_mgr;
  if (s.state) {
    intel_mgr = std::make_shared<intel::Manager>();
    intel_mgr->State = s.state.get();
    intel_mgr->DB = *db;
    intel_mgr->Key = masterKey();
    intel_mgr->Logger = log;
    intel_mgr->Nodes = [geo] {
      return intel::api::intelNodes(geo && geo->Nodes ? geo->Nodes() : std::vector<geoip::Node>{});
    };
    intel::api::registerIntelDetection(intel_mgr);
    areas.Intel = intel_mgr;
  }
  // Built-in detections register before this; their documents are made or
  // refreshed here.
  if (auto st = s.detections->EnsureBuiltins("orvanel"); !st) {
    log->Warn("the built-in detections could not be written", {{"err", st.error()}});
  }
  areas.Detections->Detections = s.detections;
  // The agent builds the inventory reads (ORVANEL_AGENT_DIR), until the
  // agents area loads its own set at step 6; read only on first use.
  if (auto builds = vuln::api::LoadAgentBuilds(Getenv("ORVANEL_AGENT_DIR"))) {
    areas.Vulns->Builds = *builds;
  } else {
    log->Warn("the agent builds do not load", {{"err", builds.error()}});
  }
  // The vulnerability manager, over the state store; its routes fill its
  // inventory and alert hooks, and its loop starts with the others.
  std::shared_ptr<const vuln::api::Deps> vuln_area;
  if (s.state) {
    auto vm = std::make_shared<vuln::Manager>();
    vm->State = s.state;
    vm->Logger = log;
    areas.Vulns->Manager = vm;
    if (cluster_file) {
      areas.Vulns->ClusterVersions = [st = s.state, c = *client](const base::Context& ctx) {
        return cluster::ClusterVersions(ctx, &c, *st);
      };
    }
    areas.VulnsArea = &vuln_area;
  }
  s.baselines->IsReplicated = schema::IsReplicated;
  areas.Sourcetypes->Store = s.ingest;
  areas.Inputs->Store = s.ingest;
  areas.Inputs->Vector = vector_settings;
  areas.Inputs->Search = search;
  areas.Inputs->Database = *db;
  areas.Inputs->EventsTable = events_table;
  areas.Inputs->Node = node_name;
  areas.Inputs->Client = *client;
  // The engine listens on this host whatever address it names.
  for (const auto& p : ingest::LocalURLPort("http://localhost:" + addr->substr(addr->rfind(':') + 1),
                                            "the engine's own listener")) {
    areas.Inputs->HeldPorts.push_back(p);
  }
  for (const auto& p : ingest::LocalURLPort(*dsn, "ClickHouse's HTTP interface")) areas.Inputs->HeldPorts.push_back(p);
  for (const auto& p : ingest::LocalURLPort(vector_settings->Render.ClickHouseEndpoint, "ClickHouse's HTTP interface")) {
    areas.Inputs->HeldPorts.push_back(p);
  }
  std::shared_ptr<ingest::api::Area> inputs_area;
  areas.InputsArea = &inputs_area;
  // The self-metrics count the searches and jobs of the same limiter and manager.
  std::shared_ptr<limits::Limiter> search_limiter = limits::New(*lim);
  areas.Search->Limiter = search_limiter;
  if (replicas) {
    areas.Search->Replicas = replicas;
    areas.Jobs->Replicas = replicas;
  }
  std::weak_ptr<jobs::Manager> jobs_manager;
  areas.JobsManager = &jobs_manager;
  std::shared_ptr<saved::api::Area> saved_area;
  areas.SavedArea = &saved_area;
  std::shared_ptr<const dashboard::api::Deps> dashboard_area;
  areas.DashboardArea = &dashboard_area;
  if (s.state) areas.History->History = std::make_shared<history::Store>(s.state);
  areas.Destinations->Store = s.destinations;
  std::shared_ptr<destinations::api::Hooks> dest_hooks;
  areas.DestinationsHooks = &dest_hooks;
  areas.Health->Firewall = [fw] { return firewall::api::firewallBrief(*fw, absl::Now()); };
  areas.Health->DataDir = data_dir;
  areas.Health->Started = absl::Now();
  areas.Health->Rows.push_back(routes::host::FirewallRows(
      fw, s.state, *addr, tls_on, [&inputs_area] { return inputs_area.get(); },
      [fw_proxies] { return firewall::api::proxyEntries(fw_proxies->get()); }));
  areas.Health->Rows.push_back(health::api::VectorRows([&inputs_area] { return inputs_area.get(); }));
  areas.SignIn->SSO = s.sso;
  areas.SignIn->State = s.state;
  // Read at each sign-in start: a renewed certificate may name others.
  areas.SignIn->OwnNames = [cert_file] {
    std::vector<std::string> names = sso::api::MachineNames();
    if (cert_file.empty()) return names;
    if (auto c = localca::CertInfo(cert_file)) {
      names.insert(names.end(), c->DNSNames.begin(), c->DNSNames.end());
      names.insert(names.end(), c->IPs.begin(), c->IPs.end());
    }
    return names;
  };
  areas.Firewall->Guard = fw;
  areas.Guard->Guard = resource_guard;
  areas.GuardHooks = guard_hooks;
  areas.Firewall->TrustedProxies = [fw_proxies] { return firewall::api::proxyEntries(fw_proxies->get()); };
  lookup::Engine lookups{.Lookups = s.lookups, .Client = *client, .Database = *db, .Log = log, .Leader = leader};
  // A search over the shards joins a lookup on each shard's replica.
  if (picker) lookups.Nodes = std::make_shared<lookupReplicas>(picker);
  areas.Lookups->Lookups = lookups;
  std::shared_ptr<support::api::Area> support_area;
  areas.SupportArea = &support_area;
  // Where no root helper was set up, the engine builds its support bundles
  // itself, as far as its user can read.
  areas.Support->Build = [](const base::Context& ctx, const support::Options& o) { return support::Build(ctx, o); };
  std::shared_ptr<release::api::Area> upgrade_area;
  areas.UpgradeArea = &upgrade_area;
  areas.Cluster->Replicas = picker;
  if (auto lease = cluster_view.lease) areas.Cluster->LeaseHolder = [lease] { return lease->Holder(); };
  std::shared_ptr<const cluster::api::Deps> cluster_area;
  areas.ClusterArea = &cluster_area;
  // What the routes read of the rooms above the installer.
  routes::host::Fill(areas);
  std::unique_ptr<server::Server> srv = routes::New(std::move(cfg), std::move(areas));

  // 33. Only the interrupt stops the engine.
  interruptContext sig;
  const base::Context& ctx = sig.ctx();

  // 34. The background loops.
  backgroundLoops loops(ctx);
  // 1.
  loops.Start("resource guard", [resource_guard](const base::Context& c) { resource_guard->Run(c); });
  // 2. The start-up tidy, waited for by nothing: the lookup tables first;
  // the GeoIP and intel dictionaries follow with their areas.
  loops.StartUnwaited("start-up tidy", [lookups, geo, intel_mgr,
                                        reader = dictionaryReader(*lookups.Client)](const base::Context& c) {
    lookup::Syncer sync(lookups.Lookups.get(), *lookups.Client, lookups.Database);
    std::pair<int, int> done{0, 0};
    auto r = sync.Reconcile(c.WithTimeout(std::chrono::seconds(300)), &done);
    if (!r) {
      lookups.log().Warn("lookup tables not reconciled with ClickHouse; a lookup's table is pushed when a search first uses it",
                         {{"pushed", done.first}, {"dropped", done.second}, {"err", r.error()}});
    } else if (r->first > 0 || r->second > 0) {
      lookups.log().Info("lookup tables reconciled", {{"pushed", r->first}, {"dropped", r->second}});
    }
    if (!geo) return;
    // Older GeoIP dictionaries go, and the active one is readied here.
    geoip::Node local{"local", *lookups.Client, reader};
    if (auto st = geo->Tidy(c.WithTimeout(std::chrono::seconds(120)), local); !st) {
      lookups.log().Warn("older GeoIP dictionaries not removed", {{"err", st.error()}});
    }
    if (auto def = geo->Resolve(c.WithTimeout(std::chrono::seconds(300)), {local});
        !def && !def.error().Is(geoip::kErrNoneLoaded)) {
      lookups.log().Warn("the GeoIP database is not ready; the first search with iplocation readies it",
                         {{"err", def.error()}});
    }
    if (!intel_mgr) return;
    // The first node with the search account's sign-in, as searches resolve it.
    auto nodes = intel_mgr->nodes();
    if (nodes.empty()) return;
    if (auto st = intel_mgr->Tidy(c.WithTimeout(std::chrono::seconds(120)), nodes[0]); !st) {
      lookups.log().Warn("threat intelligence dictionaries not tidied; a build does it", {{"err", st.error()}});
    }
    if (auto def = intel_mgr->Resolve(c.WithTimeout(std::chrono::seconds(300)), {nodes[0]});
        !def && !def.error().Is(chsql::ErrNoIntel)) {
      lookups.log().Warn("the threat intelligence indicators are not ready here; a search with ioc says why",
                         {{"err", def.error()}});
    }
  });
  if (acme_mgr) {
    acme::Manager* m = acme_mgr.get();
    loops.Start("ACME renewal", [m](const base::Context& c) { m->Run(c); });
    log->Info("ACME on", {{"domains", *acme_domains},
                          {"dir", *acme_dir},
                          {"http01", *acme_http},
                          {"fallback", !m->Status().FromCA}});
    if (!acme_http->empty()) {
      auto h = startHTTP01(*m, *acme_http);
      if (!h) {
        log->Error("ACME: the HTTP-01 listener failed; the CA can still use TLS-ALPN-01 on the main port",
                   {{"addr", *acme_http}, {"err", h.error()}});
      } else {
        auto http = h->server;
        auto listener = std::make_shared<server::Listener>(std::move(*h->listener));
        std::string at = *acme_http;
        loops.StartUnwaited("ACME HTTP-01 listener", [http, listener, log, at](const base::Context&) {
          auto st = http->Serve(std::move(*listener));
          if (!st) {
            log->Error("ACME: the HTTP-01 listener failed; the CA can still use TLS-ALPN-01 on the main port",
                       {{"addr", at}, {"err", st.error()}});
          }
        });
        loops.StartUnwaited("ACME HTTP-01 stopper", [http](const base::Context& c) {
          while (c.SleepFor(std::chrono::hours(24))) {
          }
          (void)http->Shutdown(seconds(3));
        });
      }
    }
  }
  // Dead sessions of every engine and of earlier starts; a sign-in removes
  // only those this engine knows, so it never lists them all.
  loops.StartUnwaited("session sweep", [accounts = s.auth](const base::Context& c) {
    do {
      accounts->SweepSessions();
    } while (c.SleepFor(std::chrono::minutes(10)));
  });
  loops.Start("event-collector front", [front](const base::Context& c) { front->Run(c, seconds(10)); });
  loops.Start("listener firewall", [fw](const base::Context& c) { fw->Run(c); });
  loops.Start("backup checks",
              [log, install_root](const base::Context& c) { routes::host::RunBackupChecks(c, install_root, log); });
  loops.Start("summaries", [m = s.summaries, leader](const base::Context& c) { m->Run(c, leader); });
  if (inputs_area) {
    loops.Start("reserved-index senders",
                [inputs_area, leader](const base::Context& c) { inputs_area->RunReservedIndexes(c, leader); });
    // A Vector moved to other ports since its configuration was written
    // (a development tree that found the old ones taken) is told at start.
    loops.Start("Vector addresses", [inputs_area](const base::Context& c) { inputs_area->applyMovedAddresses(c); });
    // Only cluster nodes follow the configuration another node applied.
    if (!node_name.empty()) {
      loops.Start("Vector follow-up", [inputs_area](const base::Context& c) { inputs_area->FollowVector(c, seconds(10)); });
    }
  }
  loops.Start("lookup fetches", [lookups](const base::Context& c) { lookup::RunLookupFetches(c, lookups); });
  // 17: leader only, and none while ingestion is held (the loop asks).
  if (connector_runs) {
    loops.Start("connectors", [connector_runs](const base::Context& c) { connector_runs->RunConnectors(c); });
  }
  if (saved_area && saved_area->scheduler()) {
    auto sched = saved_area->scheduler();
    loops.Start("scheduler", [sched](const base::Context& c) { sched->Run(c); });
  }
  // 21: leader only (the loop asks).
  if (intel_mgr) {
    loops.Start("intel", [intel_mgr, leader](const base::Context& c) { intel_mgr->Run(c, leader); });
  }
  if (auto bm = s.baselines) {
    loops.Start("baselines", [bm, leader](const base::Context& c) { bm->Run(c, leader); });
  }
  if (s.inbox) {
    loops.Start("inbox", [inbox = s.inbox, audit, log, leader](const base::Context& c) {
      inbox::api::RunInbox(c, inbox, audit, log, leader);
    });
  }
  // 23: leader only (the loop asks); its end stops a running check.
  if (vuln_area) {
    loops.Start("vulnerabilities", [vuln_area, leader](const base::Context& c) {
      vuln::api::RunVulns(vuln_area, c, leader);
    });
  }
  // 27: leader only (the loop asks); without an inbox there is nothing to follow.
  if (dest_hooks && dest_hooks->sender() && dest_hooks->deps().Inbox) {
    loops.Start("destinations", [dest_hooks](const base::Context& c) { dest_hooks->RunDestinations(c); });
  }
  // 29: on every engine; only the leader asks the service (the loop asks).
  // On every engine: only the leader asks the release service, only the
  // notice's watcher follows it (each loop asks).
  if (upgrade_area) {
    loops.Start("update check", [upgrade_area](const base::Context& c) { upgrade_area->RunUpdateCheck(c); });
    loops.Start("upgrade notices", [upgrade_area](const base::Context& c) { upgrade_area->RunUpgradeNotices(c); });
  }
  if (support_area) {
    loops.Start("support sync", [support_area](const base::Context& c) { support_area->RunSupportSync(c); });
  }
  if (confgit_repo) {
    loops.Start("configuration history", [confgit_repo](const base::Context& c) { confgit_repo->Run(c, seconds(60)); });
  }
  if (picker) {
    loops.Start("replica picker", [picker](const base::Context& c) { picker->Run(c); });
    bool listed = std::any_of(cluster_file->Nodes.begin(), cluster_file->Nodes.end(),
                              [&](const cluster::Node& n) { return n.Name == cluster_file->This; });
    if (s.state && listed) {
      loops.Start("node versions",
                  [o = nodeVersionsOptions{.root = cluster_root,
                                           .version = std::string(release::Version()),
                                           .local = *cluster_file,
                                           .client = *client,
                                           .store = s.state.get(),
                                           .log = log},
                   st = s.state](const base::Context& c) { runNodeVersions(c, o); });
    }
    if (s.state) {
      // The lease's Held and Term.
      std::function<int64_t()> term;
      if (cluster_view.lease) term = [lease = cluster_view.lease] { return lease->Term(); };
      loops.Start("backup nodes",
                  [o = backupNodesOptions{.picker = picker, .store = s.state.get(), .node = cluster_file->This,
                                          .held = leader, .term = term, .log = log},
                   st = s.state](const base::Context& c) { runBackupNodes(c, o); });
    }
  }
  if (cluster_file) startClusterUpgrades(loops, cluster_area, cluster_file->This);
  loops.Start("retention", [reconciler, retention_store, export_ledger, log](const base::Context& c) {
    // Exported days leave only after the leader's apply pass, once verified.
    auto drop = [reconciler, log](const base::Context& c) {
      auto policy = reconciler->Store.Policy();
      if (!policy) return;
      retention::NoExports none;
      auto dropped = retention::DropExported(c, reconciler->Client, reconciler->DB, *policy,
                                             reconciler->Exports ? *reconciler->Exports : none, *log);
      if (!dropped && !c.Done()) log->Warn("retention: exported days not dropped", {{"err", dropped.error()}});
    };
    reconciler->Run(c, seconds(900), drop);
  });
  // 28: leader only (the loop asks).
  if (dashboard_area && dashboard_area->Dashboards) {
    loops.Start("dashboard reports", [dashboard_area](const base::Context& c) {
      dashboard::api::RunDashboardReports(dashboard_area, c);
    });
  }
  // 31. The self-metrics, at 0 or below none.
  if (*metrics_interval > std::chrono::nanoseconds::zero()) {
    selfmetrics::Options metrics_opts = selfMetricsOptions(*client, *db, events_table, *metrics_interval, *data, log);
    selfmetrics::EngineSources engine_src{
        .Limiter = search_limiter,
        .Jobs = [jobs_manager] {
          auto m = jobs_manager.lock();
          return m ? m->Status() : jobs::Status{};
        },
        .FirewallCounts =
            [fw] {
              std::map<std::string, selfmetrics::FirewallCount> out;
              for (const auto& [scope, c] : fw->Counts()) out[scope] = {c.Allowed, c.Refused, c.WouldRefuse};
              return out;
            },
        .VectorRefusals = [inputs = std::shared_ptr<const ingest::api::Area>(inputs_area)](
                              const base::Context& c) { return firewall::api::VectorRefused(inputs, c); }};
    metrics_opts.Engine = [engine_src] { return selfmetrics::ReadEngineStats(engine_src); };
    auto collector = std::make_shared<selfmetrics::Collector>(selfmetrics::New(std::move(metrics_opts)));
    loops.Start("self-metrics", [collector](const base::Context& c) { collector->Run(c); });
    log->Info("sampling into index=_metrics", {{"interval", *metrics_interval}});
  }
  // 7 to 13 the cluster block: the lease and the membership reconciler
  // (the other cluster tasks start with their areas).
  startClusterLoops(loops, cluster_view, s.state, *client, install_root, log, cluster_times, engineAudit(audit));
  // 15 update check, 16 upgrade notices,
  // 25 reserved-index senders and 26 backup
  // checks start here with their areas.

  // 35. Bound before it says so: whatever waits for the line (a supervisor,
  // a script) may connect at once.
  auto listener = server::Listener::Listen(*addr);
  base::Status served;
  if (!listener) {
    served = std::unexpected(std::move(listener).error());
  } else {
    log->Info("listening", {{"version", std::string(release::Version())},
                            {"url", std::string(tls_on ? "https" : "http") + "://" + *addr},
                            {"data", *data},
                            {"log_format", logx::Format()}});
    served = srv->Serve(ctx, std::move(*listener), cert_file, key_file);
  }

  // The stop: from here a further interrupt ends the process at once.
  sig.Release();
  loops.Wait(stopOrder());
  sig.Release();
  return served;
}

}  // namespace orvanel::cmd
