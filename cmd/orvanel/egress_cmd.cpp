// `orvanel egress`: the outbound settings from the host's shell (proxy,
// direct hosts, trusted CA bundle, allow-list, address policy), ClickHouse's
// own outbound configuration, and a step-by-step outbound test. Changes go
// through the same settings store as the engine's, against the version read.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <set>

#include <absl/strings/str_join.h>
#include <absl/time/clock.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/egress_install.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/egress/egress.h"
#include "internal/egress/test.h"
#include "internal/fsutil/fsutil.h"
#include "internal/install/clickhouse_egress.h"
#include "internal/release/server.h"
#include "internal/state/store.h"

namespace orvanel::cmd {

// Returned as a usage error when the subcommand is absent or not in kSubs, so a new subcommand has
// to be added in both places. The handlers carry longer usage texts of their own for their words.
// The usage test compares the opening of this text word for word.
constexpr std::string_view kEgressUsage =
    "egress needs a subcommand: show, mode environment|manual|off, proxy <url> [--user NAME] [--password-file FILE], "
    "no-proxy [ENTRY...], ca add <file>|remove <sha256>, allow show|off|monitor|add ENTRY... [--note TEXT]|remove "
    "ENTRY..., policy show|private MODE|internal add|remove ENTRY..., clickhouse show|apply, test [<url>]";

// The password file's content, trimmed; "-" is standard input.
base::Result<std::string> readSecretFile(const std::string& path) {
  std::string text;
  if (path == "-") {
    // Reads to end of input rather than one line, so a piped secret may span lines. Only the trim
    // at the end takes whitespace off.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    auto data = fsutil::ReadFile(path);
    if (!data) return base::Wrap(data.error(), "--password-file");
    text = std::move(*data);
  }
  // Tools such as echo end a file with a newline that is not part of the password: "s3cret\n"
  // becomes "s3cret". A password that really begins or ends with whitespace loses it here too. A
  // blank file gives an empty string, which the caller passes on as a request to clear the
  // password.
  return std::string(base::TrimSpace(text));
}

// Prints the proxy, user and no_proxy lines only when they have a value, so a missing line means
// the setting is empty. The environment comes in as a function, which gives an empty string for an
// unset variable. After a change it is called with the view of what was saved, so the user sees
// the stored form and not what was typed.
void printEgress(const egress::View& v, const std::function<std::string(std::string_view)>& getenv) {
  printLine(fmt::format("mode       {}", v.Mode));
  if (!v.URL.empty()) printLine(fmt::format("proxy      {}", v.URL));
  if (!v.Username.empty()) {
    printLine(fmt::format("user       {} (password {})", v.Username, v.PasswordSet ? "set" : "not set"));
  }
  if (!v.NoProxy.empty()) printLine(fmt::format("no_proxy   {}", absl::StrJoin(v.NoProxy, ", ")));
  if (v.Mode == "environment") {
    // The upper-case name wins and the lower-case one is read only when that is empty, but the
    // line is labelled in lower case either way. The value goes through Redact because a proxy URL
    // can carry a user name and password.
    for (std::string name : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) {
      std::string lower = egress::AsciiLower(name);
      std::string val = getenv(name);
      if (val.empty()) val = getenv(lower);
      if (!val.empty()) printLine(fmt::format("{:<10} {} (this process's environment)", lower, egress::Redact(val)));
    }
  }
  if (v.CAs.empty()) {
    printLine("trusted CA none beyond the system's");
  } else {
    for (const auto& ca : v.CAs) {
      // Expired is looked at before ExpiresSoon, so a certificate with both flags set reads
      // EXPIRED. The note about the system's own trust is added to either remark, or stands alone.
      std::string remark = ca.Expired ? ", EXPIRED" : ca.ExpiresSoon ? ", expires within 30 days" : "";
      if (ca.InSystem) remark += ", the system trusts it already";
      printLine(fmt::format("trusted CA {} (issuer {}, until {}{})", ca.Subject, ca.Issuer,
                            absl::FormatTime("%Y-%m-%d", ca.NotAfter, absl::UTCTimeZone()), remark));
      printLine(fmt::format("           sha256 {}", ca.SHA256));
    }
  }
  printLine(fmt::format("policy     private addresses {}, {} internal services (orvanel egress policy show)",
                        v.Policy.PrivateMode(), v.Policy.Internal.size()));
  if (!base::IsZeroTime(v.Updated)) {
    // Going through whole Unix seconds drops the fraction, so the time prints without sub-second
    // digits.
    printLine(fmt::format("updated    {} by {}", base::FormatRFC3339(absl::FromUnixSeconds(absl::ToUnixSeconds(v.Updated))),
                          v.UpdatedBy));
  }
}

// An empty mode is shown as "off". Notes line up because the match is padded to 40 columns:
// "api.example.com" has 15 characters and gets 25 spaces before the separating one. A match longer
// than 40 pushes its note to the right and is not cut.
void printAllow(const egress::Allow& a) {
  printLine(fmt::format("allow-list {}, {} hosts", a.Mode.empty() ? "off" : a.Mode, a.Hosts.size()));
  for (const auto& e : a.Hosts) {
    printLine(e.Note.empty() ? fmt::format("  {}", e.Match) : fmt::format("  {:<40} {}", e.Match, e.Note));
  }
}

void printPolicy(const egress::Policy& p) {
  printLine(fmt::format("address policy: private addresses for webhooks, destinations and connectors {}; {} internal "
                        "services",
                        p.PrivateMode(), p.Internal.size()));
  for (const auto& e : p.Internal) {
    // Kept holds match strings and not entries, so an entry is marked when its exact Match is in
    // that list. `policy internal reviewed` empties Kept, which takes the mark off and leaves the
    // entries in place.
    bool kept = std::find(p.Kept.begin(), p.Kept.end(), e.Match) != p.Kept.end();
    std::string mark =
        kept ? " [kept from before 1.6: review, then remove it or run: orvanel egress policy internal reviewed]" : "";
    printLine(e.Note.empty() ? fmt::format("  {}{}", e.Match, mark) : fmt::format("  {:<40} {}{}", e.Match, e.Note, mark));
  }
}

// Shows the route first, then the steps in the order the test recorded them, then the outcome.
// Name is padded to 9 columns and Millis to 5 so that the details line up; the test matches the
// "ok" mark with that padding.
void printEgressTest(const egress::TestResult& r) {
  std::string route = r.Route.Via;
  if (!r.Route.Proxy.empty()) route += " through " + r.Route.Proxy;
  if (!r.Route.Reason.empty()) route += " (" + r.Route.Reason + ")";
  printLine(fmt::format("{}: {}", r.URL, route));
  for (const auto& s : r.Steps) {
    printLine(fmt::format("  {} {:<9} {:>5} ms  {}", s.OK ? "ok  " : "FAIL", s.Name, s.Millis, s.Detail));
  }
  if (r.OK) {
    printLine(fmt::format("answered HTTP {} in {} ms", r.Status, r.Millis));
  } else {
    printLine(fmt::format("failed: {}", r.Error));
  }
  if (!r.Message.empty()) printLine(r.Message);
}

namespace {

std::string processEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset
  // and empty variables both come back as "", and the callers treat them alike.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// One audit line of the egress command: the actor, via "cli".
void auditEgress(auth::Audit* audit, std::string_view event, std::string_view actor, std::string_view target,
                 const base::Status& result, std::map<std::string, json::Value> details) {
  auth::AuditEvent ev;
  ev.Event = std::string(event);
  ev.Actor = std::string(actor);
  ev.Via = "cli";
  ev.Target = std::string(target);
  ev.OK = result.has_value();
  // The outbound test hands over its raw error text, so this Redact is the one that covers it
  // before it reaches the audit log. save() has already redacted its message by then.
  if (!result) ev.Error = egress::Redact(result.error().message());
  ev.Details = std::move(details);
  auth::Log(audit, std::move(ev));
}

// Normalised arguments, or the first one's error.
template <typename Norm>
base::Result<std::vector<std::string>> normalized(const Args& args, Norm norm) {
  std::vector<std::string> out;
  // ORV_TRY leaves at the first argument that norm refuses, so the caller gets either the complete
  // list in the given order or an error, and has saved nothing.
  for (const auto& a : args) out.push_back(ORV_TRY(norm(a)));
  return out;
}

// Drops the first entry of each match; the matches that found none, sorted.
std::vector<std::string> dropEntries(std::vector<egress::AllowEntry>* entries, const std::vector<std::string>& matches) {
  // The set both sorts the missing matches and folds repeats. Each match takes out one entry, so
  // naming an entry twice when the list holds it once erases it the first time and reports it as
  // missing the second time. The vector may already have lost entries when something is returned,
  // so callers pass a copy and throw it away in that case.
  std::set<std::string> missing;
  for (const auto& m : matches) {
    auto it = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.Match == m; });
    if (it == entries->end()) {
      missing.insert(m);
    } else {
      entries->erase(it);
    }
  }
  return {missing.begin(), missing.end()};
}

