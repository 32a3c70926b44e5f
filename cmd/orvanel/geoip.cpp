// orvanel geoip status|load <file> [--check] [--name <file name>]|remove: the
// GeoIP database iplocation reads, loaded into this host's ClickHouse.
#include <absl/time/time.h>
#include <fmt/format.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/geoip/manager.h"

namespace orvanel::cmd {
namespace {

// An empty date turns into a phrase of its own, so callers can place the result in parentheses or
// after a label without testing it: "2024-05" gives "dated 2024-05".
std::string dated(const std::string& date) { return date.empty() ? "date not known" : "dated " + date; }

// Both printMeta and printReview end with this block, so a finished load, a status and a --check
// show the same license text.
void printLicense(const geoip::License& l, std::string_view format) {
  std::string out = fmt::format("  license:   {}\n", l.Text);
  if (!l.Attribution.empty()) {
    out += "  attribution, shown wherever its data is: " + l.Attribution;
    // The URL is added only when there is one and it differs from the one GeoLite2 City's license
    // carries. A DB-IP file's attribution therefore ends with its address in parentheses, while
    // GeoLite2 City's stands alone.
    if (!l.AttributionURL.empty() && l.AttributionURL != geoip::LicenseOf(geoip::kGeoLite2City).AttributionURL) {
      out += " (" + l.AttributionURL + ")";
    }
    out += "\n";
  }
  (void)format;
  out += "  Orvanel ships and downloads no GeoIP data; the administrator supplies the file under its license.\n";
  writeAll(1, out);
}

// Rows and Networks are separate counts and need not be close: the integration test's load reports
// 6 rows (5 IPv4, 1 IPv6) and 30 in the table.
void printMeta(const geoip::Meta& m) {
  std::string out = fmt::format("{} ({}), loaded {} by {}\n", m.License.Title, dated(m.Date),
                                absl::FormatTime("%Y-%m-%d %H:%M UTC", m.LoadedAt, absl::UTCTimeZone()), m.LoadedBy);
  if (!m.File.empty()) out += fmt::format("  file:      {}\n", m.File);
  out += fmt::format("  networks:  {} rows ({} IPv4, {} IPv6); {} in the table, {} places\n", m.counts.Rows,
                     m.counts.IPv4, m.counts.IPv6, m.counts.Networks, m.counts.Locations);
  writeAll(1, out);
  printLicense(m.License, m.Format);
}

// Starts with indented lines because geoipCmd has already written the heading, the file's name and
// its license title.
void printReview(const geoip::Review& r) {
  writeAll(1, fmt::format("  date:      {}\n  size:      {} bytes\n  networks:  {} rows ({} IPv4, {} IPv6), {} with no "
                          "location\n",
                          dated(r.Date), r.Bytes, r.counts.Rows, r.counts.IPv4, r.counts.IPv6, r.counts.Skipped));
  printLicense(r.License, r.Format);
}

}  // namespace

// Usage is settled first, then load opens its file, and only then are the stores and ClickHouse
// opened. After that shared setup, remove and status return from their own branches, and what is
// left at the end is load.
base::Status geoipCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("geoip needs a subcommand: status, load, remove"));
  const std::string& sub = args[0];
  FlagSet fs("geoip " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* dsn = fs.String("dsn", defaultDSN(), "the engine's ClickHouse URL (default $ORVANEL_CH_DSN from engine.env)");
  std::string* db = fs.String("db", "orvanel", "ClickHouse database");
  bool* check = fs.Bool("check", false, "load: read the file and say what it holds; load nothing");
  std::string* name_flag = fs.String(
      "name", "",
      "load: the file's name as the database's source gave it, when the file was renamed (a DB-IP file's month is "
      "read from it)");
  bool* as_json = fs.Bool("json", false, "status: print as JSON");
  // Skipping the subcommand with begin() + 1 is valid because empty args returned above. The flag
  // pointers hold the command line's values only after this call.
  auto pos = ORV_TRY(parseMixed(fs, Args(args.begin() + 1, args.end())));
  // Other words are refused in this chain, which is what lets the code after the status branch
  // assume load without testing for it.
  if (sub == "load") {
    if (pos.size() != 1) return base::Fail(usageErr("geoip load <file> [--check] [--name <file name>]"));
  } else if (sub == "status" || sub == "remove") {
    if (!pos.empty()) return base::Fail(usageErr("geoip {} takes no arguments", sub));
  } else {
    return base::Fail(usageErr("geoip: status, load, remove"));
  }
  std::string file, name;
  if (sub == "load") {
    file = pos[0];
    // The name, not the path, goes on to Open, Review and LoadFile, so --name can supply the month
    // that a renamed DB-IP file no longer shows.
    name = name_flag->empty() ? geoip::BaseName(file) : *name_flag;
    // Opening the file this early means a wrong edition fails before the data directory or
    // ClickHouse is touched.
    auto src = ORV_TRY(geoip::Open(file, name));
    writeAll(1, fmt::format("{}: {}\n", name, geoip::LicenseOf(src.Format).Title));
    // Must stay above the store setup: a check has to work on a host with no data directory and no
    // ClickHouse.
    if (*check) {
      auto review = ORV_TRY(src.Review(name));
      printReview(review);
      return base::kOk;
    }
  }
  ORV_TRY(plainDatabase(*db));
  if (sub == "status") ORV_CHECK(readsDataDir(*data, "the GeoIP database"));
  auto opened = ORV_TRY(openStores(*data));
  auto client = ORV_TRY(ch::Client::Open(*dsn, *db));
  geoip::Manager m;
  // A borrowed pointer: opened keeps ownership and is declared before m, so it is destroyed after
  // it.
  m.State = opened.state.get();
  m.DB = *db;
  m.Dir = *data;
  // The lambda holds its own copies of the client and the reader. The reader is worked out once,
  // here, and is empty unless a search account with other credentials is set.
  m.Nodes = [client, reader = dictionaryReader(client)] {
    return std::vector<geoip::Node>{{"local", client, reader}};
  };
  std::unique_ptr<auth::Audit> audit = auth::NewAudit(*data);

  if (sub == "remove") {
    auto removed = m.Remove(base::Context::Background().WithTimeout(std::chrono::seconds(120)));
    // The outcome becomes a status before the early return so that a failed removal reaches the
    // audit call too; its title is then empty, as there is no removed database to read it from.
    base::Status st = removed ? base::kOk : base::Status(base::Fail(removed.error()));
    auditCLI(audit.get(), "geoip.remove", removed ? removed->License.Title : "", st);
    if (!removed) return base::Fail(removed.error());
    writeAll(1, fmt::format("Removed {} ({}). iplocation fails until a database is loaded again.\n",
                            removed->License.Title, dated(removed->Date)));
    return base::kOk;
  }
  if (sub == "status") {
    auto [doc, _] = ORV_TRY(m.Doc());
    if (*as_json) {
      json::Value out = json::Value::NewObject();
      // Having no database is an answer and not an error: the key stays, with null as its value,
      // and the command succeeds.
      out.Set("database", doc.Active ? geoip::ToJSON(*doc.Active) : json::Value(nullptr));
      return printJSONValue(out);
    }
    if (doc.Active) {
      printMeta(*doc.Active);
    } else {
      printLine(
          "No GeoIP database is loaded; iplocation fails until one is (orvanel geoip load <file>, or Settings, "
          "Lookups, GeoIP).");
    }
    return base::kOk;
  }
  printLine("Loading; a City file takes a few minutes.");
  auto meta = m.LoadFile(base::Context::Background().WithTimeout(std::chrono::hours(2)), file, name, "cli");
  base::Status st = meta ? base::kOk : base::Status(base::Fail(meta.error()));
  // Audited before the error return, so failed loads are passed on as well, under the name the
  // file was loaded by.
  auditCLI(audit.get(), "geoip.load", "", st, {{"file", name}});
  if (!meta) return base::Fail(meta.error());
  printMeta(*meta);
  return base::kOk;
}

}  // namespace orvanel::cmd
