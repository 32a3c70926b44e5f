/*
 * Parses, plans or runs one search query given on the command line. A run without a token plans
 * here and reads ClickHouse directly, with macros, extractions, lookups, GeoIP and threat
 * intelligence taken from the data directory; a run with a token posts the query to the engine's
 * HTTP API instead and prints what comes back. Both runs end in the same table, JSON and CSV
 * printers. Results go to standard output, while notices and counts go to standard error, so the
 * output can be piped. The macro expander is installed before a subcommand is chosen, and flags
 * are parsed before either run starts.
 */
#include "cmd/orvanel/spl.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <absl/strings/ascii.h>
#include <absl/time/time.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cmd/orvanel/serve.h"
#include "cmd/orvanel/serve_loops.h"
#include "cmd/orvanel/serve_replicas.h"
#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/cluster/local_file.h"
#include "internal/cluster/picker.h"
#include "internal/extract/searchtime.h"
#include "internal/extract/store.h"
#include "internal/hostpaths/paths.h"
#include "internal/ingest/store.h"
#include "internal/base/csv.h"
#include "internal/geoip/manager.h"
#include "internal/intel/api/detection.h"
#include "internal/limits/slots.h"
#include "internal/lookup/search/search.h"
#include "internal/lookup/store.h"
#include "internal/macro/macro.h"
#include "internal/search/search.h"
#include "internal/spl/parse.h"
#include "internal/spl/printer.h"