// What one invocation shares between egressCmd and the subcommand handlers. egressCmd fills every
// field before a handler runs. loaded stays as it was read: handlers edit copies, so that save()
// can still compare against its version and record its settings as "before". docs is declared
// ahead of store and is therefore destroyed after it.
struct egressRun {
  std::string data;
  std::string actor;
  bool as_json = false;
  std::shared_ptr<state::Store> docs;
  std::unique_ptr<egress::Store> store;
  std::unique_ptr<auth::Audit> audit;
  egress::Loaded loaded;

  // Saves a change; prints what was saved on success.
  base::Status save(const egress::Settings& s, const std::optional<std::string>& password,
                    const std::optional<egress::Allow>& allow, const std::optional<egress::Policy>& policy,
                    const std::function<void(const egress::Store::Saved&)>& print) {
    // An empty optional marks a part that this command is not changing. For the password that
    // differs from an engaged but empty string, which clears the stored one.
    auto saved = store->Set(actor, s, password, allow, policy, loaded.version);
    // Built from the loaded settings, so "before" is there for a failed attempt as well, while
    // "after" is added only once the store has accepted the change. password_changed says that a
    // password was given and not what it was.
    std::map<std::string, json::Value> details = {{"before", egress::Public(loaded.settings)},
                                                  {"password_changed", json::Value(password.has_value())}};
    base::Status result = base::kOk;
    if (!saved) {
      result = base::Fail(saved.error().WithMessage(egress::Redact(saved.error().message())));
    } else {
      details["after"] = egress::Public(saved->settings);
    }
    // Must come before ORV_CHECK, which returns on failure: a refused change, such as manual mode
    // without a URL, is then still audited. From here on saved is known to hold a value, which the
    // print call below relies on.
    auditEgress(audit.get(), "egress.update", actor, "", result, std::move(details));
    ORV_CHECK(result);
    commitConfig(data, "egress.update", "");
    print(*saved);
    return base::kOk;
  }

