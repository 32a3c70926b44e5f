// orvanel retention: the retention policy on the data directory's state store
// and the events table of --dsn, with or without a running engine.
#include <set>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/columns.h"
#include "cmd/orvanel/retention.h"
#include "cmd/orvanel/serve.h"
#include "internal/base/text.h"
#include "internal/retention/preview.h"
#include "internal/retention/reconcile.h"
#include "internal/retention/store.h"
#include "internal/storage/export_ledger.h"
#include "internal/storage/export_ready.h"
#include "internal/storage/storage.h"

namespace orvanel::cmd {

// Reads and changes the retention policy for `orvanel retention`, and prints how far the events
// table has caught up with it. Retention, hot window, rule and export changes go to the policy
// store under the data directory; the table itself is only altered through applyRetention, here or
// by the running engine. The store and the export ledger share one open state handle, and the
// reconciler built on them produces the status that retentionText turns into text. Set and unset
// end in one shared closing step, which must come after the store has accepted the change. The
// export subcommands are handed on before any of this is opened.
base::Status retentionExportCmd(const Args& args);

namespace {

// Closes a successful set or unset, because those only store the policy: the reader has to learn
// that the table changes later, and how to make it change without an engine.
constexpr std::string_view kSaved =
    "saved; the running engine puts it on the events table within seconds and `orvanel retention list` says when it "
    "is done (a changed TTL on a large table takes minutes). Without the engine, `orvanel retention apply` does it.";

// The host's cold volume at root: the first tier that is not retired.
std::string coldVolumeAt(const std::string& root) { return storage::ColdVolume(root); }

// The events table the preview counts in: a clustered node's own table once
// clusters exist; "events" on a single host.
std::string previewTable() { return "events"; }

}  // namespace

std::string describeAll(const retention::Policy& p) {
  std::string out = p.Describe();
  if (std::string hot = p.DescribeHot(); !hot.empty()) out += "; " + hot;
  return out;
}

// The added 500 ms make the cut to whole seconds round to the nearest one: 2.6 s becomes 3.1 and
// prints as 3s, 2.4 s becomes 2.9 and prints as 2s. The zero time is tested first, since
// subtracting it would give a meaningless age.
std::string ageText(absl::Time t, absl::Time now) {
  if (base::IsZeroTime(t)) return "never";
  int64_t secs = absl::ToInt64Seconds(now - t + absl::Milliseconds(500));
  return base::FormatDuration(std::chrono::seconds(secs));
}

// Builds the text in a fixed order: the table of indexes, the rules, the cold tier, the state of
// the events table, then running mutations, whole-part drops and unexported days. It only reads
// the status it is given and takes the time as an argument, so a test can fix both.
base::Result<std::string> retentionText(const retention::Status& s, absl::Time now, std::string_view no_export) {
  // An error is returned only when policy and state are both still at their defaults, which means
  // there is nothing to show. With a policy or a state at hand the listing is printed anyway and
  // the same error appears further down, in the line about the events table.
  if (!s.Error.empty() && s.Policy == retention::Policy{} && s.State == retention::State{}) {
    return base::Fail(s.Error);
  }
  const retention::Policy& p = s.Policy;
  // One hot window, default or per index, is enough for the third column, even on a host without a
  // cold tier. The header, the default line and the index lines all have to test this flag, or the
  // columns would not line up.
  bool hot = !s.ColdVolume.empty() || p.HotDays != 0 || !p.Hot.empty();
  Columns table;
  table.Line(hot ? "INDEX\tKEEPS\tON THE HOST'S DISKS" : "INDEX\tKEEPS");
  std::string line = "(default)\t" + retention::DaysText(p.DefaultDays);
  if (hot) line += "\t" + retention::HotText(p.HotDays);
  table.Line(line);
  // An index may have its own retention, its own hot window or both. The set merges the two lists,
  // so each index gets one line, in sorted order.
  std::set<std::string> names;
  for (const auto& [name, days] : p.Indexes) names.insert(name);
  for (const auto& [name, days] : p.Hot) names.insert(name);
  for (const std::string& name : names) {
    auto own = p.Indexes.find(name);
    // An index that is listed only for its hot window shows the default retention marked as such:
    // with a default of 90 days it reads "90 days (default)".
    line = name + "\t" +
           (own != p.Indexes.end() ? retention::DaysText(own->second)
                                   : retention::DaysText(p.DefaultDays) + " (default)");
    if (hot) {
      auto h = p.Hot.find(name);
      line += "\t" + (h != p.Hot.end() ? retention::HotText(h->second) : retention::HotText(p.HotDays) + " (default)");
    }
    table.Line(line);
  }
  std::string out = table.Text();
  if (!p.Rules.empty()) {
    Columns rules;
    rules.Line("INDEX\tSOURCETYPE\tHOST\tKEEPS");
    for (const auto& r : p.Rules) {
      // A rule may leave its sourcetype or host open; the dash keeps that cell visible in the
      // table. The rules keep their stored order, because the first match decides.
      rules.Line(fmt::format("{}\t{}\t{}\t{}", r.Index, r.Sourcetype.empty() ? "-" : r.Sourcetype,
                             r.Host.empty() ? "-" : r.Host, retention::DaysText(r.Days)));
    }
    out += "\nrules, in order (the first that matches an event decides):\n" + rules.Text();
  }
  // The three cases with a cold volume go from a positive effective hot window, to windows that
  // exist but are held up by an index that never moves, to no window at all. The last case is
  // reached only without a volume, when a hot window was set all the same.
  if (!s.ColdVolume.empty() && p.EffectiveHot() > 0) {
    out += fmt::format("\ncold tier: volume {} takes a day's parts once every index in them is past its hot window\n",
                       s.ColdVolume);
  } else if (!s.ColdVolume.empty() && p.Moves()) {
    out += fmt::format(
        "\ncold tier: volume {}; an index that never moves keeps every day it has events in on the host's disks, so "
        "little or nothing moves\n",
        s.ColdVolume);
  } else if (!s.ColdVolume.empty()) {
    out += fmt::format(
        "\ncold tier: volume {} takes nothing until a hot window is set (orvanel retention set default --hot DAYS)\n",
        s.ColdVolume);
  } else if (hot) {
    out += "\nno cold tier on this host: the hot window changes nothing until `orvanel storage add-tier`\n";
  }
  std::string carries = s.TableTTL.empty() ? "no TTL" : s.TableTTL;
  out += "\n";
  // The order of these tests decides which single line is shown. An unreadable table comes first
  // because nothing else can be said about it, and a running apply hides the error of an earlier
  // one. Both "applied" lines are reached only when the table is in sync, and differ in whether it
  // carries a TTL.
  if (!s.Error.empty()) {
    out += fmt::format("the events table could not be read: {}\n", s.Error);
  } else if (s.Applying) {
    out += fmt::format("applying since {} ago (a changed TTL on a large table takes minutes); the table carries: {}\n",
                       ageText(s.State.StartedAt, now), carries);
  } else if (!s.State.Error.empty()) {
    out += fmt::format(
        "not applied: {} (a running engine retries every minute; orvanel retention apply does it now)\n",
        s.State.Error);
  } else if (!s.InSync) {
    out += fmt::format(
        "not applied to the events table yet (it carries: {}); a running engine applies a change within seconds, "
        "orvanel retention apply does it now\n",
        carries);
  } else if (!s.TableTTL.empty()) {
    out += fmt::format("applied {} ago; the events table's TTL: {}\n", ageText(s.State.AppliedAt, now), s.TableTTL);
  } else {
    out += fmt::format("applied {} ago; the events table has no TTL (everything is kept)\n",
                       ageText(s.State.AppliedAt, now));
  }
  // Kept out of the chain above: a policy can be fully applied while its mutations are still
  // removing events, so this line may follow any of those states.
  if (s.MutationsRunning > 0) {
    out += fmt::format("{} TTL mutation{} still removing expired events\n", s.MutationsRunning,
                       s.MutationsRunning == 1 ? "" : "s");
  }
  if (s.State.DropParts) {
    out += "one retention for everything: a day is dropped whole once all of it has expired (ttl_only_drop_parts), "
           "not rewritten as it expires\n";
  }
  // Exported days the table keeps because no export of them is verified.
  for (const std::string& day : s.Unexported) {
    out += fmt::format("{} is past its retention and not exported; it is kept\n", day);
  }
  if (!s.Unexported.empty()) {
    std::set<std::string> indexes;
    // Each entry is an index and a day parted by a space, so "web 2026-11-08" gives "web". The set
    // names an index once however many of its days are held: two days of web and one of app give
    // "app, web".
    for (const std::string& day : s.Unexported) indexes.insert(day.substr(0, day.find(' ')));
    std::string names = absl::StrJoin(indexes, ", ");
    // The advice depends on whether an export can be made here at all. With a reason against it,
    // the text offers --no-export as the other way out; otherwise it points to the nightly backup
    // or a run by hand.
    if (!no_export.empty()) {
      out += fmt::format(
          "warning: {} {} marked for export, but {}; these days stay in the table until an export of each is "
          "verified, or until `orvanel retention set <index> --no-export` lets them leave at their retention\n",
          names, indexes.size() == 1 ? "is" : "are", no_export);
    } else {
      out += fmt::format(
          "warning: these days of {} stay in the table until an export of each is verified; the nightly backup "
          "writes them, `sudo orvanel retention export` does it now\n",
          names);
    }
  }
  return out;
}

// The text is built completely before anything is written, so a failing status leaves no
// half-printed listing.
base::Status printRetention(const retention::Status& s, absl::Time now, std::string_view no_export) {
  auto text = retentionText(s, now, no_export);
  if (!text) return base::Fail(std::move(text).error());
  writeAll(1, *text);
  return base::kOk;
}

base::Status applyRetention(const base::Context& ctx, retention::Reconciler& r) {
  // Printed before the call because Apply can take minutes, during which the command would
  // otherwise seem to hang.
  printLine("putting the policy on the events table (a changed TTL on a large table takes minutes)...");
  auto [rec, st] = r.Apply(ctx);
  if (!st) return base::Wrap(st.error(), "not applied to the events table");
  // An empty TTL is a successful result: the policy removes nothing, so there is no expression to
  // show.
  if (rec.TTL.empty()) {
    printLine("the events table has no TTL: every index is kept until the disk fills");
  } else {
    printLine(fmt::format("the events table's TTL: {}", rec.TTL));
  }
  return base::kOk;
}

// Runs one subcommand per call. The branches below depend on their order: set and unset with a
// rule flag come first, then set with an export flag, then the plain forms, each relying on the
// earlier ones having returned.
base::Status retentionCmd(const Args& args) {
  if (args.empty()) {
    return base::Fail(
        usageErr("retention needs a subcommand: list, set, unset, apply, preview, export, exports, export-get"));
  }
  const std::string& sub = args[0];
  // These have flags of their own, such as --root and -o, which the flag set below does not
  // define, so they must leave before parsing.
  if (sub == "export" || sub == "exports" || sub == "export-get") return retentionExportCmd(args);

  FlagSet fs("retention " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* dsn =
      fs.String("dsn", defaultDSN(), "the engine's ClickHouse URL (default $ORVANEL_CH_DSN from engine.env)");
  // The help text shows a redacted form of the default, since a ClickHouse URL can hold a
  // password.
  fs.ShowDefault("dsn", ch::Redact(*dsn));
  std::string* db = fs.String("db", "orvanel", "ClickHouse database");
  std::string* hot = fs.String("hot", "",
                               "set: the hot window, days events stay on the host's own disks before the cold tier "
                               "takes them (0 or never: they stay)");
  std::string* sourcetype = fs.String("sourcetype", "", "set, unset: a rule for this sourcetype's events within the index");
  std::string* host = fs.String("host", "", "set, unset: a rule for this host's events within the index");
  bool* exp = fs.Bool("export", false,
                      "set: write the index's days to the backup target as Parquet before they leave the table");
  bool* no_exp = fs.Bool("no-export", false, "set: stop exporting the index");
  bool* as_json = fs.Bool("json", false, "preview: print as JSON");
  // The first argument is the subcommand and is left out. Asking for help comes back as an error
  // value but ends the command with success.
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) {
    if (base::Is(parsed.error(), kErrHelp)) return base::kOk;
    return base::Fail(std::move(parsed).error());
  }
  const Args& pos = *parsed;

  if (sub == "list" || sub == "preview") ORV_CHECK(readsDataDir(*data, "the retention policy"));
  auto state = openState(*data);
  if (!state) return base::Wrap(state.error(), "retention policy");
  auto opened = retention::OpenStore(**state);
  if (!opened) return base::Wrap(opened.error(), "retention policy");
  retention::Store& store = **opened;
  ORV_CHECK(plainDatabase(*db));
  auto client = ch::Client::Open(*dsn, *db);
  if (!client) return base::Fail(std::move(client).error());
  // The reconciler's log goes to a sink in memory, so its lines do not mix with what the command
  // prints; failures reach the user through the returned status.
  auto rec = retention::New(store, *client, *db,
                            std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false,
                                                           logx::Level::kError));
  // Passed as a function, so the reconciler looks up the volume when it needs it.
  rec->ColdVolume = [] { return coldVolumeAt("/"); };
  // Days count as exported as the engine counts them, from the ledger.
  storage::LedgerRecord ledger(**state, storage::ExportShard("/"));
  // The reconciler gets the address of a local variable, so the ledger has to stay in scope for
  // every call made on rec.
  rec->Exports = &ledger;
  // One hour for the whole subcommand, wide enough for a TTL change that takes minutes on a large
  // table.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::hours(1));

