// `orvanel users`: local accounts from the host's shell, on the accounts
// store of a data directory, with or without a running engine.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <absl/strings/str_join.h>
#include <absl/time/time.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/password.h"
#include "internal/auth/store.h"

namespace orvanel::cmd {
namespace {

void writeErr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One line of standard input, without its line end.
std::string readLine() {
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

struct password {
  std::string text;
  bool generated = false;
};

base::Result<password> passwordFor(std::string_view name, bool from_stdin) {
  if (from_stdin) {
    std::string pw = readLine();
    ORV_CHECK(auth::CheckPassword(name, pw));
    return password{pw, false};
  }
  auto pw = auth::RandomPassword();
  if (!pw) return std::unexpected(std::move(pw).error());
  return password{*pw, true};
}

void printTemporary(const password& pw) {
  if (!pw.generated) return;
  printLine("temporary password: " + pw.text);
  printLine("(must be changed at first sign-in; not stored, not shown again)");
}

std::string statusOf(const auth::User& u) {
  if (u.Disabled) return "disabled";
  if (u.MustChange) return "must-change";
  return "active";
}

std::string tokenLimits(const auth::Token& t) {
  std::string out = t.Indexes.empty() ? "the account's" : absl::StrJoin(t.Indexes, ",");
  if (!t.Capabilities.empty()) out += "; capabilities " + absl::StrJoin(t.Capabilities, ",");
  if (!t.SavedSearch.empty()) out += "; saved search " + t.SavedSearch;
  out += t.ReadsShared() ? "; shared results" : "; no shared results";
  return out;
}

base::Status listUsers(auth::Store& store) {
  auto users = store.Users();
  if (users.empty()) {
    printLine("no users; `orvanel serve` creates the first admin on start");
    return base::kOk;
  }
  constexpr std::string_view kRow = "{:<20} {:<12} {:<10} {:<17} {:<20} {}";
  printLine(fmt::format(kRow, "NAME", "ROLE", "STATUS", "LAST LOGIN", "INDEXES", "DISPLAY NAME"));
  for (const auto& u : users) {
    std::string indexes = !u.Indexes ? "(role's)" : u.Indexes->empty() ? "(none)" : absl::StrJoin(*u.Indexes, ",");
    printLine(fmt::format(kRow, u.Name, u.Role, statusOf(u), localMinute(u.LastLogin), indexes, u.DisplayName));
  }
  return base::kOk;
}

base::Status listTokens(auth::Store& store, std::string_view user) {
  auto tokens = store.Tokens(user);
  if (tokens.empty()) {
    printLine("no tokens");
    return base::kOk;
  }
  constexpr std::string_view kRow = "{:<14} {:<16} {:<24} {:<7} {:<17} {:<17} {}";
  printLine(fmt::format(kRow, "ID", "USER", "NAME", "SCOPE", "EXPIRES", "LAST USED", "INDEXES, LIMITS"));
  for (const auto& t : tokens) {
    printLine(fmt::format(kRow, t.ID, t.User, t.Name, t.Scope, localMinute(t.ExpiresAt), localMinute(t.LastUsed),
                          tokenLimits(t)));
  }
  return base::kOk;
}

}  // namespace

ConfigCommitter& configCommitter() {
  static ConfigCommitter c = commitToHistory;
  return c;
}

void commitConfig(const std::string& data_dir, std::string_view event, std::string_view target) {
  if (!configCommitter()) return;
  if (auto st = configCommitter()(data_dir, event, target); !st) {
    writeErr("warning: the change is saved but not committed to the configuration history: " +
             st.error().message() + "\n");
  }
}

void auditCLI(auth::Audit* audit, std::string_view event, std::string_view target, const base::Status& result,
              std::map<std::string, json::Value> details, std::string_view actor) {
  auth::AuditEvent ev;
  ev.Event = std::string(event);
  ev.Actor = std::string(actor);
  ev.Via = "cli";
  ev.Target = std::string(target);
  ev.OK = result.has_value();
  if (!result) ev.Error = result.error().message();
  ev.Details = std::move(details);
  auth::Log(audit, std::move(ev));
}

std::string localMinute(base::Time t) {
  if (base::IsZeroTime(t)) return "never";
  return absl::FormatTime("%Y-%m-%d %H:%M", t, absl::LocalTimeZone());
}

base::Status usersCmd(const Args& args) {
  if (args.empty()) {
    return base::Fail(usageErr("users needs a subcommand: list, add, passwd, role, indexes, enable, disable, rm, tokens"));
  }
  const std::string& sub = args[0];
  FlagSet fs("users " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* role = fs.String("role", "user", "role for add: admin, power, user, readonly or a custom role");
  bool* from_role = fs.Bool("from-role", false, "indexes: go back to the role's index list");
  std::string* display = fs.String("display", "", "display name (add)");
  bool* from_stdin = fs.Bool("password-stdin", false, "read the password from stdin instead of generating one");
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return std::unexpected(std::move(pos).error());

  // A listing reads: it makes no data directory where it is run.
  if (sub == "list" || sub == "tokens") ORV_CHECK(readsDataDir(*data, "the accounts"));
  auto opened = openAuth(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  auth::Store& store = **opened;
  std::unique_ptr<auth::Audit> audit = auth::NewAudit(*data);

  const std::string name = pos->empty() ? "" : (*pos)[0];
  // Audits the change, commits it when it held, and ends with its error.
  auto finish = [&](std::string_view event, const base::Status& result) -> base::Status {
    auditCLI(audit.get(), event, name, result);
    if (!result) return std::unexpected(result.error());
    commitConfig(*data, event, name);
    return base::kOk;
  };
  auto status = [](const auto& r) -> base::Status {
    if (!r) return std::unexpected(r.error());
    return base::kOk;
  };

  if (sub == "list") return listUsers(store);
  if (sub == "tokens") return listTokens(store, auth::NormName(name));
  if (sub == "add") {
    if (name.empty()) return base::Fail("usage: orvanel users add <name> [--role ROLE] [--display NAME] [--password-stdin]");
    auto pw = passwordFor(name, *from_stdin);
    if (!pw) return std::unexpected(std::move(pw).error());
    auto made = store.CreateUser(name, *display, *role, pw->text, pw->generated);
    ORV_CHECK(finish("user.create", status(made)));
    printLine(fmt::format("created {} ({})", made->Name, made->Role));
    printTemporary(*pw);
    return base::kOk;
  }
  if (sub == "passwd") {
    if (name.empty()) return base::Fail("usage: orvanel users passwd <name> [--password-stdin]");
    auto pw = passwordFor(name, *from_stdin);
    if (!pw) return std::unexpected(std::move(pw).error());
    ORV_CHECK(finish("user.password.reset", store.SetPassword(name, pw->text, pw->generated)));
    printLine(fmt::format("password set for {}; sessions ended", name));
    printTemporary(*pw);
    return base::kOk;
  }
  if (sub == "role") {
    if (pos->size() < 2) return base::Fail("usage: orvanel users role <name> <role>   (orvanel roles list lists them)");
    const std::string& next = (*pos)[1];
    auto changed = store.Update(name, {.Role = next});
    ORV_CHECK(finish("user.update", status(changed)));
    printLine(fmt::format("{} is now {}", name, next));
    return base::kOk;
  }
  if (sub == "indexes") {
    if (name.empty() || (pos->size() < 2 && !*from_role)) {
      return base::Fail(
          "usage: orvanel users indexes <name> <pattern>...   or   orvanel users indexes <name> --from-role\n"
          "patterns are index names with * as a wildcard; * is every ordinary index, _* the platform's own");
    }
    auth::UserUpdate change;
    if (*from_role) {
      change.Indexes = std::optional<std::vector<std::string>>();
    } else {
      change.Indexes = std::optional<std::vector<std::string>>(std::vector<std::string>(pos->begin() + 1, pos->end()));
    }
    auto changed = store.Update(name, change);
    ORV_CHECK(finish("user.update", status(changed)));
    if (changed->Indexes) {
      printLine(fmt::format("{} searches {}", name, absl::StrJoin(*changed->Indexes, " ")));
    } else {
      printLine(fmt::format("{} searches the indexes of the {} role", name, changed->Role));
    }
    return base::kOk;
  }
  if (sub == "enable" || sub == "disable") {
    if (name.empty()) return base::Failf("usage: orvanel users {} <name>", sub);
    auto changed = store.Update(name, {.Disabled = sub == "disable"});
    ORV_CHECK(finish("user.update", status(changed)));
    printLine(fmt::format("{} {}d", name, sub));
    return base::kOk;
  }
  if (sub == "rm") {
    if (name.empty()) return base::Fail("usage: orvanel users rm <name>");
    ORV_CHECK(finish("user.delete", store.DeleteUser(name)));
    printLine("removed " + name);
    return base::kOk;
  }
  return base::Fail(usageErr("unknown users subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