  base::Status saveProxy(const egress::Settings& s, const std::optional<std::string>& password) {
    return save(s, password, std::nullopt, std::nullopt, [&](const egress::Store::Saved& saved) {
      // The view is built from the saved settings and their new version, so values the store
      // rewrote appear as they will be used.
      printEgress(egress::ViewOf(saved.settings, saved.version, absl::Now()), processEnv);
      printLine("saved; a running engine uses it within seconds. Test it: orvanel egress test");
    });
  }

  // Hands the loaded settings back unchanged beside the new list, so the proxy part, the CA bundle
  // and the password stay as they are.
  base::Status saveAllow(const egress::Allow& a) {
    return save(loaded.settings, std::nullopt, a, std::nullopt, [](const egress::Store::Saved& saved) {
      printAllow(saved.settings.Allow);
      printLine("saved; a running engine uses it within seconds");
    });
  }

  base::Status savePolicy(const egress::Policy& p) {
    return save(loaded.settings, std::nullopt, std::nullopt, p, [](const egress::Store::Saved& saved) {
      printPolicy(saved.settings.Policy);
      printLine("saved; a running engine uses it within seconds");
    });
  }
};

// Handles the words after `egress allow`. pos[0] is the subcommand itself, pos[1] the word and the
// rest its entries. A change is made on a copy of the loaded list and goes out through saveAllow,
// so an early return leaves the stored list untouched.
base::Status egressAllowCmd(egressRun& run, const Args& pos, const std::string& note) {
  constexpr std::string_view kUsage = "egress allow show | off | monitor | add ENTRY... [--note TEXT] | remove ENTRY...";
  if (pos.size() < 2) return base::Fail(usageErr("{}", kUsage));
  const std::string& word = pos[1];
  egress::Allow cur = run.loaded.settings.Allow;
  // A list that never had a mode reads as "off" from here on, so the JSON output and the checks
  // below have one value to deal with.
  if (cur.Mode.empty()) cur.Mode = "off";
  Args rest(pos.begin() + 2, pos.end());
  if (word == "show") {
    if (run.as_json) return printJSONValue(cur);
    printAllow(cur);
    return base::kOk;
  }
  if (word == "off" || word == "monitor") {
    // Only the mode changes; the entries stay, so a list that was switched off can be switched on
    // again as it was.
    cur.Mode = word;
    return run.saveAllow(cur);
  }
  // Known but refused here, with the reason. It ends with exit status 1, whereas falling through
  // to the usage error would give 2.
  if (word == "enforce") {
    return base::Fail(
        "enforcing the allow-list checks the destinations the configuration names first, which the engine does: use "
        "Settings, Outbound and proxy, or PUT /api/egress with allow.mode enforce");
  }
  if (word == "add") {
    if (rest.empty()) {
      return base::Fail(usageErr("egress allow add ENTRY... [--note TEXT]: a host, *.suffix, an address or a CIDR"));
    }
    // Entries go in as typed and the store puts them in their normal form: "API.Example.com." is
    // saved as "api.example.com". One --note is given to each entry of the command.
    for (const auto& e : rest) cur.Hosts.push_back({e, note});
    // This also covers a list the user switched off earlier: adding an entry to it starts
    // monitoring. Lists in monitor or enforce keep their mode.
    if (cur.Mode == "off") cur.Mode.clear();  // the store turns a list with entries to monitor
    return run.saveAllow(cur);
  }
  if (word == "remove") {
    if (rest.empty()) return base::Fail(usageErr("egress allow remove ENTRY..."));
    if (cur.Mode == "enforce") {
      return base::Fail(
          "the allow-list is enforced, and removing an entry could block a configured destination: set it to monitor "
          "first (orvanel egress allow monitor), or use Settings, Outbound and proxy");
    }
    // dropEntries compares strings exactly and the stored entries are in normal form, so the
    // arguments need the same treatment: "*.SLACK.com" has to become "*.slack.com" to be found.
    auto matches = ORV_TRY(normalized(rest, [](const std::string& a) { return egress::normalizeAllowMatch(a); }));
    auto missing = dropEntries(&cur.Hosts, matches);
    // All or nothing. If one of three entries is in the list and two are not, the one is gone from
    // cur only, the two are named in the error, and nothing is saved.
    if (!missing.empty()) return base::Failf("not in the allow-list: {}", absl::StrJoin(missing, ", "));
    return run.saveAllow(cur);
  }
  return base::Fail(usageErr("{}", kUsage));
}