  // The shared end of every set and unset. It is called once, after the last change has been
  // stored, so a command that makes two changes still prints one policy and one "saved" line.
  auto closing = [&](const retention::Policy& p, std::string_view target) {
    printLine("policy: " + describeAll(p));
    commitConfig(*data, "retention.update", target);
    printLine(kSaved);
    return base::kOk;
  };
  // Either flag alone is enough to turn set or unset into a change of a rule instead of the
  // index's own retention.
  bool rule = !sourcetype->empty() || !host->empty();
  bool hot_given = !hot->empty();

  if (sub == "list") {
    if (!pos.empty()) return base::Fail(usageErr("usage: orvanel retention list"));
    retention::Status status = rec->Status(ctx);
    // The reason is looked up only when some day is being held, since the text uses it for nothing
    // else.
    return printRetention(status, absl::Now(), status.Unexported.empty() ? "" : storage::NoExportReason("/"));
  }
  if (sub == "apply") {
    if (!pos.empty()) return base::Fail(usageErr("usage: orvanel retention apply"));
    return applyRetention(ctx, *rec);
  }
  if (sub == "preview") {
    // With a change, the policy as it would be: nothing is saved.
    if (!pos.empty() && pos.size() != 2) {
      return base::Fail(usageErr("usage: orvanel retention preview [<index|default> <days|forever>] [--json]"));
    }
    auto policy = store.Policy();
    if (!policy) return base::Fail(std::move(policy).error());
    if (pos.size() == 2) {
      policy->SetDays(pos[0], ORV_TRY(retention::ParseDays(pos[1])));
      // The edited policy has not been through the store, so it is checked here. A policy
      // previewed as stored skips this step.
      if (auto st = policy->Validate(); !st) return base::Wrap(st.error(), "retention preview");
    }
    auto p = retention::RunPreview(ctx, *client, *db, previewTable(), *policy);
    if (!p) return base::Wrap(p.error(), "retention preview");
    // Returns before the policy line is built, so the output holds the JSON value alone and a
    // program can parse it.
    if (*as_json) return printJSONValue(*p);
    std::string out = "policy: " + describeAll(*policy) + "\n\n";
    p->Print(&out);
    writeAll(1, out);
    return base::kOk;
  }
  if (sub == "set" && rule) {
    // A rule lies within a named index, so "default" is refused, and so is --hot, because a rule
    // carries days but no hot window.
    if (pos.size() != 2 || pos[0] == "default" || hot_given) {
      return base::Fail(usageErr("usage: orvanel retention set <index> <days|forever> --sourcetype ST and/or --host H"));
    }
    int64_t days = ORV_TRY(retention::ParseDays(pos[1]));
    retention::Rule r{.Index = pos[0], .Sourcetype = *sourcetype, .Host = *host, .Days = days};
    auto changed = store.SetRule(r);
    // The status is tested before anything is printed, so a change the store refused is never
    // announced as made.
    ORV_CHECK(changed.status);
    printLine(fmt::format("{} keeps events {} (rules are read in order; the first that matches an event decides)",
                          r.Describe(), retention::DaysText(days)));
    return closing(changed.policy, pos[0]);
  }
  if (sub == "set" && (*exp || *no_exp)) {
    // Days and --hot are refused here rather than ignored, because this branch would store
    // neither. Exactly one of the two flags can be set past this point.
    if (pos.size() != 1 || pos[0] == "default" || hot_given || (*exp && *no_exp)) {
      return base::Fail(usageErr("usage: orvanel retention set <index> --export, or --no-export"));
    }
    // An export that cannot happen would keep the index's days for ever.
    if (*exp) {
      auto before = store.Policy();
      if (!before) return base::Fail(std::move(before).error());
      // The index is added to a copy, and the check compares that with the stored policy. A
      // refusal returns before SetExport, so nothing has been saved.
      retention::Policy next = *before;
      next.Export.push_back(pos[0]);
      ORV_CHECK(retention::CheckNewExports(*before, next, [] { return storage::NoExportReason("/"); }));
    }
    // With exactly one flag set, *exp is true for --export and false for --no-export, so one call
    // serves both.
    auto changed = store.SetExport(pos[0], *exp);
    ORV_CHECK(changed.status);
    if (*exp) {
      printLine(fmt::format("{}'s days are written to the backup target as Parquet before they leave the table; the "
                            "table keeps them {} days past their retention so the nightly backup can",
                            pos[0], retention::kExportDays));
    } else {
      printLine(fmt::format("{} is no longer exported; its days leave the table at its retention", pos[0]));
    }
    return closing(changed.policy, pos[0]);
  }
  if (sub == "set") {
    // With a single argument --hot must supply the change: "set web" is refused, "set web --hot 7"
    // changes only the hot window, and "set web 30 --hot 7" changes both.
    if (pos.empty() || pos.size() > 2 || (pos.size() == 1 && !hot_given)) {
      return base::Fail(usageErr("usage: orvanel retention set <index|default> <days|forever> [--hot DAYS], or set "
                                 "<index|default> --hot DAYS"));
    }
    const std::string& name = pos[0];
    // Holds the policy after the latest change. When both are made, the second result already
    // contains the first, so the closing line shows the two together.
    retention::Policy last;
    if (pos.size() == 2) {
      int64_t days = ORV_TRY(retention::ParseDays(pos[1]));
      auto changed = store.Set(name, days);
      ORV_CHECK(changed.status);
      last = changed.policy;
      printLine(fmt::format("{} keeps events {}", name, retention::DaysText(days)));
    }
    if (hot_given) {
      int64_t days = ORV_TRY(retention::ParseDays(*hot));
      auto changed = store.SetHot(name, days);
      ORV_CHECK(changed.status);
      last = changed.policy;
      // Zero days means the index never moves, which needs a different sentence from a window that
      // ends.
      if (days > 0) {
        printLine(fmt::format("{} stays on the host's own disks for {} before the cold tier takes it", name,
                              retention::DaysText(days)));
      } else {
        printLine(fmt::format("{} stays on the host's own disks; it never moves to the cold tier", name));
      }
      // Only a note: the window is stored either way and starts to count once the host has a cold
      // tier.
      if (coldVolumeAt("/").empty()) {
        printLine("(this host has no cold tier yet, so the hot window changes nothing until `orvanel storage add-tier`)");
      }
    }
    return closing(last, name);
  }
  if (sub == "unset" && rule) {
    if (pos.size() != 1) {
      return base::Fail(usageErr("usage: orvanel retention unset <index> --sourcetype ST and/or --host H"));
    }
    // The days are left out, since index, sourcetype and host say which rule to remove.
    retention::Rule r{.Index = pos[0], .Sourcetype = *sourcetype, .Host = *host};
    auto changed = store.UnsetRule(r);
    ORV_CHECK(changed.status);
    // Taken from the policy after the removal, so it shows the retention the index has now.
    printLine(fmt::format("{} goes back to its index's retention, {}", r.Describe(),
                          retention::DaysText(changed.policy.Days(pos[0]))));
    return closing(changed.policy, pos[0]);
  }
  if (sub == "unset") {
    if (pos.size() == 1) {
      auto changed = store.Unset(pos[0]);
      ORV_CHECK(changed.status);
      printLine(fmt::format("{} goes back to the default, {}", pos[0], retention::DaysText(changed.policy.DefaultDays)));
      retention::Policy last = changed.policy;
      // Unset returns an index to the defaults entirely, so its hot window goes too. The test
      // keeps the second change, and its message, for indexes that have a window of their own.
      if (last.Hot.contains(pos[0])) {
        auto unhot = store.UnsetHot(pos[0]);
        ORV_CHECK(unhot.status);
        last = unhot.policy;
        printLine(fmt::format("and to the default hot window, {}", retention::HotText(last.HotDays)));
      }
      return closing(last, pos[0]);
    }
    // The word "hot" as second argument drops the hot window alone and leaves the index's
    // retention as it is.
    if (pos.size() == 2 && pos[1] == "hot") {
      auto changed = store.UnsetHot(pos[0]);
      ORV_CHECK(changed.status);
      printLine(fmt::format("{} goes back to the default hot window, {}", pos[0],
                            retention::HotText(changed.policy.HotDays)));
      return closing(changed.policy, pos[0]);
    }
    return base::Fail(usageErr("usage: orvanel retention unset <index> (its retention and hot window), or unset "
                               "<index> hot (its hot window alone)"));
  }
  // Reached only after the store and the client have been opened, so an unknown subcommand with an
  // unusable --dsn fails on the DSN instead.
  return base::Fail(usageErr("unknown retention subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
