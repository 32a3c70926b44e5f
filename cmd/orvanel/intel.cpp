// orvanel intel: threat intelligence from the host's shell, on the data
// directory's state store and ClickHouse with a manager of its own; it never
// talks to a running engine. Every change is audited as "cli".
#include <algorithm>

#include <absl/time/time.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/columns.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/fsutil/fsutil.h"
#include "internal/intel/browse.h"
#include "internal/intel/build.h"
#include "internal/intel/indicator.h"
#include "internal/intel/lifecycle.h"
#include "internal/intel/manager.h"
#include "internal/intel/presets.h"
#include "internal/intel/resolve.h"

namespace orvanel::cmd {

namespace {

// Only the text of the two usage errors. The words themselves are matched in dispatch, and presets
// in intelCmd, so a new subcommand has to be added both here and there.
constexpr std::string_view kWords = "status, feeds, presets, add, refresh, enable, disable, remove, check, allow, build";
// Every refresh, build, removal and check of one run ends within this.
constexpr auto kRunLimit = std::chrono::minutes(30);

// Pointers from the FlagSet, not values: a copy of this struct still reads the same variables.
// They are read only after parseMixed has run.
struct Flags {
  std::string *data, *dsn, *db, *preset, *key_file, *url, *format, *list, *file, *name, *note;
  bool *json, *all, *full;
  int64_t *every, *confidence, *expire_days;
};

// All subcommands share this one set, so a flag that belongs to another subcommand parses and is
// then ignored. For example, add --list takes --every and --name without using either.
Flags define(FlagSet& fs) {
  Flags f;
  f.data = fs.String("data", defaultDataDir(), "data directory");
  f.dsn = fs.String("dsn", defaultDSN(), "the engine's ClickHouse URL (default $ORVANEL_CH_DSN from engine.env)");
  f.db = fs.String("db", "orvanel", "ClickHouse database");
  f.json = fs.Bool("json", false, "status, feeds, check: print as JSON");
  f.all = fs.Bool("all", false, "refresh: every enabled feed");
  f.full = fs.Bool("full", false, "refresh: read a TAXII collection from the start");
  f.preset = fs.String("preset", "", "add: a preset's id (orvanel intel presets)");
  f.key_file = fs.String("key-file", "", "add: a file holding the preset's or URL's key");
  f.url = fs.String("url", "", "add: a feed's URL; {key} in it takes the key from --key-file");
  f.format = fs.String("format", "", "add: text, csv, json or stix; empty tells from the body");
  f.list = fs.String("list", "", "add: a list feed's name, its indicators from --file");
  f.file = fs.String("file", "", "add: the list's indicators, one per line, CSV, JSON or STIX");
  f.name = fs.String("name", "", "add: the feed's name");
  // Reaches URL feeds only: a preset brings its own interval and a list is stored with 0.
  f.every = fs.Int("every", 3600, "add: seconds between refreshes, 0 on demand");
  // Zero stands for not given here and in --expire-days. add copies only values above zero, so a
  // preset keeps its own figures unless the flag is set.
  f.confidence = fs.Int("confidence", 0, "add: the feed's confidence, 1 to 100");
  f.expire_days = fs.Int("expire-days", 0, "add: days an indicator lasts after the feed last listed it, 0 for ever");
  f.note = fs.String("note", "", "allow add: why the value is allowlisted");
  return f;
}

struct statusJSON {
  intel::Active Active;
  intel::Settings Settings;
};
ORV_JSON(statusJSON, F("active", &statusJSON::Active), F("settings", &statusJSON::Settings))

// Stored times are UTC: printed so, to the minute.
std::string minute(base::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M", t, absl::UTCTimeZone()); }

// Prints a table that needs neither the state store nor ClickHouse, which is why intelCmd calls it
// before opening them and why it is not a method of Run.
base::Status presets() {
  Columns t;
  t.Line("ID\tNAME\tPROVIDER\tKEY\tLICENSE");
  for (const auto& p : intel::Presets()) {
    t.Line(fmt::format("{}\t{}\t{}\t{}\t{}", p.ID, p.Name, p.Provider, p.NeedsKey ? "yours" : "no", p.License));
  }
  writeAll(1, t.Text());
  return base::kOk;
}

// One subcommand's run. It owns the open stores and a manager wired to them; dispatch picks the
// method, and each method returns the status that the command ends with.
class Run {
 public:
  // The time limit starts counting here and ctx_ is shared, so refresh --all has thirty minutes
  // for all feeds together, not for each one.
  Run(Flags f, stores st, ch::Client client)
      : f_(f), st_(std::move(st)), audit_(auth::NewAudit(*f.data)), ctx_(base::Context::Background().WithTimeout(kRunLimit)) {
    // A borrowed pointer: st_ keeps ownership and has to outlive the manager.
    m_.State = st_.state.get();
    m_.DB = *f_.db;
    m_.Key = masterKey();
    // The engine's search account signs the dictionaries in, as the engine's
    // own builds do; never the writing account.
    std::optional<ch::Client> reader = dictionaryReader(client);
    // The lambda is called after this constructor has returned, so it captures client and reader
    // by value; references to these locals would dangle. The manager sees a single node, named
    // "local".
    m_.Nodes = [client, reader] { return std::vector<intel::Node>{{"local", client, reader}}; };
  }

  // Matches the word exactly. presets is not in the chain because intelCmd has already answered
  // it, and an unknown word falls through to the usage error.
  base::Status dispatch(const std::string& sub, const Args& pos) {
    if (sub == "status") return status();
    if (sub == "feeds") return feeds();
    if (sub == "add") return add();
    if (sub == "refresh") return refresh(pos);
    // Both words share one method, which tells them apart by sub.
    if (sub == "enable" || sub == "disable") return enable(sub, pos);
    if (sub == "remove") return remove(pos);
    if (sub == "check") return check(pos);
    if (sub == "allow") return allow(pos);
    if (sub == "build") return build();
    return base::Fail(usageErr("intel: {}", kWords));
  }

 private:
  // Call it once the change's outcome is known and before returning on an error, so that failures
  // are audited too. Only a success is committed as configuration, since a failed change has left
  // nothing to commit.
  void event(std::string_view name, std::string_view target, const base::Status& result,
             std::map<std::string, json::Value> details = {}) {
    auditCLI(audit_.get(), name, target, result, std::move(details));
    // Feed and allowlist changes are configuration; refreshes and builds are not.
    if (result && name != "intel.feed.refresh" && name != "intel.build") commitConfig(*f_.data, name, target);
  }

  // A forced build whose only acceptable failure is that nothing is loaded.
  base::Status rebuild() {
    // enable and allow call this after their change is saved and audited. An error from here
    // therefore means that the change stands but the build did not follow it.
    auto b = m_.Build(ctx_, "cli", true);
    if (!b && !b.error().Is(intel::ErrNoIndicators)) return std::unexpected(b.error());
    return base::kOk;
  }

  // Reads the stored documents and builds nothing.
  base::Status status() {
    auto active = m_.ActiveDoc();
    if (!active) return std::unexpected(active.error());
    auto settings = m_.Settings();
    if (!settings) return std::unexpected(settings.error());
    // Comes before the check for version 0, so a caller asking for JSON gets a document even when
    // nothing is loaded.
    if (*f_.json) {
      return printJSONValue(statusJSON{.Active = std::move(*active), .Settings = std::move(*settings)});
    }
    // Version 0 means that no build has been made active yet.
    if (active->Version == 0) {
      printLine("No indicators are loaded; ioc fails until a feed holds some (orvanel intel add, or the Threat Intel "
                "page).");
      return base::kOk;
    }
    std::string head = fmt::format(
        "Build {} of {}: {} indicators from {} feeds", active->Version,
        absl::FormatTime("%Y-%m-%d %H:%M %Z", active->BuiltAt.value_or(base::kZeroTime), absl::UTCTimeZone()),
        active->Rows, active->Feeds.size());
    // The build counts allowlist terms (an address is a value and a network);
    // a person counts the entries they made.
    if (active->Allow > 0) {
      auto allow = m_.Allowlist();
      if (!allow) return std::unexpected(allow.error());
      // Entries are judged at the build's own time, not now, so the count describes the list as
      // that build saw it. Now is used only if the build has no time.
      base::Time at = active->BuiltAt.value_or(absl::Now());
      auto n = std::count_if(allow->begin(), allow->end(), [&](const intel::Allow& a) { return a.Active(at); });
      if (n > 0) head += fmt::format(", {} allowlist {}", n, n == 1 ? "entry" : "entries");
    }
    printLine(head);
    // Walks the fixed list of types rather than the map, which keeps the lines in the same order
    // from run to run. Types with no indicators are left out.
    for (auto type : intel::IndicatorTypes) {
      auto n = active->ByType.find(std::string(type));
      if (n != active->ByType.end() && n->second > 0) printLine(fmt::format("  {:<7} {}", type, n->second));
    }
    // A failed build is reported below the active one: the version, counts and types printed above
    // still describe the build in use.
    if (!active->Error.empty()) {
      printLine(fmt::format("The last build failed ({}): {}", minute(active->ErrorAt.value_or(base::kZeroTime)),
                            active->Error));
    }
    // An empty setting means the default fields, so the line shows the fields that apply rather
    // than an empty list.
    std::vector<std::string> fields = settings->MatchFields();
    if (fields.empty()) fields.assign(intel::kDefaultMatchFields.begin(), intel::kDefaultMatchFields.end());
    printLine(fmt::format("Match fields: {}; events searches enriched: {}; the detection alerts from confidence {}.",
                          fmt::join(fields, ", "), settings->AutoOn(), settings->MinConfidence));
    return base::kOk;
  }

  base::Status feeds() {
    auto list = m_.Feeds();
    if (!list) return std::unexpected(list.error());
    if (*f_.json) {
      std::vector<intel::Feed> shown;
      shown.reserve(list->size());
      // Public() gives the form fit for printing: it tells whether a secret is set but leaves the
      // secret out. Printing the feeds of the list directly would bypass that.
      for (const auto& f : *list) shown.push_back(f.Public());
      return printJSONValue(shown);
    }
    Columns t;
    t.Line("ID\tNAME\tKIND\tSTATE\tINDICATORS\tLAST REFRESH\tERROR");
    for (const auto& f : *list) {
      // A feed that has not been refreshed has no LastRun and shows "never".
      t.Line(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}", f.ID, f.Name, f.Kind, f.Status.State, f.Status.Count,
                         f.Status.LastRun ? minute(*f.Status.LastRun) : "never", f.Status.Error));
    }
    writeAll(1, t.Text());
    return base::kOk;
  }