// Handles the words after `egress policy`, in the same way as egressAllowCmd: edit a copy, then
// savePolicy. The `internal` words sit one place further on, with the action in pos[2] and the
// entries from pos[3].
base::Status egressPolicyCmd(egressRun& run, const Args& pos, const std::string& note) {
  constexpr std::string_view kUsage =
      "egress policy show | private monitor|enforce|allow | internal add ENTRY... [--note TEXT] | internal remove "
      "ENTRY... | internal reviewed";
  constexpr std::string_view kInternalUsage =
      "egress policy internal add ENTRY... [--note TEXT] | internal remove ENTRY... | internal reviewed";
  if (pos.size() < 2) return base::Fail(usageErr("{}", kUsage));
  const std::string& word = pos[1];
  egress::Policy cur = run.loaded.settings.Policy;
  if (word == "show") {
    if (run.as_json) return printJSONValue(cur);
    printPolicy(cur);
    return base::kOk;
  }
  if (word == "private") {
    if (pos.size() != 3) return base::Fail(usageErr("egress policy private monitor|enforce|allow"));
    // The mode is handed to the store as typed; the usage text above lists the words, but this
    // function does not compare against them.
    cur.Private = pos[2];
    return run.savePolicy(cur);
  }
  if (word != "internal") return base::Fail(usageErr("{}", kUsage));
  if (pos.size() < 3) return base::Fail(usageErr("{}", kInternalUsage));
  const std::string& what = pos[2];
  Args rest(pos.begin() + 3, pos.end());
  // Each action is tested together with its number of arguments, so "reviewed" with an extra word,
  // or "add" and "remove" without entries, fall through to the usage error at the end.
  if (what == "reviewed" && rest.empty()) {
    cur.Kept.clear();
    return run.savePolicy(cur);
  }
  if (what == "add" && !rest.empty()) {
    for (const auto& e : rest) cur.Internal.push_back({e, note});
    return run.savePolicy(cur);
  }
  if (what == "remove" && !rest.empty()) {
    auto matches = ORV_TRY(normalized(rest, [](const std::string& a) { return egress::normalizeInternal(a); }));
    auto missing = dropEntries(&cur.Internal, matches);
    if (!missing.empty()) return base::Failf("not an internal service: {}", absl::StrJoin(missing, ", "));
    return run.savePolicy(cur);
  }
  return base::Fail(usageErr("{}", kInternalUsage));
}

