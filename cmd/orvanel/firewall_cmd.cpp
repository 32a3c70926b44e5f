// orvanel firewall: the listener firewall's rules on the data directory's
// state store, from the host's shell. A change applies at once, with no
// trial and no self-block test: this is the way back in when the rules lock
// everyone out of the web interface.
#include <set>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/columns.h"
#include "cmd/orvanel/firewall_cmd.h"
#include "cmd/orvanel/inputs.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/firewall/api/adapters.h"
#include "internal/firewall/compile.h"
#include "internal/firewall/doc.h"
#include "internal/firewall/guard.h"
#include "internal/firewall/listen.h"
#include "internal/firewall/store.h"
#include "internal/firewall/vector_rules.h"
#include "internal/ingest/store.h"
#include "internal/logx/logx.h"
#include "internal/sso/store.h"

namespace orvanel::cmd {

using firewall::Document;
using firewall::Scope;
using firewall::ScopeMap;

namespace {

// Used in the usage errors; kKnown in firewallCmd holds the same names and has to change with it.
constexpr std::string_view kSubcommands = "show, check, allow, deny, remove, mode, disable, peers";
// Closes the output of allow, deny, remove and mode. disable prints its own text because it
// applies Vector's configuration itself.
constexpr std::string_view kSaved =
    "Saved. Every engine reads the rules within 10 seconds; the rules of syslog, tcp, udp and http inputs reach "
    "Vector with the next apply (Inputs page, or `orvanel vector apply`).";

std::string localMinute(base::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M", t, absl::LocalTimeZone()); }

// Writes one header line, then an indented line per entry, allow before deny. A scope whose mode
// is enforce, with TLSMin 1.3 and MaxConnections 50, gives "ui: enforce, TLS 1.3 minimum, at most
// 50 connections". An empty TLSMin or a limit of 0 means not set and is left out.
void printScope(std::string* out, std::string_view name, const Scope& s) {
  *out += fmt::format("{}: {}", name, firewall::ModeOf(s));
  if (!s.TLSMin.empty()) *out += ", TLS " + s.TLSMin + " minimum";
  if (s.MaxConnections > 0) *out += fmt::format(", at most {} connections", s.MaxConnections);
  if (s.Disabled) *out += fmt::format(" (turned off by {} at {})", s.Disabled->By, localMinute(s.Disabled->At));
  *out += "\n";
  // The pairs point at the scope's own lists, so nothing is copied. The first one spells out the
  // type, which the second then takes.
  for (auto [word, list] : {std::pair<std::string_view, const std::vector<firewall::Entry>*>{"allow", &s.Allow},
                            {"deny", &s.Deny}}) {
    for (const auto& e : *list) {
      *out += e.Note.empty() ? fmt::format("  {} {}\n", word, e.Match)
                             : fmt::format("  {} {}  # {}\n", word, e.Match, e.Note);
    }
  }
}

void printFirewall(std::string* out, const Document& doc, base::Time now) {
  if (doc.Scopes.empty()) {
    *out += "No rules: every scope is off and everyone who reaches the host gets in (docs/FIREWALL.md).\n";
    return;
  }
  *out += fmt::format("version {}", doc.Version);
  if (!doc.UpdatedBy.empty()) {
    *out += fmt::format(", changed by {} at {}", doc.UpdatedBy, localMinute(doc.Updated.value_or(base::kZeroTime)));
  }
  *out += "\n";
  // A trial counts as running strictly before Until; from that very moment on it is reported as
  // ended.
  if (doc.Trial) {
    std::string until = absl::FormatTime("%H:%M:%S", doc.Trial->Until, absl::LocalTimeZone());
    *out += now < doc.Trial->Until
                ? fmt::format("on trial until {} (by {}): unconfirmed, the rules go back then\n", until, doc.Trial->By)
                : fmt::format("a trial ended unconfirmed at {}; the previous rules are in force\n", until);
  }
  // Prints the rules in force at now rather than doc.Scopes, so that after an unconfirmed trial
  // the listing agrees with the line above about the previous rules.
  for (const auto& [name, s] : doc.Effective(now)) printScope(out, name, s);
}

// "allow (reason)" with ": match" when an entry decided.
std::string verdictText(const firewall::Verdict& v) {
  std::string reason = v.Reason();
  // Entry() is null when something other than a single entry decided, and then the reason stands
  // alone.
  if (const firewall::Entry* e = v.Entry()) reason += ": " + e->Match;
  return fmt::format("{} ({})", v.Action(), reason);
}

// The Vector inputs of the store by id; none when they cannot be read.
std::map<std::string, ingest::Input> vectorInputs(state::Store& st, const std::string& data) {
  std::unique_ptr<ingest::Store> store = ingest::NewStoreOn(&st, data);
  store->Key = masterKey();
  std::map<std::string, ingest::Input> out;
  auto inputs = store->Inputs();
  // With an empty map checkVectorScopes accepts every target, so a failed read of the inputs does
  // not block a rule change.
  if (!inputs) return out;
  for (auto& in : *inputs) {
    // The map's pair builds its key before its value, so the id is copied out before the input is
    // moved away.
    if (firewall::VectorType(in.Type)) out.emplace(in.ID, std::move(in));
  }
  return out;
}

// Judges only the scope being changed. Scopes that are not for an input, and inputs missing from
// the map because Vector does not run them, pass without a check.
base::Status checkVectorScopes(const std::map<std::string, ingest::Input>& vector, const ScopeMap& scopes,
                               std::string_view target) {
  if (!firewall::IsInputScope(target)) return base::kOk;
  // Drops the six characters of "input:", so "input:web" looks up "web".
  auto in = vector.find(std::string(target.substr(6)));
  if (in == vector.end()) return base::kOk;
  auto s = scopes.find(std::string(target));
  // A scope absent from the map is judged as a default Scope, the same as one without settings.
  return firewall::CheckVectorScope(target, in->second.Type, in->second.Protocol, s == scopes.end() ? Scope{} : s->second);
}

// "all" counts even when no Vector input exists, because it is not tied to one input.
bool touchesVector(const std::map<std::string, ingest::Input>& vector, const std::vector<std::string>& names) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n == "all" || (firewall::IsInputScope(n) && vector.contains(n.substr(6)));
  });
}