  // Works in a fixed order: read the key, fill in the feed, create it, load a list's text,
  // refresh. Everything before Create fails without storing anything; after Create the feed stays,
  // even if a later step fails.
  base::Status add() {
    std::string key;
    if (!f_.key_file->empty()) {
      auto text = fsutil::ReadFile(*f_.key_file);
      if (!text) return std::unexpected(text.error());
      // Text files usually end in a newline, which would otherwise become part of the key. A file
      // holding "  abc\n" gives "abc".
      key = std::string(base::TrimSpace(*text));
    }
    intel::Feed feed;
    // The first of --preset, --url and --list that is set decides the kind; the others are then
    // ignored.
    if (!f_.preset->empty()) {
      const intel::Preset* p = intel::PresetByID(*f_.preset);
      if (p == nullptr) return base::Fail(usageErr("no preset {} (orvanel intel presets)", base::Quote(*f_.preset)));
      // Only the wished ID. Adding feodo-c2 a second time yields feodo-c2-2, so the code after
      // Create uses made->ID and not this one.
      feed.ID = p->ID;
      feed.Name = p->Name;
      feed.Kind = "preset";
      feed.Preset = p->ID;
      feed.Description = p->Description;
      feed.URL = p->URL;
      feed.Format = p->Format;
      feed.Mapping = p->Mapping;
      feed.Every = p->Every;
      feed.Confidence = p->Confidence;
      feed.SourceConfidence = p->SourceConfidence;
      feed.ExpireDays = p->ExpireDays;
      feed.Keep = p->Keep;
      feed.Terms = p->Terms;
      feed.Enabled = true;
      // A key given for a preset that needs none is dropped here. If one is needed and missing,
      // Secret stays empty and Create refuses the feed.
      if (p->NeedsKey) {
        feed.Auth.Kind = "key";
        feed.Auth.Secret = key;
      }
      // Printed before Create, so the terms are shown even when the feed is then refused.
      printLine(fmt::format("{}, from {}, under: {}", p->Name, p->Provider, p->Terms));
    } else if (!f_.url->empty()) {
      feed.Kind = "url";
      feed.Enabled = true;
      // Without --name the URL serves as the name.
      feed.Name = f_.name->empty() ? *f_.url : *f_.name;
      feed.URL = *f_.url;
      feed.Format = *f_.format;
      feed.Every = *f_.every;
      if (!key.empty()) {
        feed.Auth.Kind = "key";
        feed.Auth.Secret = key;
      }
    } else if (!f_.list->empty()) {
      // Checked before Create, so that forgetting --file does not leave an empty feed behind.
      if (f_.file->empty()) return base::Fail(usageErr("intel add --list <name> --file <indicators>"));
      feed.Kind = "list";
      feed.Name = *f_.list;
      feed.Enabled = true;
      // A list has no source to poll, so it gets no interval, whatever --every says.
      feed.Every = 0;
    } else {
      return base::Fail(usageErr("intel add --preset <id> | --url <url> | --list <name> --file <f>"));
    }
    // These overrides apply to all three kinds: a preset added with --confidence 90 is stored with
    // 90 in place of its own value.
    if (*f_.confidence > 0) feed.Confidence = *f_.confidence;
    if (*f_.expire_days > 0) feed.ExpireDays = *f_.expire_days;
    // Copied now because the next statement moves feed away, while the audit record and the list
    // branch still need both values.
    const std::string kind = feed.Kind, preset = feed.Preset;
    auto made = m_.Create("cli", std::move(feed));
    // A refused feed has no ID, so its record has an empty target and only the details tell what
    // was tried.
    event("intel.feed.create", made ? made->ID : "", made ? base::kOk : base::Status(std::unexpected(made.error())),
          {{"kind", kind}, {"preset", preset}});
    if (!made) return std::unexpected(made.error());
    // The indicators are stored under the feed's ID, which exists only after Create.
    if (kind == "list") {
      auto text = fsutil::ReadFile(*f_.file);
      if (!text) return std::unexpected(text.error());
      auto edited = m_.EditList(made->ID, intel::ListChange{.Text = std::move(*text), .Format = *f_.format});
      if (!edited) return std::unexpected(edited.error());
      printLine(fmt::format("{} indicators read, {} skipped.", edited->Total, edited->Skipped));
    }
    // The first refresh is a full one. It also brings the build up to date, so add needs no
    // rebuild() of its own.
    auto refreshed = m_.Refresh(ctx_, made->ID, "cli", true);
    if (!refreshed) {
      return base::Fail(refreshed.error().Wrapped(fmt::format("added {}, but its first refresh failed", made->ID)));
    }
    printLine(fmt::format("Added {}: {} indicators.", made->ID, refreshed->Status.Count));
    return base::kOk;
  }