// Without a further word this means "show". egressCmd works out the same default for its data
// directory check, so the two have to change together.
base::Status egressClickHouseCmd(egressRun& run, const Args& pos) {
  std::string word = pos.size() >= 2 ? pos[1] : "show";
  if (pos.size() > 2 || (word != "show" && word != "apply")) return base::Fail(usageErr("egress clickhouse show | apply"));
  if (word == "show") {
    auto st = install::ClickHouseEgressState("/", processEnv, run.loaded.settings);
    if (run.as_json) return printJSONValue(st);
    // Error is looked at first, then the two flags in combination. Applies tells whether the
    // setting has something for ClickHouse, Current whether what is installed matches it. Neither
    // one set means files are left over that an apply would take away.
    if (!st.Error.empty()) {
      printLine("cannot render: " + st.Error);
    } else if (st.Applies && st.Current) {
      printLine("ClickHouse follows the outbound setting: " + st.Reason);
    } else if (st.Applies) {
      printLine("ClickHouse uses an older proxy setting: " + st.Reason +
                "; run: sudo orvanel egress clickhouse apply (ClickHouse restarts)");
    } else if (st.Current) {
      printLine("nothing to apply: " + st.Reason);
    } else {
      printLine("ClickHouse still has outbound files the setting no longer needs (" + st.Reason +
                "); run: sudo orvanel egress clickhouse apply");
    }
    for (const auto& e : st.Endpoints) printLine("bucket endpoint: " + e);
    for (const auto& n : st.Notes) printLine("note: " + n);
    // Dividing by 1000.0 keeps the fraction: 4300 ms prints as 4.3 s, where integer division would
    // give 4.
    if (st.RestartMillis > 0) printLine(fmt::format("the last apply's restart took {:.1f} s", st.RestartMillis / 1000.0));
    return base::kOk;
  }
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(190));
  base::Result<std::string> said;
  // Without root the work is asked of the helper over its socket; as root it is done in this
  // process. Both run under the deadline set above and give back a line of text to print.
  if (::geteuid() != 0) {
    said = helper::HelperClient{helper::HelperSocket("/")}.ClickHouseEgress(ctx);
  } else {
    // ApplyClickHouseEgress is not handed the settings, so the cache file is written from the ones
    // just loaded before it is called. If that write fails, the command ends before ClickHouse is
    // touched.
    ORV_CHECK(egress::WriteCache(run.data + "/" + std::string(egress::kCacheFile), run.loaded.settings));
    install::Log log(verbose() ? &std::cerr : nullptr);
    install::Sys sys{&log, false};
    said = install::ApplyClickHouseEgress(ctx, "/", sys, nullptr);
  }
  if (!said) return std::unexpected(std::move(said).error());
  printLine(*said);
  return base::kOk;
}