// A read-only guard over the store for check: no cache, no peer record, no
// roll-back written.
std::shared_ptr<firewall::Guard> hostGuard(const std::shared_ptr<state::Store>& st) {
  std::vector<std::string> proxies;
  // If the SSO store cannot be opened the list stays empty and check treats no address as a
  // trusted proxy.
  if (auto sso = sso::Store::OpenStore(st, masterKey())) proxies = firewall::api::proxyEntries(sso->get());
  firewall::Options o;
  o.State = st;
  // Log records go to a memory sink, which keeps them out of the command's own output.
  o.Logger = std::make_shared<logx::Logger>(std::make_shared<logx::MemorySink>(), false, logx::Level::kError);
  // Captures a copy, since the guard keeps this function after the local vector is gone.
  o.Proxies = [proxies] { return proxies; };
  o.ReadOnly = true;
  auto g = firewall::New(std::move(o));
  // Bounded to 10 seconds so that a slow store cannot hang the command.
  g->Load(base::Context::Background().WithTimeout(std::chrono::seconds(10)));
  return g;
}

// What the subcommands share once the arguments have been accepted. allow, deny, remove, mode and
// disable go through change(), which ties the store update, the audit event and the commit
// together; calling firewall::Update directly would leave out the last two. It owns the audit log
// through a unique_ptr, so it is passed by reference.
struct firewallRun {
  std::string data;
  std::shared_ptr<state::Store> st;
  std::unique_ptr<auth::Audit> audit;
  std::string actor;

  // The outcome comes from result alone: an error sets OK to false and supplies the Error text.
  // details is consumed.
  void record(std::string_view event, std::string_view target, const base::Status& result,
              std::map<std::string, json::Value> details) const {
    auth::AuditEvent ev;
    ev.Event = std::string(event);
    ev.Actor = actor;
    ev.Via = "cli";
    ev.Target = std::string(target);
    ev.OK = result.has_value();
    if (!result) ev.Error = result.error().message();
    ev.Details = std::move(details);
    auth::Log(audit.get(), std::move(ev));
  }