  // Goes on after a feed fails, so one dead source does not keep the others from being refreshed;
  // any failure still makes the whole command fail.
  base::Status refresh(const Args& pos) {
    std::vector<std::string> ids;
    // With --all, feed names on the command line are ignored and disabled feeds skipped. If no
    // feed is enabled, the loop does nothing and the command succeeds silently.
    if (*f_.all) {
      auto list = m_.Feeds();
      if (!list) return std::unexpected(list.error());
      for (const auto& f : *list) {
        if (f.Enabled) ids.push_back(f.ID);
      }
    } else {
      if (pos.size() != 1) return base::Fail(usageErr("intel refresh <feed> | --all [--full]"));
      ids.push_back(pos[0]);
    }
    std::vector<std::string> failures;
    for (const auto& id : ids) {
      auto done = m_.Refresh(ctx_, id, "cli", *f_.full);
      event("intel.feed.refresh", id, done ? base::kOk : base::Status(std::unexpected(done.error())),
            {{"full", *f_.full}});
      if (!done) {
        // The line is printed in its place among the results and kept for the error returned at
        // the end.
        std::string line = fmt::format("{}: {}", id, done.error().message());
        printLine(line);
        failures.push_back(std::move(line));
        continue;
      }
      // The newest run is the last in the history. With an empty history the counts print as zero.
      intel::Run last = done->History.empty() ? intel::Run{} : done->History.back();
      printLine(fmt::format("{}: {} indicators ({} added, {} removed) in {} ms.", id, done->Status.Count, last.Added,
                            last.Removed, last.DurationMS));
    }
    // The messages are passed as an argument, not as the format, because text such as a URL
    // holding {key} would be read as a placeholder.
    if (!failures.empty()) return base::Failf("{}", fmt::join(failures, "\n"));
    return base::kOk;
  }

