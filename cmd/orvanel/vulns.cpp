// The vulns command: the platform's vulnerability checks from the command
// line, over the same data directory as the engine. Its manager has no
// Found callback, so nothing here files inbox items or sends messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/columns.h"
#include "cmd/orvanel/flags.h"
#include "cmd/orvanel/serve.h"
#include "cmd/orvanel/vulns_fetch.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/json/json.h"
#include "internal/release/manifest.h"
#include "internal/vuln/advisory_file.h"
#include "internal/vuln/api/api.h"
#include "internal/vuln/api/inventory.h"
#include "internal/vuln/decide.h"
#include "internal/vuln/manager.h"
#include "internal/vuln/view.h"

namespace orvanel::cmd {
namespace {

// This list feeds the message for a missing subcommand and nothing else. A new subcommand needs
// its name here and its own branch in vulnsCmd.
constexpr std::string_view kSubcommands = "status, list, check, import, fetch, accept, mitigate, reopen";

// Both parts are made by load from one report and one reading of the clock, so they describe the
// same moment.
struct loaded {
  std::vector<vuln::View> views;
  vuln::Check check;
};

// Reads the report, the decisions, the history and the settings from the manager, and gives up at
// the first that fails. The manager's State must be set before. Nothing is cached, so each call
// sees what is stored at that time.
base::Result<loaded> load(const vuln::Manager& m) {
  auto report = m.Report();
  if (!report) return std::unexpected(report.error());
  auto decisions = m.Decisions();
  if (!decisions) return std::unexpected(decisions.error());
  auto history = m.History();
  if (!history) return std::unexpected(history.error());
  auto settings = m.Settings();
  if (!settings) return std::unexpected(settings.error());
  const absl::Time now = absl::Now();
  // No release: the command's advice never names a newer release.
  return loaded{vuln::Views(*decisions, nullptr, now, *report), vuln::CheckState(*history, now, *report, *settings)};
}

// Finds the one finding that accept, mitigate or reopen acts on. A key is tried first and matches
// a finding in any status, fixed ones too; an advisory id matches only findings that are not
// fixed. With one fixed and one open finding of the same advisory, the id gives the open one; with
// two open, the caller is asked for a key.
base::Result<vuln::View> lookup(const vuln::Manager& m, std::string_view sub, const Args& rest) {
  if (rest.size() != 1) return base::Fail(usageErr("vulns {} needs one finding: its key, or its advisory id", sub));
  auto l = load(m);
  if (!l) return std::unexpected(l.error());
  const std::string& want = rest[0];
  for (const auto& v : l->views) {
    if (v.Finding.Key == want) return v;
  }
  // The pointers refer into l->views, which lives until the function returns; the view handed back
  // is a copy.
  std::vector<const vuln::View*> current;
  for (const auto& v : l->views) {
    if (v.Finding.Advisory == want && v.Status != "fixed") current.push_back(&v);
  }
  if (current.size() == 1) return *current[0];
  if (current.size() > 1) {
    return base::Failf("{} is found in {} components; name the finding by its key (orvanel vulns list)", want,
                       current.size());
  }
  return base::Failf("no current finding {} (orvanel vulns list)", base::Quote(want));
}

// A day in UTC as its last second; the flag names the usage error.
base::Result<absl::Time> lastSecondOf(std::string_view flag, const std::string& day) {
  // 2025-03-31 becomes 23:59:59 UTC on that day, so the day named is still covered. 2025-13-01 is
  // no day and gives a usage error with the flag's name.
  auto t = vuln::api::endOfDay(day);
  if (!t) return base::Fail(usageErr("--{} is YYYY-MM-DD", flag));
  return *t;
}

// A severity with no open finding may be absent from the map, and then counts as 0.
int64_t openCount(const vuln::Summary& s, const char* severity) {
  auto it = s.Open.find(severity);
  return it == s.Open.end() ? 0 : it->second;
}

// Counts what the parser kept after its filter, from the list that belongs to the file's kind.
// Import prints it beside Records: 1000 records read with 3 kept reads as 3 about this platform.
int64_t keptOf(const vuln::Parsed& p) {
  if (p.Kind == "kev") return static_cast<int64_t>(p.KEV.size());
  if (p.Kind == "epss") return static_cast<int64_t>(p.EPSS.size());
  return static_cast<int64_t>(p.Advisories.size());
}

}  // namespace

// Sets up the stores, the manager and the inventory once and then runs the branch for the
// subcommand. The branches that change something call auditCLI with the outcome before they return
// a failure, so failed attempts are recorded too. Errors in usage, lookup or reading a file return
// earlier and leave no record.
base::Status vulnsCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("vulns needs a subcommand: {}", kSubcommands));
  const std::string sub = args[0];
  FlagSet fs("vulns " + sub);
  auto* data = fs.String("data", defaultDataDir(), "data directory");
  auto* dsn = fs.String("dsn", defaultDSN(), "the engine's ClickHouse URL (default $ORVANEL_CH_DSN from engine.env)");
  auto* asJSON = fs.Bool("json", false, "status, list: print as JSON");
  auto* status = fs.String("status", "", "list: open, accepted, mitigated, recheck or fixed");
  auto* severity = fs.String("severity", "", "list: critical, high, medium, low or unknown");
  auto* sbom = fs.String("sbom", "", "fetch: the CycloneDX SBOM of the host to check (orvanel sbom --host on it)");
  auto* out = fs.String("o", "", "fetch: the result file to write");
  auto* osv = fs.String("osv", "", "fetch: the OSV API's base URL (default https://api.osv.dev)");
  auto* reason = fs.String("reason", "", "accept: why; mitigate: what was done");
  auto* owner = fs.String("owner", "", "accept, mitigate: the account that owns the decision");
  auto* expires = fs.String("expires", "", "accept: the last day the risk is accepted, YYYY-MM-DD");
  auto* recheck = fs.String("recheck", "", "mitigate: the day to look again, YYYY-MM-DD");
  // Flags and plain arguments may come in any order: `accept <id> --owner admin` leaves just the
  // id in rest.
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const Args& rest = *parsed;
  // The twenty minutes run from here and cover all the work done under ctx, whether fetch, check
  // or import.
  base::Context ctx = base::Context::Background().WithTimeout(std::chrono::minutes(20));

  // fetch returns before the stores are opened, so it works on a machine that has no data
  // directory.
  if (sub == "fetch") return vulnsFetch(ctx, *sbom, *out, *osv, [](std::string_view line) { writeAll(1, line); });

  if (sub == "status" || sub == "list") ORV_CHECK(readsDataDir(*data, "the vulnerabilities"));
  auto st = openStores(*data);
  if (!st) return std::unexpected(std::move(st).error());
  std::optional<ch::Client> client;
  // A client that cannot be opened is no error here: client stays empty and the node list below
  // has no entries. In the same way builds stays null when the agent directory gives none.
  if (auto c = ch::Client::Open(*dsn, "orvanel")) client = std::move(*c);
  std::shared_ptr<const vuln::api::AgentBuilds> builds;
  if (auto b = vuln::api::LoadAgentBuilds(envOr("ORVANEL_AGENT_DIR", ""))) builds = *b;
  // The manager is shared because the inventory's Deps hold it as well; m is only a shorter name
  // for the same object.
  auto manager = std::make_shared<vuln::Manager>();
  vuln::Manager& m = *manager;
  m.State = st->state;
  m.Agent = "orvanel/" + std::string(release::Version());
  // The inventory the engine's routes build, over this host's ClickHouse.
  auto inventory = std::make_shared<const vuln::api::Deps>(vuln::api::Deps{
      .Manager = manager,
      .Version = std::string(release::Version()),
      .Builds = builds,
      .Bins = std::make_shared<vuln::api::vulnBinaries>(),
      .Nodes =
          [client] {
            std::vector<geoip::Node> nodes;
            // The lambda holds its own copy of client. There is one node, named local, or none.
            if (client) nodes.push_back({"local", client, std::nullopt});
            return nodes;
          },
      .Root = "/"});
  // This has to come before check and import, the branches that work with the host's components.
  vuln::api::FillInventory(inventory);
  auto audit = auth::NewAudit(*data);

  if (sub == "status" || sub == "list") {
    auto l = load(m);
    if (!l) return std::unexpected(l.error());
    if (sub == "status") {
      // The summary counts all views; --status and --severity narrow list only.
      vuln::Summary s = vuln::Summarize(l->views);
      if (*asJSON) {
        json::Value v = json::Value::NewObject();
        v.Set("check", json::ToValue(l->check));
        v.Set("summary", json::ToValue(s));
        writeAll(1, json::Encode(v, {.indent = "  "}) + "\n");
        return {};
      }
      std::string text = l->check.Text + "\n";
      if (!l->check.Error.empty()) text += "Last error: " + l->check.Error + "\n";
      text += fmt::format("Needing attention: {} ({} critical, {} high, {} medium, {} low, {} unrated)\n",
                          s.Unaddressed, openCount(s, "critical"), openCount(s, "high"), openCount(s, "medium"),
                          openCount(s, "low"), openCount(s, "unknown"));
      text += fmt::format("Accepted risks: {}, mitigated: {}, due for a re-check: {}, fixed: {}\n", s.Accepted,
                          s.Mitigated, s.Recheck, s.Fixed);
      writeAll(1, text);
      return {};
    }
    vuln::Filter f;
    // A flag left empty adds no limit, so a plain list shows all findings. With both flags set,
    // both lists go into the same filter.
    if (!status->empty()) f.Statuses = {*status};
    if (!severity->empty()) f.Severities = {*severity};
    auto views = f.Apply(l->views);
    if (*asJSON) {
      // Starting from an array makes an empty result print as an array and not as null, so a
      // script can loop over it in either case.
      json::Value list = json::Value::NewArray();
      for (const auto& v : views) list.Push(json::ToValue(v));
      writeAll(1, json::Encode(list, {.indent = "  "}) + "\n");
      return {};
    }
    Columns table;
    // The header and the rows must keep the same eight cells in the same order, parted by tabs.
    // CODE shows the finding's Reach.
    table.Line("SEVERITY\tADVISORY\tCOMPONENT\tINSTALLED\tFIXED\tSTATUS\tCODE\tKEY");
    for (const auto& v : views) {
      const auto& x = v.Finding;
      table.Line(absl::StrJoin({x.Severity, x.Advisory, x.Component.Display(), x.Component.Version,
                                x.Fixed.empty() ? std::string("-") : x.Fixed, v.Status, x.Reach, x.Key},
                               "\t"));
    }
    writeAll(1, table.Text());
    return {};
  }

  if (sub == "check") {
    vuln::Outcome o = m.Check(ctx, "cli", "cli");
    // o.err is a Status and true means success, so !o.err below is the failure case. The audit
    // call comes first so that a failed check is recorded as well.
    auditCLI(audit.get(), "vuln.check", o.run.ID, o.err, {{"new", static_cast<int64_t>(o.run.New.size())}});
    if (!o.err) return o.err;
    writeAll(1, fmt::format("Checked {} components against {}: {} advisories, {} new findings, {} fixed.\n",
                            o.run.Checked, o.run.Source, o.run.Advisories, o.run.New.size(), o.run.Resolved.size()));
    return {};
  }

  if (sub == "import") {
    if (rest.size() != 1) return base::Fail(usageErr("vulns import needs one file"));
    const std::string& path = rest[0];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Failf("open {}: {}", path, std::strerror(errno));
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
      // errno is saved because close may overwrite it before the message is built.
      int e = errno;
      ::close(fd);
      return base::Failf("stat {}: {}", path, std::strerror(e));
    }
    // Only the last part of the path is used: /tmp/feeds/kev.json is passed to the parser, the
    // import and the audit as kev.json.
    const std::string name = std::filesystem::path(path).filename().string();
    vuln::FileReaderAt reader(fd);
    // The descriptor must stay open while the parser reads through it, and is closed right after,
    // before the result is tested, so that a parse error does not leave it open. The filter is
    // made from the components the host has now.
    auto parsedFile = vuln::ParseFile(name, reader, sb.st_size, vuln::Keep(m.ComponentsNow(ctx).components));
    ::close(fd);
    if (!parsedFile) return std::unexpected(parsedFile.error());
    vuln::Outcome o = m.Import(ctx, name, "cli", "cli", *parsedFile);
    auditCLI(audit.get(), "vuln.upload", name, o.err, {{"kind", parsedFile->Kind}, {"records", parsedFile->Records}});
    if (!o.err) return o.err;
    writeAll(1, fmt::format("Read {} records ({}), {} about this platform: {} new findings, {} fixed.\n",
                            parsedFile->Records, parsedFile->Kind, keptOf(*parsedFile), o.run.New.size(),
                            o.run.Resolved.size()));
    return {};
  }

  if (sub == "accept" || sub == "mitigate") {
    auto v = lookup(m, sub, rest);
    if (!v) return std::unexpected(v.error());
    const std::string who(base::TrimSpace(*owner));
    // The finding is looked up before the owner, so a wrong id is reported first when both are
    // wrong. An omitted --owner is empty and matches no account, which makes the flag necessary
    // for both subcommands.
    if (!st->auth->User(who)) return base::Failf("no account {}: the owner is an account here", base::Quote(*owner));
    // Kind is the subcommand's own name. Key comes from the finding found, so an advisory id on
    // the command line is stored as a key.
    vuln::Decision d{.Key = v->Finding.Key, .Kind = sub, .Reason = *reason, .Owner = *owner};
    // A day that is not given stays at the Decision's default. Only the form of the date is
    // checked here; the decision as a whole goes to Decide.
    if (!expires->empty()) {
      auto t = lastSecondOf("expires", *expires);
      if (!t) return std::unexpected(t.error());
      d.Expires = *t;
    }
    if (!recheck->empty()) {
      auto t = lastSecondOf("recheck", *recheck);
      if (!t) return std::unexpected(t.error());
      d.Recheck = *t;
    }
    auto stored = m.Decide("cli", d);
    // auditCLI takes a Status, so the result is turned into one first. The error is copied, which
    // leaves stored intact for the return below.
    base::Status result = stored ? base::Status{} : base::Status(std::unexpected(stored.error()));
    auditCLI(audit.get(), sub == "accept" ? "vuln.accept" : "vuln.mitigate", d.Key, result, {{"owner", d.Owner}});
    if (!stored) return std::unexpected(stored.error());
    writeAll(1, fmt::format("{}: {} recorded for {}.\n", v->Finding.Advisory,
                            sub == "accept" ? "the accepted risk" : "the mitigation", v->Finding.Component.Display()));
    return {};
  }

  if (sub == "reopen") {
    auto v = lookup(m, sub, rest);
    if (!v) return std::unexpected(v.error());
    auto r = m.Reopen(v->Finding.Key, "cli");
    base::Status result = r ? base::Status{} : base::Status(std::unexpected(r.error()));
    auditCLI(audit.get(), "vuln.reopen", v->Finding.Key, result);
    if (!r) return std::unexpected(r.error());
    writeAll(1, fmt::format("{} is open again.\n", v->Finding.Advisory));
    return {};
  }

  return base::Fail(usageErr("unknown vulns subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