  // Reads, settles, changes, checks the target's Vector rules (updates only),
  // writes; audited either way and committed on success.
  base::Result<firewall::Updated> change(std::string_view event, std::string_view target,
                                         const firewall::ScopeChange& fn) const {
    std::map<std::string, ingest::Input> vector;
    // Only updates are held to Vector's limits. Turning rules off has to work even for a scope
    // that would fail that check.
    bool check = event == "firewall.update";
    // Read before the update begins, so the callback works from one fixed set of inputs.
    if (check) vector = vectorInputs(*st, data);
    auto up = firewall::Update(*st, actor, [] { return absl::Now(); }, [&](ScopeMap& m) -> base::Status {
      // fn runs first because the Vector check must see the scopes as they will be stored. An
      // error from either one makes the callback fail.
      ORV_CHECK(fn(m));
      if (check) return checkVectorScopes(vector, m, target);
      return base::kOk;
    });
    std::map<std::string, json::Value> details;
    base::Status result = base::kOk;
    if (up) {
      // Compares against the rules in force, not the raw stored scopes, so a change made after a
      // trial is logged as the difference people actually experience.
      const ScopeMap& before = up->before.Effective(absl::Now());
      json::Value changes = json::Value::NewObject();
      for (const auto& name : firewall::Changed(before, up->after.Scopes)) {
        auto b = before.find(name);
        auto a = up->after.Scopes.find(name);
        json::Value one = json::Value::NewObject();
        // A scope missing on one side is written as an empty object. Adding the first rule to ui
        // therefore logs ui with "before" as {} and "after" as the new scope.
        one.Set("before", b == before.end() ? json::Value::NewObject() : json::ToValue(b->second));
        one.Set("after", a == up->after.Scopes.end() ? json::Value::NewObject() : json::ToValue(a->second));
        changes.Set(name, std::move(one));
      }
      details["changes"] = std::move(changes);
      // Marks that the stored document still had a trial when this change was made, so the change
      // also settled it.
      if (up->before.Trial) details["trial_settled"] = json::Value(true);
    } else {
      result = base::Fail(up.error());
    }
    // Comes before the error return, otherwise refused changes would leave no trace.
    record(event, target, result, std::move(details));
    if (!up) return base::Fail(std::move(up).error());
    commitConfig(data, event, target);
    return up;
  }
};

// Evaluates one address against the stored rules without changing them. firewallCmd has already
// parsed the same trimmed text, which is why the parse result is used here without a test.
base::Status checkCmd(const firewallRun& run, const std::string& address, std::string scope) {
  auto g = hostGuard(run.st);
  auto a = firewall::ParseAddr(address);
  firewall::Addr addr = a->Unmap();
  firewall::Verdict v = g->Evaluate(scope, addr);
  std::string out = fmt::format("{} on {}: {}\n", addr.String(), scope, verdictText(v));
  // Evaluates once more as if the rules were enforced. On a monitored scope the first verdict can
  // be allow while this one refuses, and then both are printed. Only the actions are compared; a
  // different reason alone adds no line.
  firewall::Verdict enforced = firewall::Evaluate(firewall::AsEnforced(*g->Scopes()), scope, addr);
  if (enforced.Action() != v.Action()) out += "enforced, the rules would say: " + verdictText(enforced) + "\n";
  if (g->TrustedProxy(addr)) out += "it is a trusted proxy: its requests are judged by the client they forward\n";
  writeAll(1, out);
  return base::kOk;
}