namespace orvanel::cmd {

namespace {

constexpr std::string_view kEveryIndexLine =
    "orvanel: searching every index, as the engine: the terminal reads ClickHouse directly; --token or --as <user> "
    "searches as someone (docs/AUTH.md, Terminal)\n";

void errLine(std::string_view text) { writeAll(2, text); }

// The error_code overload keeps a missing or unreadable path from throwing: it counts as no
// directory, and the callers below then go on without what the directory would have held.
bool dirExists(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// Joins the shell's words with single spaces, so `error | stats count` given unquoted becomes one
// query. Spacing inside a quoted word is kept. The result is empty when there is nothing but white
// space, which callers report as a missing query.
std::string trimmedJoin(const Args& words) {
  std::string q;
  for (const auto& w : words) {
    if (!q.empty()) q += ' ';
    q += w;
  }
  return std::string(absl::StripAsciiWhitespace(q));
}

// "1.234s", "15ms": the elapsed time rounded to the millisecond.
std::string elapsedText(std::chrono::nanoseconds d) {
  // Integer division truncates toward zero, so half a millisecond is added first, with the sign of
  // the value. 15,500,000 ns becomes 16,000,000 / 1,000,000 = 16 ms, and 1,234,567 ns becomes 1
  // ms.
  auto ms = std::chrono::milliseconds((d.count() + (d.count() >= 0 ? 500000 : -500000)) / 1000000);
  return base::FormatDuration(ms);
}

// Eight random bytes written as 16 hex digits. If OpenSSL has no randomness to give, the current
// time in nanoseconds stands in, padded to the same 16 digits, so the ID keeps its shape but is no
// longer random.
std::string randomID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return fmt::format("{:016x}", absl::ToUnixNanos(absl::Now()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Characters (UTF-8 sequences), not bytes.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so a sequence counts once, at its
    // lead byte. "é" is C3 A9: C3 is counted and A9 is not.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The first n characters of s.
std::string firstRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on the lead byte of character n+1, so a sequence is not split. For "aéb" and
      // n = 2 the count reaches 2 at "é", and the "b" at byte 3 ends the result as "aé", three
      // bytes long.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

const exec::Value& cell(const exec::Row& r, const std::string& column) { return r.Get(column); }

// The installed macro store lives for the process.
std::shared_ptr<state::Store>& macroState() {
  static std::shared_ptr<state::Store> st;
  return st;
}

// Macros are optional here: without a data directory nothing is installed and nothing is said, and
// a state store that will not open costs one line on standard error. In both cases the command
// goes on.
void cliMacros() {
  std::string data = defaultDataDir();
  if (!dirExists(data)) return;
  auto st = openState(data);
  if (!st) {
    errLine(fmt::format("orvanel: searching without macros: {}\n", st.error().message()));
    return;
  }
  // The state store is kept first, because the macro store is built on a reference to it and the
  // installed expander stays in use after this function returns.
  macroState() = *st;
  static std::unique_ptr<macro::Store> store;
  store = std::make_unique<macro::Store>(*macroState());
  store->InstallExpander();
}

}  // namespace

// Collects the search-time field definitions for a local plan or run. It gives up in steps: with
// no readable state or sourcetypes the list is empty, and with only the extractions unreadable the
// sourcetypes' own definitions are still used. Failures are printed and not returned, so a search
// goes on with fewer fields.
std::vector<plan::SearchTimeDef> cliSearchTime() {
  std::string data = defaultDataDir();
  if (!dirExists(data)) return {};
  auto st = openState(data);
  if (!st) {
    errLine(fmt::format("orvanel: searching without search-time fields: {}\n", st.error().message()));
    return {};
  }
  std::unique_ptr<ingest::Store> store(ingest::NewStoreOn(st->get(), data));
  // The key has to be in place before the sourcetypes are read from the store on the next line.
  store->Key = masterKey();
  auto sourcetypes = store->Sourcetypes();
  if (!sourcetypes) {
    errLine(fmt::format("orvanel: searching without search-time fields: {}\n", sourcetypes.error().message()));
    return {};
  }
  // Every enabled extraction, as a search of the system itself.
  extract::Store extractions(st->get());
  auto list = extractions.List();
  if (!list) {
    errLine(fmt::format("orvanel: searching without the field extractions: {}\n", list.error().message()));
    return search::SearchTimeDefs(*sourcetypes);
  }
  return search::SearchTimeDefs(
      extract::Merge(*sourcetypes, *list, [](const extract::Extraction& x) { return x.Applies({}, true); }));
}

namespace {

// The release function of a command-line slot; an empty one for none.
base::Result<std::function<void()>> cliSlot(const base::Context& ctx) {
  std::string data = defaultDataDir();
  // An empty function tells the caller there is nothing to release, so it has to be tested before
  // it is called. Without a data directory there is no place for slot files, and the search runs
  // uncounted.
  if (!dirExists(data)) return std::function<void()>();
  auto [lim, err] = limits::FromEnv(limits::ProcessEnv);
  if (err) return base::Fail(*err);
  limits::Limits l = lim.WithDefaults(limits::Defaults());
  // The slots live under the data directory, so separate command-line processes that share it also
  // share the count. PerAdmin sets how many there are, after defaults have filled in what the
  // environment leaves out.
  limits::FileSlots slots{.Dir = data + "/cli-slots", .N = static_cast<int>(l.PerAdmin), .Wait = std::chrono::seconds(60)};
  int n = slots.N;
  auto release = slots.Acquire(ctx, [n] {
    errLine(fmt::format("waiting for a command-line search slot: {} (up to a minute)\n",
                        n == 1 ? std::string("the only one is in use") : fmt::format("all {} are in use", n)));
  });
  if (release) return *release;
  // A busy set of slots or an interrupt ends the command, since going on would defeat the cap or
  // ignore the user. Another failure, such as a directory that cannot be written, is only warned
  // about below, and the search runs without a slot.
  if (release.error().Is(limits::kErrSlotsBusy) || ctx.Done()) return std::unexpected(release.error());
  errLine(fmt::format("warning: searching without a command-line slot: {}\n", release.error().message()));
  return std::function<void()>();
}

// The data directory's lookups, this host's ClickHouse copies of them
// joined where they are current; none without a readable data directory.
lookup::Engine cliLookups(const std::optional<ch::Client>& client, const std::string& db) {
  lookup::Engine e;
  e.Client = client;
  e.Database = db;
  if (!dirExists(defaultDataDir())) return e;
  auto st = openState(defaultDataDir());
  if (!st) return e;
  auto store = lookup::OpenStore(**st);
  if (!store) return e;
  // The store keeps a reference to its state store: both live as long as e.
  std::shared_ptr<state::Store> keep = *st;
  // Ownership moves from the unique_ptr to a shared_ptr whose deleter holds the state store. The
  // deleter's body deletes the lookup store first, and the captured reference is dropped only
  // afterwards, so the lookup store does not outlive the state it refers to.
  e.Lookups = std::shared_ptr<lookup::Store>(store->release(), [keep](lookup::Store* s) { delete s; });
  return e;
}

// The command line's GeoIP resolver: the data directory's GeoIP document,
// this host's ClickHouse readied for it, or on a search over the shards
// every data node's, as the engine readies them.
std::function<base::Result<chsql::GeoIPDef>()> cliGeoIP(const std::string& db, const ch::Client& client,
                                                        std::shared_ptr<cluster::Picker> shards) {
  // Nothing is opened while the options are filled in: the work happens when the returned function
  // is called, and again on each call. It captures copies, so it may outlive the caller's
  // variables.
  return [db, client, shards]() -> base::Result<chsql::GeoIPDef> {
    std::string dir = defaultDataDir();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return base::Fail(geoip::kErrNoneLoaded);
    auto st = ORV_TRY(openState(dir));
    geoip::Manager m;
    // The manager holds a bare pointer into the state store. Since st is declared before m, it
    // stays open through Resolve and is closed after the manager is gone.
    m.State = st.get();
    m.DB = db;
    return m.Resolve(base::Context::Background().WithTimeout(std::chrono::seconds(300)),
                     shards ? geoipNodes(*shards)
                            : std::vector<geoip::Node>{geoip::Node{"local", client, dictionaryReader(client)}});
  };
}

// The command line's threat-intelligence resolver: the data directory's
// manager over this host's ClickHouse, opened only when a search asks.
intel::api::IntelFunc cliIntel(const base::Context& ctx, const std::string& db, const ch::Client& engine,
                               const ch::Client& search, std::shared_ptr<cluster::Picker> shards) {
  struct opened {
    std::mutex mu;
    intel::api::IntelFunc fn;  // guarded by mu
  };
  // Shared state, because a std::function can be copied: the copies then use one mutex and one
  // resolver, and the manager is set up once and not once per copy.
  auto held = std::make_shared<opened>();
  return [held, ctx, db, engine, search, shards]() -> base::Result<chsql::IntelDef> {
    // Held through the setup and the resolver call at the end, so concurrent callers take turns.
    // When opening the state fails, fn stays empty, and the next call tries again.
    std::lock_guard lock(held->mu);
    if (!held->fn) {
      std::shared_ptr<intel::Manager> m;
      std::string dir = defaultDataDir();
      std::error_code ec;
      if (std::filesystem::exists(dir, ec)) {
        auto st = openState(dir);
        if (!st) return std::unexpected(st.error());
        // Ties the state store's lifetime to the manager's. Members are destroyed in reverse
        // order, so m goes before st, whose bare pointer it holds; swapping the two declarations
        // would leave the manager with a dangling pointer while it is destroyed.
        struct both {
          std::shared_ptr<state::Store> st;
          intel::Manager m;
        };
        auto b = std::make_shared<both>();
        b->st = std::move(*st);
        b->m.State = b->st.get();
        b->m.DB = db;
        // Over the shards, the dictionaries of every data node, as the
        // engine's live on the GeoIP nodes.
        if (shards) b->m.Nodes = [shards] { return intel::api::intelNodes(geoipNodes(*shards)); };
        // An aliasing shared_ptr: it points at the manager but counts references on the whole
        // struct, so the state store stays open as long as anyone holds the manager. Without a
        // data directory m stays null and is passed on that way.
        m = std::shared_ptr<intel::Manager>(b, &b->m);
      }
      held->fn = intel::api::intelResolver(std::move(m), ctx, "local", engine, search, shards != nullptr);
    }
    return held->fn();
  };
}

}  // namespace

// Works out which replicas a local search may read. There are three outcomes: an unreadable
// cluster file leaves its error in Unread, no cluster leaves the result empty, and a loaded
// cluster gives a picker in Replicas. Cluster is set as well only when the membership says that
// searches read over the shards, and callers take a non-empty Cluster as the sign for that.
cliReads cliReadsOn(const std::string& root, const std::string& ca_path, const ch::Client& engine,
                    const ch::Client& search, const std::string& db) {
  cliReads out;
  auto local = cluster::LoadCluster(root);
  if (!local) {
    out.Unread = local.error().message();
    return out;
  }
  if (!*local) return out;
  auto p = std::make_shared<cluster::Picker>();
  p->Local = {.Node = (*local)->This,
              .Local = true,
              .Client = std::make_shared<const ch::Client>(engine),
              .Search = std::make_shared<const ch::Client>(search)};
  p->Database = db;
  // Said in the answer's note for each replica it keeps from being asked,
  // not as a line of its own.
  p->Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kError);
  if (auto opener = engineOpener(root, ca_path, engine, search)) {
    p->Open = std::move(*opener);
  } else {
    // Trouble with the TLS files is not returned from here. It becomes the error of each attempt
    // to open another replica, while this host's own clients, set in Local above, remain
    // available.
    p->Open = [why = opener.error()](const cluster::Node&) -> base::Result<cluster::Replica> {
      return base::Wrapf(why, "the cluster's TLS files");
    };
  }
  p->Keeper = engineKeeper(root, ca_path);
  // The membership has to be in place before ReadsShards is asked on the next line, since that
  // answer decides whether Cluster is set.
  p->SetMembership(**local);
  if (p->ReadsShards()) out.Cluster = "orvanel";
  out.Replicas = std::move(p);
  return out;
}

// Builds the warning that goes with an answer which may lack events; an empty string means there
// is nothing to say. Without a picker it checks this node's own place and puts the unread cluster
// file, if any, in front. With one, it asks about the local replica or about the shards, matching
// how the search reads.
std::string cliReads::Note(const base::Context& ctx, const ch::Client& engine, const std::string& db) const {
  if (!Replicas) {
    std::string note = cluster::OwnPlaceNote(ctx, engine, db);
    if (Unread.empty()) return note;
    return fmt::format("this host's cluster file could not be read ({}): the search read this node's ClickHouse "
                       "alone, and events of other shards or replicas may be missing{}",
                       Unread, note.empty() ? "" : "; " + note);
  }
  return Cluster.empty() ? Replicas->LocalConfirmed(ctx) : Replicas->ShardsConfirmed(ctx);
}

std::string cliClusterCA() { return envOr("ORVANEL_CLUSTER_CA", "/etc/orvanel/tls/ca.crt"); }

namespace {

// Writes a whole result to standard output in one call. Only the JSON form can fail, and it is
// fully encoded before writing, so a failed encoding leaves no partial output.
base::Status printResult(const std::string& format, const std::vector<std::string>& columns,
                         const std::vector<exec::Row>& rows) {
  if (format == "csv") {
    writeAll(1, printCSV(columns, rows));
    return {};
  }
  if (format == "json") {
    auto text = printJSON(columns, rows);
    if (!text) return std::unexpected(text.error());
    writeAll(1, *text);
    return {};
  }
  writeAll(1, printTable(columns, rows));
  return {};
}

// Runs a query from this process. Time zone, index access and slot are settled before any search
// option is built, so a bad flag or a refused account ends the command before a query is sent. The
// order at the end matters too: a lookup is written first, then the rows are printed, then the
// notices.
base::Status runSearch(const searchFlags& f, const std::string& query) {
  auto engine = ch::Client::Open(*f.dsn, *f.db);
  if (!engine) return std::unexpected(engine.error());
  bool own = false;
  ch::Client client = searchClient(*engine, &own);
  auto zone = f.location();
  if (!zone) return std::unexpected(zone.error());
  // Turns an interrupt into a cancelled context. It is passed to the slot wait, the resolvers and
  // the search, so it must stay alive until the function returns.
  interruptContext interrupt;
  const base::Context& ctx = interrupt.ctx();
  auto indexes = f.indexAccess();
  if (!indexes) return std::unexpected(indexes.error());
  auto release = cliSlot(ctx);
  if (!release) return std::unexpected(release.error());
  // Gives the slot back on each return path below, including the early returns hidden in ORV_TRY.
  // The function is empty when no slot was taken, hence the test.
  struct releaser {
    std::function<void()> fn;
    ~releaser() {
      if (fn) fn();
    }
  } slot{*release};
  search::Options o;
  o.Database = *f.db;
  o.Earliest = *f.earliest;
  o.Latest = *f.latest;
  o.Limit = *f.limit;
  // The row cap the server's searches have, from the same limits.
  o.RowCap = ORV_TRY(searchLimits()).ClickHouseResultRows();
  o.TimeZone = *zone;
  o.QueryID = "cli-" + randomID();
  o.Killer = *engine;
  o.Indexes = *indexes;
  o.SearchTime = cliSearchTime();
  // On a cluster whose searches address every shard, through the cluster
  // as the engine's do: this node's events alone would be an answer that
  // lacks the other shards' and says nothing.
  const cliReads reads = cliReadsOn(envOr("ORVANEL_ROOT", "/"), cliClusterCA(), *engine, client, *f.db);
  o.Cluster = reads.Cluster;
  // Null unless searches read over the shards. The lookup, GeoIP and threat-intelligence helpers
  // all switch on this one pointer, so they agree with o.Cluster about which nodes take part.
  const auto shards = reads.Cluster.empty() ? nullptr : reads.Replicas;
  lookup::Engine lookups = cliLookups(*engine, *f.db);
  if (shards) lookups.Nodes = std::make_shared<lookupReplicas>(shards);
  if (lookups.Lookups) o.Lookups = lookup::search::NewResolver(lookups, ctx, shards != nullptr);
  o.GeoIP = cliGeoIP(*f.db, *engine, shards);
  o.Intel = cliIntel(ctx, *f.db, *engine, client, shards);
  // A replica of a cluster may not have carried out what the others took:
  // the answer says so, as the engine's does, for every replica it may
  // have read.
  const std::string behind = reads.Note(ctx, *engine, *f.db);
  auto r = search::Run(ctx, client, query, o);
  if (!r) {
    // A QueryError carries the SQL that was sent. It is shown with ClickHouse's message, except
    // when the server could not be reached: then the SQL would not help, and the address is
    // printed through Redact.
    if (const auto* q = r.error().As<search::QueryError>()) {
      // No ClickHouse there: where to point the command, not the SQL.
      if (base::Is(q->Err, ch::kErrUnreachable)) {
        return base::Fail(fmt::format("ClickHouse at {} does not answer ({}): give the engine's with --dsn or "
                                      "ORVANEL_CH_DSN (on the dev engine's host, . dev-data/env sets it), or search "
                                      "through the engine with --token",
                                      ch::Redact(*f.dsn), q->Err.message()));
      }
      return base::Fail(fmt::format("{}\n\nquery was:\n{}", q->Err.message(), q->SQL));
    }
    return std::unexpected(r.error());
  }
  if (!r->OutputLookup.empty()) {
    // Runs before anything is printed, so a lookup that cannot be written fails the command with
    // no rows shown. Wrote can be false without an error, and then no line is printed.
    auto w = lookup::search::writeOutputLookup(lookups, ctx, r->OutputLookup, r->Output.get(), r->Columns, r->Rows,
                                               "cli");
    if (!w) return std::unexpected(w.error());
    if (w->Wrote) errLine(fmt::format("outputlookup wrote {} ({} rows)\n", r->OutputLookup, w->M.Rows));
  }
  ORV_TRY(printResult(*f.format, r->Columns, r->Rows));
  errLine(fmt::format("{} result(s) in {}\n", r->Rows.size(), elapsedText(r->Elapsed)));
  if (!behind.empty()) errLine(behind + "\n");
  // A failed check of the indexes leaves the answer as it is, without notes.
  if (auto notes = search::IndexNotes(ctx, client, *r, o)) {
    for (const auto& note : *notes) errLine(note + "\n");
  }
  return {};
}

// ---- the remote run ----

bool loopbackHost(std::string host) {
  // IPv6 hosts come out of a URL in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (absl::AsciiStrToLower(host) == "localhost") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// Reads certificates until OpenSSL returns null, which happens at the end of the text and also at
// a block it cannot parse. The caller needs only to know that at least one is there. Each X509
// belongs to this loop and is freed in it.
int countCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  return n;
}

// The text of the host's CA bundle: the file curl was built to use, or a common Linux path when
// curl names none. A file that cannot be read gives an empty string and no error, so the caller
// then trusts only its own certificate.
std::string systemRoots() {
  std::string path;
  if (CURL* c = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
    curl_easy_cleanup(c);
  }
  if (path.empty()) path = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What curl's callbacks share during one request: they get a pointer to it as their user data, so
// it must outlive curl_easy_perform.
struct exchange {
  std::string status_line;
  std::string body;
  bool cut = false;
  const base::Context* ctx = nullptr;
};

constexpr size_t kMaxAnswer = size_t{512} << 20;

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 401 Unauthorized": the code and its reason phrase.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    x->status_line = std::string(rest);
    // One request can bring several header blocks, such as an interim "100 Continue" before the
    // real answer. Starting over at each status line leaves the last response in status_line and
    // body.
    x->body.clear();
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<exchange*>(p);
  size_t len = size * n;
  if (x->body.size() < kMaxAnswer) x->body.append(data, std::min(len, kMaxAnswer - x->body.size()));
  // Reports the full length even when the cap of 512 MiB let only part of it, or nothing, be
  // stored. Curl takes a smaller return value as a write error and would end the transfer.
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<exchange*>(p);
  // A non-zero value makes curl stop with CURLE_ABORTED_BY_CALLBACK. This is how an interrupt
  // reaches a transfer that would otherwise block until the engine answers.
  return x->ctx && x->ctx->Done() ? 1 : 0;
}

// The engine's answer as decoded from JSON. Rows stay as raw values because their keys differ from
// query to query; runRemote turns them into rows for the printers.
struct apiAnswer {
  std::vector<std::string> Columns;
  std::vector<json::Value> Rows;
  std::optional<std::string> Error;
  std::vector<std::string> Messages;
};
ORV_JSON(apiAnswer, F("columns", &apiAnswer::Columns), F("rows", &apiAnswer::Rows), F("error", &apiAnswer::Error),
         F("messages", &apiAnswer::Messages))

struct apiRequest {
  std::string Query, Earliest, Latest;
  int64_t Limit = 0;
  std::string TZ;
};
ORV_JSON(apiRequest, F("query", &apiRequest::Query), F("earliest", &apiRequest::Earliest),
         F("latest", &apiRequest::Latest), F("limit", &apiRequest::Limit), F("tz", &apiRequest::TZ))

base::Status runRemote(const searchFlags& f, const std::string& query, const std::string& token) {
  auto target = apiClient(f);
  if (!target) return std::unexpected(target.error());
  apiRequest req{query, *f.earliest, *f.latest, *f.limit, *f.tz};
  std::string body = ORV_TRY(json::Marshal(req));
  interruptContext interrupt;
  exchange x;
  x.ctx = &interrupt.ctx();
  CURL* c = curl_easy_init();
  if (!c) return base::Fail("curl: cannot start a request");
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, target->url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // Curl keeps this pointer and does not copy the bytes, so body has to stay unchanged until the
  // transfer is over. The explicit size on the next line spares curl from looking for a
  // terminating zero.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed: a 3xx response is handled as the engine's answer and ends in an
  // error below, and the token is not sent on to a second address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // Curl calls the progress function only when NOPROGRESS is off; without this line an interrupt
  // would not stop the request.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  // The environment's proxy, but never for this host: the token would go
  // to the proxy in clear.
  if (target->loopback) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_blob blob{};
  if (!target->ca_pem.empty()) {
    blob.data = target->ca_pem.data();
    blob.len = target->ca_pem.size();
    // Curl reads the certificates straight from target->ca_pem, so target must not be changed or
    // moved before the transfer ends.
    blob.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (*f.insecure) {
    // apiClient has already refused --insecure for a host that is not loopback, so the checks are
    // switched off only for this machine.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  auto start = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // Covers failures where no complete response arrived. Curl's own buffer gives the more exact
  // text; when it is empty, the general message for the code is used. An interrupt replaces both
  // with "context canceled".
  if (rc != CURLE_OK) {
    std::string msg = fmt::format("Post {}: {}", base::Quote(target->url), errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (rc == CURLE_ABORTED_BY_CALLBACK) msg = fmt::format("Post {}: context canceled", base::Quote(target->url));
    if (msg.find("certificate") != std::string::npos) {
      msg += "\n(give --ca with the engine's certificate, or --insecure for the engine on this host)";
    }
    return base::Fail(msg);
  }
  std::string status = x.status_line.empty() ? std::to_string(code) : x.status_line;
  apiAnswer answer;
  auto parsed = json::Parse(x.body);
  base::Status decoded = parsed ? json::FromValue(*parsed, &answer) : base::Status(std::unexpected(parsed.error()));
  // When parsing failed, decoded is an error too, so the first test stops the expression before
  // parsed is dereferenced. An answer that is not a JSON object, such as a proxy's HTML page, is
  // shown by its status and first 200 characters.
  if (!decoded || !parsed->is_object()) {
    return base::Fail(fmt::format("the engine answered {}: {}", status, firstRunes(x.body, 200)));
  }
  // Checked after decoding, because a refusal from the engine is a JSON object too, and its error
  // field says more than the status.
  if (code != 200) return base::Fail(fmt::format("the engine answered {}: {}", status, answer.Error.value_or("")));
  std::vector<exec::Row> rows;
  rows.reserve(answer.Rows.size());
  for (const auto& r : answer.Rows) {
    exec::Row row;
    for (const auto& [k, v] : r.members()) row.Set(k, exec::FromJSON(v));
    rows.push_back(std::move(row));
  }
  ORV_TRY(printResult(*f.format, answer.Columns, rows));
  errLine(fmt::format("{} result(s) in {} through {}\n", rows.size(),
                      elapsedText(std::chrono::steady_clock::now() - start), *f.url));
  // The engine's notices: a partial answer, an index that may not be there.
  for (const auto& m : answer.Messages) errLine(m + "\n");
  return {};
}

}  // namespace

// Declares the flags shared by plan and run. Defaults that come from the environment are read
// here, so they are fixed once the object exists. ORVANEL_TOKEN is the exception: splCmd reads it,
// so that plan can tell a --token on the command line from one in the environment.
searchFlags::searchFlags(std::string name) : fs(std::make_unique<FlagSet>(std::move(name))) {
  earliest = fs->String("earliest", "-24h", "default earliest time");
  latest = fs->String("latest", "now", "default latest time");
  limit = fs->Int("limit", 1000, "cap on raw events");
  db = fs->String("db", "orvanel", "ClickHouse database");
  dsn = fs->String("dsn", defaultDSN(), "ClickHouse HTTP URL");
  format = fs->String("format", "table", "output format: table, json, csv");
  tz = fs->String("tz", "UTC", "IANA time zone earliest= and latest= are read in");
  token = fs->String("token", "",
                     "search through the engine's API with this API token (default $ORVANEL_TOKEN), under the "
                     "token's access");
  url = fs->String("url", envOr("ORVANEL_URL", "https://127.0.0.1"), "the engine's URL for --token");
  // What a script's curl trusts by the docs trusts here too, and on an
  // installed host the installer's CA without being told.
  std::string trust = envOr("CURL_CA_BUNDLE", "");
  if (std::string installed = hostpaths::Paths{}.CACert(); trust.empty() && ::access(installed.c_str(), R_OK) == 0) {
    trust = installed;
  }
  ca = fs->String("ca", trust,
                  "a PEM certificate to trust for --url, such as the engine's own (default $CURL_CA_BUNDLE, else "
                  "the installer's CA where this host has one)");
  insecure = fs->Bool("insecure", false, "with --token to an engine on this host, do not check its certificate");
  as = fs->String("as", "", "plan with this account's index access (needs the data directory)");
}

searchFlags newSearchFlags(std::string name) { return searchFlags(std::move(name)); }

// Separates flags from query words, so flags may stand before, between or after the words, and
// returns the joined query. `error --limit 5 | stats count` gives the flags "--limit 5" and the
// query "error | stats count". A lone "-" counts as a word.
base::Result<std::string> searchFlags::parse(const Args& args) {
  Args flags, words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() <= 1 || a[0] != '-') {
      words.push_back(a);
      continue;
    }
    flags.push_back(a);
    std::string name = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    // In the --name=value form the value is already attached, so the next argument must not be
    // taken as well.
    if (name.find('=') != std::string::npos) continue;
    const Flag* fl = fs->Lookup(name);
    if (fl && fl->value->IsBool()) continue;
    // The next argument is the flag's value even if it starts with a dash, as in `--earliest
    // -24h`. Boolean flags were passed over above; otherwise `--insecure error` would lose its
    // query word.
    if (i + 1 < args.size()) flags.push_back(args[++i]);
  }
  ORV_TRY(fs->Parse(flags));
  std::string q = trimmedJoin(words);
  if (q.empty()) return base::Fail("missing query");
  return q;
}

// Resolves --tz. An empty value and "UTC" in any case skip the time zone database, so the default
// works on a host that has none. "Local" is refused because it would mean a different zone on each
// host.
base::Result<absl::TimeZone> searchFlags::location() const {
  if (tz->empty() || absl::AsciiStrToUpper(*tz) == "UTC") return absl::UTCTimeZone();
  if (*tz == "Local") return base::Fail("--tz needs an IANA name such as Europe/Berlin, not Local");
  absl::TimeZone z;
  if (!absl::LoadTimeZone(*tz, &z)) return base::Fail(fmt::format("--tz: unknown time zone {}", *tz));
  return z;
}

// The index patterns a local search may read. Without --as that is every index, announced on
// standard error; with it, the account's own list, provided the account exists and may search. A
// failure on the --as path is returned and never falls back to every index.
base::Result<std::vector<std::string>> searchFlags::indexAccess() const {
  if (as->empty()) {
    errLine(kEveryIndexLine);
    return std::vector<std::string>{"*", "_*"};
  }
  ORV_CHECK(readsDataDir(defaultDataDir(), "the accounts"));
  auto st = openState(defaultDataDir());
  if (!st) return std::unexpected(st.error());
  auto accounts = auth::OpenStore(**st);
  if (!accounts) return base::Fail(fmt::format("auth store: {}", accounts.error().message()));
  auto access = (*accounts)->Access(*as);
  if (!access) return base::Fail(fmt::format("--as {}: {}", *as, access.error().message()));
  if (!access->Can("search")) return base::Fail(fmt::format("--as {}: the account may not search", *as));
  return access->Indexes;
}

// Options for planning without running. Cluster and Lookups are left unset here; splCmd adds them,
// since they depend on a ClickHouse client that may not be available.
base::Result<plan::Options> searchFlags::planOptions() const {
  plan::Options o;
  o.TimeZone = ORV_TRY(location());
  o.Indexes = ORV_TRY(indexAccess());
  o.Now = absl::Now();
  o.SearchTime = cliSearchTime();
  o.Database = *db;
  o.DefaultEarliest = *earliest;
  o.DefaultLatest = *latest;
  o.EventLimit = *limit;
  return o;
}

// Checks --url, --ca and --insecure and builds the request's target without touching the network.
// Plain http and --insecure are accepted only for a loopback host, so these checks must stay ahead
// of any use of the token.
base::Result<apiTarget> apiClient(const searchFlags& f) {
  apiTarget t;
  std::string bad = fmt::format("--url {}: an http or https URL of the engine", base::Quote(*f.url));
  CURLU* u = curl_url();
  std::string scheme, host;
  // The flag lets curl parse schemes it does not support, so that the scheme test below is what
  // rejects them, with a message that names --url.
  bool ok = curl_url_set(u, CURLUPART_URL, f.url->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = absl::AsciiStrToLower(part);
    curl_free(part);
  }
  part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (!ok || (scheme != "http" && scheme != "https") || host.empty()) return base::Fail(bad);
  t.loopback = loopbackHost(host);
  if (!f.ca->empty()) {
    std::ifstream in(*f.ca);
    if (!in) return base::Fail(fmt::format("--ca: open {}: {}", *f.ca, base::ErrnoText(errno)));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string pem = ss.str();
    if (countCertificates(pem) == 0) return base::Fail(fmt::format("--ca {}: no certificate in it", *f.ca));
    // The CA blob takes the place of curl's default CA file, so the system's roots are put in
    // front; otherwise --ca would make publicly signed engines fail. The newline keeps an END line
    // and the following BEGIN line apart when the system file lacks a final one.
    t.ca_pem = systemRoots() + "\n" + pem;
  }
  if (*f.insecure && !t.loopback) {
    return base::Fail("--insecure is for the engine on this host (localhost, 127.0.0.1); give --ca for another");
  }
  if (scheme == "http" && !t.loopback) return base::Fail("--url: a token goes over https unless the engine is on this host");
  std::string base = *f.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  t.url = base + "/api/search";
  return t;
}

// ---- printers ----

std::string printTable(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::vector<size_t> width;
  for (const auto& c : columns) width.push_back(c.size());
  for (const auto& r : rows) {
    std::vector<std::string> line;
    for (size_t i = 0; i < columns.size(); ++i) {
      const exec::Value& v = cell(r, columns[i]);
      std::string text = v.is_null() ? "" : exec::Format(v);
      std::string flat;
      for (char ch : text) {
        // A line break inside a value would break the row apart, so "a\nb" is shown as "a; b".
        if (ch == '\n') {
          flat += "; ";
        } else {
          flat += ch;
        }
      }
      // Longer cells keep 77 bytes and get three dots, 80 in all, so one long value cannot stretch
      // its column further. The JSON and CSV printers do not shorten.
      if (flat.size() > 80) {
        flat.resize(77);
        flat += "...";
      }
      width[i] = std::max(width[i], flat.size());
      line.push_back(std::move(flat));
    }
    cells.push_back(std::move(line));
  }
  std::string out;
  auto emit = [&](const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (i) out += "  ";
      out += texts[i];
      size_t n = runeCount(texts[i]);
      // Widths are measured in bytes and padding in characters. A text never has more characters
      // than bytes, so the subtraction stays at zero or above. With "host" over "web-1" the width
      // is 5, and the header gets one space before the two-space gap.
      if (n < width[i]) out.append(width[i] - n, ' ');
    }
    out += '\n';
  };
  emit(columns);
  std::vector<std::string> rule;
  for (size_t w : width) rule.push_back(std::string(w, '-'));
  emit(rule);
  for (const auto& line : cells) emit(line);
  return out;
}

// Keeps types where JSON has them, unlike the table and CSV, which turn values into text. Times
// become strings through MilliUTC. Lists and maps are converted by recursion, so nested values
// follow the same rules.
json::Value jsonValue(const exec::Value& v) {
  switch (v.kind()) {
    case exec::Value::Kind::kNull:
      return nullptr;
    case exec::Value::Kind::kBool:
      return v.boolean();
    case exec::Value::Kind::kInt:
      return v.integer();
    case exec::Value::Kind::kFloat:
      return v.number();
    case exec::Value::Kind::kText:
      return std::string(v.text());
    case exec::Value::Kind::kTime:
      return exec::MilliUTC(v.time());
    case exec::Value::Kind::kList: {
      json::Value a = json::Value::NewArray();
      for (const auto& x : v.list()) a.Push(jsonValue(x));
      return a;
    }
    case exec::Value::Kind::kMap: {
      json::Value o = json::Value::NewObject();
      for (const auto& e : v.map()) o.Set(std::string(e.key()), jsonValue(e.value()));
      return o;
    }
  }
  return nullptr;
}

// One array with an object for each row, holding the listed columns. Keys are sorted, so the order
// of the columns is not kept in the output, and a null stays null where the other printers leave
// an empty cell.
base::Result<std::string> printJSON(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows) {
  json::Value a = json::Value::NewArray();
  for (const auto& r : rows) {
    json::Value o = json::Value::NewObject();
    for (const auto& c : columns) o.Set(c, jsonValue(cell(r, c)));
    a.Push(std::move(o));
  }
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.escape_html = true;
  opts.sort_keys = true;
  auto text = json::Marshal(a, opts);
  if (!text) return std::unexpected(text.error());
  return *text + "\n";
}

// The header record is written even when there are no rows. Null and empty text both come out as
// an empty cell, so a reader who must tell them apart needs the JSON form.
std::string printCSV(const std::vector<std::string>& columns, const std::vector<exec::Row>& rows) {
  std::string out;
  base::AppendCSVRecord(out, columns, false);
  std::vector<std::string> cells;
  for (const auto& r : rows) {
    cells.clear();
    for (const auto& c : columns) {
      const exec::Value& v = cell(r, c);
      cells.push_back(v.is_null() ? "" : exec::Format(v));
    }
    base::AppendCSVRecord(out, cells, false);
  }
  return out;
}

// ---- the command ----

base::Status splCmd(const Args& args) {
  if (args.empty()) return std::unexpected(usageErr("spl needs a subcommand: parse, plan or run"));
  // Done ahead of the choice of subcommand because the parser may need the expander: a query with
  // macros has to be parsed after the store is installed.
  cliMacros();
  const std::string& sub = args[0];
  Args rest(args.begin() + 1, args.end());
  // This subcommand has no flags: all that follows it is query text, dashes included. It prints
  // one numbered line per command, counting from 1, and needs no ClickHouse.
  if (sub == "parse") {
    std::string q = trimmedJoin(rest);
    if (q.empty()) return base::Fail("missing query");
    auto p = spl::Parse(q);
    if (!p) return std::unexpected(p.error());
    std::string out;
    for (size_t i = 0; i < p->Commands.size(); ++i) out += fmt::format("{:2d}  {}\n", i + 1, spl::FormatCommand(*p->Commands[i]));
    writeAll(1, out);
    return {};
  }
  if (sub == "plan") {
    searchFlags f = newSearchFlags("plan");
    std::string q = ORV_TRY(f.parse(rest));
    // Tests whether the flag was given and not whether a token exists, so ORVANEL_TOKEN in the
    // environment does not stop plan from working.
    if (f.fs->IsSet("token")) {
      return std::unexpected(usageErr("--token searches through the engine; spl plan plans here (use --as for an account's indexes)"));
    }
    auto p = spl::Parse(q);
    if (!p) return std::unexpected(p.error());
    plan::Options o = ORV_TRY(f.planOptions());
    std::optional<ch::Client> client;
    // A client that cannot be opened is not an error here: the plan is still built, but without
    // the cluster setting.
    if (auto c = ch::Client::Open(*f.dsn, *f.db)) client = *c;
    // The plan a run here would send: over the shards where it reads them.
    if (client) o.Cluster = cliReadsOn(envOr("ORVANEL_ROOT", "/"), cliClusterCA(), *client, *client, *f.db).Cluster;
    lookup::Engine lookups = cliLookups(client, *f.db);
    if (lookups.Lookups) {
      o.Lookups = lookup::search::NewResolver(lookups, base::Context::Background(), !o.Cluster.empty());
    }
    auto built = plan::Build(*p, std::move(o));
    if (!built) return std::unexpected(built.error());
    writeAll(1, built->Describe());
    return {};
  }
  if (sub == "run") {
    searchFlags f = newSearchFlags("run");
    std::string q = ORV_TRY(f.parse(rest));
    // The flag wins over the environment. A token from either source sends the search through the
    // engine, so --as is then refused even when the token came from ORVANEL_TOKEN.
    std::string token = f.token->empty() ? envOr("ORVANEL_TOKEN", "") : *f.token;
    if (token.empty()) return runSearch(f, q);
    if (!f.as->empty()) return std::unexpected(usageErr("--token and --as do not go together: the token says whose access it is"));
    return runRemote(f, q, token);
  }
  return std::unexpected(usageErr("unknown spl subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