// Runs one request through a Manager set up for this process alone, so it tries the saved settings
// whether or not an engine is running. The outcome is audited before anything is printed, in both
// output forms.
base::Status egressTestCmd(egressRun& run, const Args& pos) {
  std::string url = pos.size() >= 2 ? pos[1] : std::string(release::kMakerSite) + "/";
  // The Manager takes a shared store while run.store has a single owner, so a second one is opened
  // over the same documents.
  auto src = std::make_shared<egress::Store>(*run.docs, masterKey());
  egress::Manager m;
  m.SetAlwaysDirect(alwaysDirectHosts(defaultDSN()));
  if (std::string bundle = processEnv("SSL_CERT_FILE"); !bundle.empty()) m.SetCABundle(bundle);
  // A password that cannot be decrypted does not stop the test; its steps then show how far a
  // request gets. Any other load error does.
  if (auto err = m.Use(src); err && !err->Is(egress::kErrPasswordUndecryptable)) return base::Fail(*err);
  egress::TestResult r = m.Test(base::Context::Background().WithTimeout(std::chrono::seconds(12)), url);
  base::Status result = base::kOk;
  if (!r.OK) result = base::Fail(r.Error);
  auditEgress(run.audit.get(), "egress.test", run.actor, r.URL, result,
              {{"via", json::Value(r.Route.Via)}, {"status", json::Value(r.Status)}, {"issuer", json::Value(r.Issuer)}});
  // With --json the command succeeds even if the request failed; callers read the "ok" field. The
  // text form below ends with exit status 1 instead.
  if (run.as_json) return printJSONValue(r);
  printEgressTest(r);
  if (!r.OK) return base::Fail(exitStatus(1));
  return base::kOk;
}

}  // namespace