// allow, deny or remove of one entry on one scope.
base::Status entryCmd(const firewallRun& run, const std::string& sub, const std::string& scope_name,
                      const std::string& entry, const std::string& note, bool enforce) {
  auto parsed = firewall::ParseEntry(entry);
  if (!parsed) return base::Fail(std::move(parsed).error());
  // The parser's text, not the raw argument, is stored and compared from here on, so adding and
  // removing use the same form.
  const std::string match = parsed->text;
  std::vector<std::string> notices;
  auto up = run.change("firewall.update", scope_name, [&](ScopeMap& m) -> base::Status {
    // Starts from an empty list so that running the callback again cannot repeat a notice.
    notices.clear();
    // Works on a copy and does not index the map for an unknown scope, which would create it. A
    // remove that fails thus leaves the map untouched.
    Scope s = m.contains(scope_name) ? m[scope_name] : Scope{};
    auto put = [&](std::vector<firewall::Entry>& list) {
      auto it = std::find_if(list.begin(), list.end(), [&](const firewall::Entry& e) { return e.Match == match; });
      if (it == list.end()) {
        list.push_back({.Match = match, .Note = note});
      } else if (!note.empty()) {
        it->Note = note;
      }
    };
    if (sub == "allow") {
      // Has to be read before put(), which makes the list non-empty.
      bool first = s.Allow.empty();
      put(s.Allow);
      // --enforce wins in any case. Otherwise only the first allow entry sets the mode, to
      // monitor, because an allow list shuts out those who are not on it. With one entry already
      // present, a second allow leaves the mode as it was.
      if (enforce) {
        s.Mode = std::string(firewall::kModeEnforce);
        s.Disabled.reset();
      } else if (first) {
        s.Mode = std::string(firewall::kModeMonitor);
        s.Disabled.reset();
        notices.push_back(fmt::format(
            "the first allow list of {} is monitored: refusals are counted and logged, nobody is refused; `orvanel "
            "firewall mode {} enforce` once the peers look right",
            scope_name, scope_name));
      }
    } else if (sub == "deny") {
      put(s.Deny);
      // deny does not touch the mode, so on a scope that is off the entry is saved and the user is
      // told that it has no effect yet.
      if (firewall::ModeOf(s) == firewall::kModeOff) {
        notices.push_back(fmt::format(
            "{} is off, so the entry does nothing yet: `orvanel firewall mode {} enforce` (or monitor)", scope_name,
            scope_name));
      }
    } else {
      auto other = [&](const firewall::Entry& e) { return e.Match == match; };
      // Removal looks in both lists and finds out by size whether anything went. With two allow
      // and one deny entry the total is 3; if it is still 3 afterwards, the error stops the
      // update, so a mistyped entry is not reported as saved.
      size_t before = s.Allow.size() + s.Deny.size();
      std::erase_if(s.Allow, other);
      std::erase_if(s.Deny, other);
      if (s.Allow.size() + s.Deny.size() == before) return base::Failf("{} has no entry {}", scope_name, match);
    }
    m[scope_name] = std::move(s);
    return base::kOk;
  });
  if (!up) return base::Fail(std::move(up).error());
  std::string out;
  printScope(&out, scope_name, up->after.Scopes[scope_name]);
  for (const auto& n : notices) out += n + "\n";
  out += std::string(kSaved) + "\n";
  writeAll(1, out);
  return base::kOk;
}

// Sets the mode outright. Indexing the map creates a missing scope, so a mode can be chosen before
// there are any entries. Clearing Disabled removes the "turned off by" mark, which would no longer
// be true.
base::Status modeCmd(const firewallRun& run, const std::string& scope_name, const std::string& mode) {
  auto up = run.change("firewall.update", scope_name, [&](ScopeMap& m) -> base::Status {
    Scope& s = m[scope_name];
    s.Mode = mode;
    s.Disabled.reset();
    return base::kOk;
  });
  if (!up) return base::Fail(std::move(up).error());
  std::string out;
  printScope(&out, scope_name, up->after.Scopes[scope_name]);
  writeAll(1, out + std::string(kSaved) + "\n");
  return base::kOk;
}

// Turns off one scope or all of them and tries to succeed even when the stored document is
// unusable. An invalid document is replaced as a whole; other store errors come back with the
// environment setting that turns the rules off on this node.
base::Status disableCmd(const firewallRun& run, const std::string& scope_name) {
  std::string target = scope_name.empty() ? "every scope" : scope_name;
  // An empty list of names stands for every scope.
  std::vector<std::string> names = scope_name.empty() ? std::vector<std::string>{} : std::vector{scope_name};
  std::vector<std::string> off;
  auto up = run.change("firewall.disable", target, [&](ScopeMap& m) -> base::Status {
    // Assigned, not appended, so off holds just the names from the latest run of the callback.
    off = firewall::Disable(m, names, run.actor, absl::Now(), "cli");
    return base::kOk;
  });
  constexpr std::string_view kOffEnv = "ORVANEL_FIREWALL";
  // The stored document cannot be understood, so there are no scopes to edit one by one. The reset
  // covers every scope, even if --scope named a single one.
  if (!up && up.error().Is(firewall::ErrInvalid)) {
    const base::Error first = up.error();
    auto reset = firewall::Reset(*run.st, run.actor, absl::Now());
    // change() has already logged the failed attempt; this second event logs the replacement,
    // whether it worked or not, and where the old contents went.
    run.record("firewall.disable", "every scope", reset,
               {{"invalid_document", json::Value(first.message())},
                {"kept_as", json::Value(std::string(firewall::kInvalidDocument))}});
    if (!reset) {
      return base::Failf("{}; and replacing it failed: {} (set {}=off in /etc/orvanel/engine.env and restart the engine)",
                         first.message(), reset.error().message(), kOffEnv);
    }
    // Needed here because change() returned on its error before reaching its own commit.
    commitConfig(run.data, "firewall.disable", "every scope");
    writeAll(1, fmt::format("{}\nReplaced it with no rules (every scope off); its contents are kept in the store as "
                            "{}.\nEvery engine follows within 10 seconds.\n",
                            first.message(), firewall::kInvalidDocument));
    return base::kOk;
  }
  if (!up) {
    return base::Fail(up.error().WithMessage(fmt::format(
        "{} (when the store cannot be written, set {}=off in /etc/orvanel/engine.env and restart the engine: it "
        "turns the rules off on this node alone)",
        up.error().message(), kOffEnv)));
  }
  // No scope changed, so Vector's configuration does not need applying either.
  if (off.empty()) {
    printLine("Nothing to turn off: the scopes are off already.");
    return base::kOk;
  }
  std::string joined;
  for (const auto& n : off) joined += (joined.empty() ? "" : ", ") + n;
  writeAll(1, fmt::format("Turned off: {} (TLS minimum back to 1.2, no connection limit; the entries are kept).\n"
                          "Every engine follows within 10 seconds. Turn a scope on again with `orvanel firewall mode "
                          "<scope> enforce` or on Settings, Firewall.\n",
                          joined));
  if (touchesVector(vectorInputs(*run.st, run.data), off)) {
    printLine(
        "Applying Vector's configuration on this node, so its inputs take the change now (other saved input changes "
        "go with it):");
    // A failure goes to standard error but the command still returns success, because the rules
    // are already off in the store and only the apply has to be repeated.
    if (auto applied = vectorCmd({"apply", "--data", run.data}); !applied) {
      writeAll(2, fmt::format("Vector's configuration was not applied: {}\nThe rules are off in the store; run `sudo "
                              "orvanel vector apply` once the cause is fixed.\n",
                              applied.error().message()));
    }
  }
  return base::kOk;
}