  base::Status enable(const std::string& sub, const Args& pos) {
    if (pos.size() != 1) return base::Fail(usageErr("intel {} <feed>", sub));
    const bool on = sub == "enable";
    intel::Change change;
    // Only Enabled is set in the change.
    change.Enabled = on;
    auto updated = m_.Update(pos[0], "cli", change);
    event("intel.feed.update", pos[0], updated ? base::kOk : base::Status(std::unexpected(updated.error())),
          {{"enabled", on}});
    if (!updated) return std::unexpected(updated.error());
    const intel::Feed& f = updated->second;
    // Batch 0 means the feed holds no indicators yet, so turning it on has to fetch them.
    // Otherwise they are already stored, and a build is enough to take them in, or to leave them
    // out when disabling.
    if (!on || f.Status.Batch != 0) {
      ORV_CHECK(rebuild());
    } else {
      auto r = m_.Refresh(ctx_, f.ID, "cli", true);
      if (!r) return std::unexpected(r.error());
    }
    // Adds a "d" to the subcommand: enabled or disabled.
    printLine(fmt::format("{} is {}d.", f.Name, sub));
    return base::kOk;
  }

  base::Status remove(const Args& pos) {
    if (pos.size() != 1) return base::Fail(usageErr("intel remove <feed>"));
    base::Status st = m_.Delete(ctx_, pos[0], "cli");
    // Recorded before ORV_CHECK, which returns on an error and would skip the audit of a failed
    // removal.
    event("intel.feed.delete", pos[0], st);
    ORV_CHECK(st);
    printLine(fmt::format("Removed {} and its indicators.", pos[0]));
    return base::kOk;
  }