// Takes the subcommand from the first argument, parses the flags behind it, checks the words,
// loads the settings and hands over to the matching branch. Since flags are parsed only after the
// first word, `egress --json show` takes "--json" for the subcommand and gets the general usage.
base::Status egressCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("{}", kEgressUsage));
  const std::string& sub = args[0];
  FlagSet fs("egress " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  bool* as_json = fs.Bool("json", false, "show, test: print as JSON");
  std::string* as = fs.String("as", "", "the account the change is recorded as (default: who ran the command)");
  std::string* user = fs.String("user", "", "proxy: the proxy's user name (Basic)");
  std::string* password_file = fs.String(
      "password-file", "", "proxy: a file holding the proxy's password (- for standard input; an empty file clears it)");
  std::string* note = fs.String("note", "", "allow add: the note the entries carry (the feature that needs them)");
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) return std::unexpected(std::move(parsed).error());
  Args pos = *parsed;
  // Puts the subcommand back in front, so the size checks count it: `egress mode manual` gives a
  // size of 2, `egress ca add FILE` a size of 3.
  pos.insert(pos.begin(), sub);

  static const std::set<std::string> kSubs = {"show", "mode", "proxy", "no-proxy", "ca", "allow", "policy",
                                              "clickhouse", "test"};
  if (!kSubs.contains(sub)) return base::Fail(usageErr("{}", kEgressUsage));
  // Checked before the store is opened: a wrong call changes nothing.
  if (sub == "mode" && pos.size() != 2) return base::Fail(usageErr("egress mode needs one of environment, manual, off"));
  if (sub == "proxy" && pos.size() != 2) {
    return base::Fail(usageErr(
        "egress proxy needs the proxy's URL: http://host:port, https://host:port or socks5://host:port"));
  }
  // The words of allow, policy and clickhouse are checked in their own handlers instead, after
  // loading but before any save.
  if (sub == "ca" && (pos.size() != 3 || (pos[1] != "add" && pos[1] != "remove"))) {
    return base::Fail(usageErr("egress ca add <file> | ca remove <sha256>"));
  }

  // Picks out the forms that leave the settings alone, since the readsDataDir check is made for
  // those and not for changes.
  const bool shows = (sub == "allow" || sub == "policy") && pos.size() >= 2 && pos[1] == "show";
  const bool shows_clickhouse = sub == "clickhouse" && (pos.size() < 2 || pos[1] == "show");
  if (sub == "show" || sub == "test" || shows || shows_clickhouse) ORV_CHECK(readsDataDir(*data, "the egress settings"));
  egressRun run;
  run.data = *data;
  run.actor = as->empty() ? actor() : *as;
  run.as_json = *as_json;
  auto docs = openState(*data);
  if (!docs) return std::unexpected(std::move(docs).error());
  run.docs = *docs;
  run.store = std::make_unique<egress::Store>(*run.docs, masterKey());
  run.audit = auth::NewAudit(*data);
  run.loaded = run.store->Load();
  // This one load error is let through. Stopping here would also block `egress proxy URL
  // --password-file FILE`, the command that stores a new password.
  bool undecryptable = run.loaded.err && run.loaded.err->Is(egress::kErrPasswordUndecryptable);
  if (run.loaded.err && !undecryptable) {
    return base::Fail(run.loaded.err->WithMessage(egress::Redact(run.loaded.err->message())));
  }

  // Edited in place by the branches below, while run.loaded keeps the state as read for the audit
  // entry.
  egress::Settings s = run.loaded.settings;
  if (sub == "show") {
    egress::View v = egress::ViewOf(s, run.loaded.version, absl::Now());
    if (run.as_json) return printJSONValue(v);
    printEgress(v, processEnv);
    if (undecryptable) printLine("warning: " + run.loaded.err->message());
    return base::kOk;
  }
  if (sub == "mode") {
    // The URL and user stay, so going to "off" and later back to "manual" needs no retyping. The
    // store judges the combination: manual without a URL is refused there.
    s.Proxy.Mode = pos[1];
    return run.saveProxy(s, std::nullopt);
  }
  if (sub == "proxy") {
    s.Proxy.Mode = "manual";
    s.Proxy.URL = pos[1];
    // IsSet and not emptiness decides: leaving --user out keeps the stored name, while --user ""
    // clears it. The password works the same way, with nullopt for keep and an empty file for
    // clear.
    if (fs.IsSet("user")) s.Proxy.Username = *user;
    std::optional<std::string> password;
    if (fs.IsSet("password-file")) password = ORV_TRY(readSecretFile(*password_file));
    return run.saveProxy(s, password);
  }
  if (sub == "no-proxy") {
    // Replaces the whole list and does not add to it. No entries at all empties it, as does the
    // single word "none"; "none" among other entries is passed on like any of them.
    s.Proxy.NoProxy.assign(pos.begin() + 1, pos.end());
    if (s.Proxy.NoProxy.size() == 1 && s.Proxy.NoProxy[0] == "none") s.Proxy.NoProxy.clear();
    return run.saveProxy(s, std::nullopt);
  }
  if (sub == "ca") {
    if (pos[1] == "add") {
      auto pem = fsutil::ReadFile(pos[2]);
      if (!pem) return std::unexpected(std::move(pem).error());
      // The newline keeps the first BEGIN line on a line of its own if the stored bundle does not
      // end with one.
      s.CABundle += "\n" + *pem;
    } else {
      auto [rest, removed] = egress::RemoveCA(s.CABundle, pos[2]);
      if (!removed) {
        return base::Failf("no certificate in the trusted CA bundle has the SHA-256 {} (orvanel egress show lists them)",
                           pos[2]);
      }
      s.CABundle = rest;
    }
    return run.saveProxy(s, std::nullopt);
  }
  if (sub == "allow") return egressAllowCmd(run, pos, *note);
  if (sub == "policy") return egressPolicyCmd(run, pos, *note);
  if (sub == "clickhouse") return egressClickHouseCmd(run, pos);
  // Reached for "test" alone, because kSubs let no other name through. A name added to kSubs
  // without a branch above would run the outbound test.
  return egressTestCmd(run, pos);
}

}  // namespace orvanel::cmd