base::Status peersCmd(const firewallRun& run, const std::string& scope, bool as_json) {
  auto files = firewall::ReadPeers(*run.st);
  if (!files) return base::Fail(std::move(files).error());
  auto merged = firewall::MergePeers(*files, scope, absl::Hours(24), absl::Now());
  // Comes before the empty check, so JSON readers get an object with "scopes" even when no peer
  // was recorded.
  if (as_json) {
    json::Value v = json::Value::NewObject();
    v.Set("scopes", json::ToValue(merged));
    return printJSONValue(v);
  }
  if (merged.empty()) {
    printLine("No peers recorded in the last day (each engine writes its own every 5 minutes).");
    return base::kOk;
  }
  Columns table;
  // The eight headings have to match the eight fields of each row below in number and order.
  table.Line("SCOPE\tADDRESS\tCOUNT\tALLOWED\tREFUSED\tWOULD REFUSE\tLAST SEEN\tNODES");
  for (const auto& [name, peers] : merged) {
    for (const auto& p : peers) {
      std::string nodes;
      for (const auto& n : p.Nodes) nodes += (nodes.empty() ? "" : ",") + n;
      table.Line(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", name, p.Address, p.Count, p.Allowed, p.Refused,
                             p.WouldRefuse, localMinute(p.Last), nodes));
    }
  }
  writeAll(1, table.Text());
  return base::kOk;
}

base::Status validScope(std::string_view name) {
  // Turns the error into a usage error. The message is passed as an argument and not as the
  // format, so braces in a scope name cannot upset the formatting.
  if (auto st = firewall::ValidScope(name); !st) return base::Fail(usageErr("{}", st.error().message()));
  return base::kOk;
}

}  // namespace

// Replaces all scopes with those of a saved document. The bytes are parsed before the store is
// touched, so a bad document changes nothing, and with check set it stops there. Only the scopes
// are carried over, not the saved version or trial. The optional time is empty on every successful
// path.
base::Result<std::optional<base::Time>> restoreFirewallHost(state::Store& st, std::string_view bytes, bool check) {
  auto doc = firewall::Parse(bytes);
  if (!doc) return base::Fail(std::move(doc).error());
  if (check) return std::nullopt;
  auto up = firewall::Update(st, actor(), [] { return absl::Now(); }, [&](ScopeMap& m) -> base::Status {
    m = doc->Scopes;
    return base::kOk;
  });
  if (!up) return base::Fail(std::move(up).error());
  return std::nullopt;
}