  // A value that cannot be read gets a verdict of its own and does not fail the command, so the
  // exit status says nothing about matches.
  base::Status check(const Args& pos) {
    if (pos.empty()) return base::Fail(usageErr("intel check <value>..."));
    auto verdicts = m_.Check(ctx_, pos);
    if (!verdicts) return std::unexpected(verdicts.error());
    if (*f_.json) return printJSONValue(*verdicts);
    for (const auto& v : *verdicts) printLine(verdictLine(v));
    return base::kOk;
  }

  // The order of the tests decides which answer wins: unreadable, match, allowlisted, inactive,
  // and then no match.
  static std::string verdictLine(const intel::Verdict& v) {
    if (!v.Valid) return v.Input + ": not an address, network, domain, URL, hash or email address";
    if (v.Match) {
      std::string line = fmt::format("{}: MATCH {} {} ({}), confidence {}, feeds {}", v.Input, v.Match->Type,
                                     v.Match->Value, v.How, v.Match->Confidence, fmt::join(v.Match->Feeds, ", "));
      if (!v.Match->Threat.empty()) line += ", " + v.Match->Threat;
      return line;
    }
    if (v.Allowed) return fmt::format("{}: allowlisted ({})", v.Input, v.Allowed->Value);
    if (!v.Inactive.empty()) {
      return fmt::format("{}: listed by {}, but not matching (the feed is off, or the indicator expired)", v.Input,
                         fmt::join(v.Inactive, ", "));
    }
    return v.Input + ": no match";
  }