// Checks the arguments in full for each subcommand, then opens the store and hands over to the
// matching function. Those functions rely on the checks here, such as the number of positions, a
// valid scope name and a known mode, and do not repeat them.
base::Status firewallCmd(const Args& args) {
  if (args.empty()) return base::Fail(usageErr("firewall needs a subcommand: {}", kSubcommands));
  const std::string sub = args[0];
  static const std::set<std::string> kKnown = {"show", "check", "allow", "deny", "remove", "mode", "disable", "peers"};
  if (!kKnown.contains(sub)) return base::Fail(usageErr("firewall: {}", kSubcommands));
  FlagSet fs("firewall " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  // The default is empty rather than ui because an unset scope has different meanings: ui for
  // check, every scope for disable.
  std::string* scope = fs.String("scope", "",
                                 "check: the scope (default ui); disable: one scope (ui, agents, input:<id> or all), "
                                 "every scope when unset; peers: one scope");
  std::string* note = fs.String("note", "", "allow, deny: a note on the entry");
  bool* enforce = fs.Bool("enforce", false,
                          "allow: enforce the scope at once (a first allow list is otherwise monitored first)");
  bool* as_json = fs.Bool("json", false, "show, peers: print as JSON");
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) {
    // Asking for help arrives as an error but ends the command successfully.
    if (base::Is(parsed.error(), kErrHelp)) return base::kOk;
    return base::Fail(std::move(parsed).error());
  }
  const Args& pos = *parsed;

  // The arguments first: a usage error needs no store.
  if (sub == "show" && !pos.empty()) return base::Fail(usageErr("usage: orvanel firewall show [--json]"));
  if (sub == "check") {
    if (pos.size() != 1) return base::Fail(usageErr("usage: orvanel firewall check <address> [--scope ui|agents|input:<id>]"));
    if (scope->empty()) *scope = "ui";
    ORV_CHECK(validScope(*scope));
    auto a = firewall::ParseAddr(base::TrimSpace(pos[0]));
    // The % test refuses addresses with a zone, such as fe80::1%eth0, even if they parse. Passing
    // this line is also what lets checkCmd use its own parse without testing it.
    if (!a || pos[0].find('%') != std::string::npos) return base::Fail(usageErr("{} is not an address", base::Quote(pos[0])));
  }
  if ((sub == "allow" || sub == "deny" || sub == "remove")) {
    if (pos.size() != 2) return base::Fail(usageErr("usage: orvanel firewall {} <scope> <entry>", sub));
    ORV_CHECK(validScope(pos[0]));
  }
  if (sub == "mode") {
    if (pos.size() != 2) return base::Fail(usageErr("usage: orvanel firewall mode <scope> off|monitor|enforce"));
    ORV_CHECK(validScope(pos[0]));
    if (pos[1] != "off" && pos[1] != "monitor" && pos[1] != "enforce") {
      return base::Fail(usageErr("the modes are off, monitor and enforce"));
    }
  }
  if (sub == "disable") {
    if (!pos.empty()) return base::Fail(usageErr("usage: orvanel firewall disable [--scope ui|agents|input:<id>|all]"));
    if (!scope->empty()) ORV_CHECK(validScope(*scope));
  }
  if (sub == "peers") {
    if (!pos.empty()) return base::Fail(usageErr("usage: orvanel firewall peers [--scope S] [--json]"));
    if (!scope->empty()) ORV_CHECK(validScope(*scope));
  }

  if (sub == "show" || sub == "check" || sub == "peers") ORV_CHECK(readsDataDir(*data, "the firewall rules"));
  auto st = openState(*data);
  if (!st) return base::Wrap(st.error(), "firewall rules");
  // st is moved from here, so later code must reach the store through run.st.
  firewallRun run{.data = *data, .st = std::move(*st), .audit = auth::NewAudit(*data), .actor = actor()};
  if (sub == "show") {
    auto cur = firewall::Read(*run.st);
    if (!cur) return base::Fail(std::move(cur).error());
    if (*as_json) return printJSONValue(cur->doc);
    std::string out;
    printFirewall(&out, cur->doc, absl::Now());
    writeAll(1, out);
    return base::kOk;
  }
  if (sub == "check") return checkCmd(run, std::string(base::TrimSpace(pos[0])), *scope);
  if (sub == "allow" || sub == "deny" || sub == "remove") return entryCmd(run, sub, pos[0], pos[1], *note, *enforce);
  if (sub == "mode") return modeCmd(run, pos[0], pos[1]);
  if (sub == "disable") return disableCmd(run, *scope);
  // kKnown and the returns above leave only peers at this point. A new subcommand needs its own
  // branch before this line, or it would end up here.
  return peersCmd(run, *scope, *as_json);
}

}  // namespace orvanel::cmd