  // Changes go through the whole list: it is read, edited in memory and written back by
  // SetAllowlist, after which a build applies it.
  base::Status allow(const Args& pos) {
    if (pos.empty()) return base::Fail(usageErr("intel allow list | add <value> [--note n] | rm <value>"));
    auto list = m_.Allowlist();
    if (!list) return std::unexpected(list.error());
    const std::string& word = pos[0];
    if (word == "list") {
      for (const auto& e : *list) printLine(fmt::format("{:<40} {:<7} {}", e.Value, e.Type, e.Note));
      return base::kOk;
    }
    if (word != "add" && word != "rm") return base::Fail(usageErr("intel allow list | add <value> | rm <value>"));
    if (pos.size() != 2) return base::Fail(usageErr("intel allow {} <value>", word));
    const std::string& value = pos[1];
    std::vector<intel::Allow> next;
    if (word == "add") {
      next = std::move(*list);
      // Only the value and note are given here; the type shown by allow list is worked out when
      // the list is saved.
      next.push_back(intel::Allow{.Value = value, .Note = *f_.note});
    } else {
      // Entries are compared in their classified form, so "198[.]51[.]100[.]7" removes
      // 198.51.100.7. A value that cannot be classified matches no entry, and the list is saved
      // with the same entries.
      auto c = intel::Classify(value);
      for (auto& e : *list) {
        if (!c || e.Value != c->value) next.push_back(std::move(e));
      }
    }
    auto saved = m_.SetAllowlist(std::move(next), "cli");
    // The target is the value as typed, not its classified form.
    event("intel.allowlist", value, saved ? base::kOk : base::Status(std::unexpected(saved.error())),
          {{"change", word}});
    if (!saved) return std::unexpected(saved.error());
    // The allowlist takes effect through the build, so saving it alone would leave the loaded
    // indicators as they were.
    ORV_CHECK(rebuild());
    printLine("The allowlist is saved and the indicators built again.");
    return base::kOk;
  }

  base::Status build() {
    auto b = m_.Build(ctx_, "cli", true);
    // The version for the audit record: the new build's on success, the still active one's on
    // failure, and 0 if that cannot be read or there is none.
    int64_t version = 0;
    if (b) {
      version = b->Version;
    } else if (auto now = m_.ActiveDoc()) {
      version = now->Version;
    }
    // Recorded before the case of no indicators is excused, so an empty build is audited as failed
    // although the command then succeeds.
    event("intel.build", "", b ? base::kOk : base::Status(std::unexpected(b.error())), {{"version", version}});
    if (!b && b.error().Is(intel::ErrNoIndicators)) {
      printLine("No feed holds indicators; nothing to build.");
      return base::kOk;
    }
    if (!b) return std::unexpected(b.error());
    printLine(fmt::format("Build {}: {} indicators.", b->Version, b->Rows));
    return base::kOk;
  }

  // The order of these members matters. m_ points into st_, and members are destroyed from last to
  // first, so m_ has to stay below st_.
  Flags f_;
  stores st_;
  std::unique_ptr<auth::Audit> audit_;
  base::Context ctx_;
  intel::Manager m_;
};

}  // namespace

// Parses first, then opens the stores and ClickHouse, then dispatches. Errors in the flags are
// therefore found before anything is opened, but an unknown subcommand only afterwards.
base::Status intelCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("intel needs a subcommand: {}", kWords));
  const std::string sub = args[0];
  FlagSet fs("intel " + sub);
  Flags f = define(fs);
  // Flags may stand before or after the positional words, as in allow add <value> --note n.
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return std::unexpected(pos.error());
  if (sub == "presets") return presets();
  // allow list only reads, unlike allow add and allow rm, so it joins the reading subcommands in
  // the check below.
  const bool lists = sub == "allow" && !pos->empty() && (*pos)[0] == "list";
  if (sub == "status" || sub == "feeds" || sub == "check" || lists) ORV_CHECK(readsDataDir(*f.data, "the intelligence feeds"));
  auto st = openStores(*f.data);
  if (!st) return std::unexpected(st.error());
  auto client = ch::Client::Open(*f.dsn, *f.db);
  if (!client) return std::unexpected(client.error());
  // run holds pointers into the flags of fs, which lives until this function returns.
  Run run(f, std::move(*st), std::move(*client));
  return run.dispatch(sub, *pos);
}

}  // namespace orvanel::cmd
