// `orvanel roles`: roles and the capability table from the host's shell,
// on the same accounts store the engine uses. No holder check: whoever runs
// it on the host may grant anything.
#include <unistd.h>

#include <absl/strings/str_join.h>

#include "cmd/orvanel/accounts.h"
#include "cmd/orvanel/serve.h"
#include "internal/auth/records/audit.h"
#include "internal/auth/store.h"

namespace orvanel::cmd {
namespace {

// Cut at commas and spaces (not tabs); empty pieces dropped.
std::vector<std::string> splitList(std::string_view text) {
  // A piece grows letter by letter and goes out at a separator or at the end of the text. "web,
  // app-*" gives "web" at the comma, nothing at the space since the piece is then empty, and
  // "app-*" at the end.
  std::vector<std::string> out;
  std::string piece;
  for (char c : text) {
    if (c == ',' || c == ' ') {
      if (!piece.empty()) out.push_back(std::move(piece));
      // A moved-from string holds an unspecified value, so it is emptied before the next piece
      // begins.
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

// With exact the list is returned as typed. Otherwise it may gain capabilities, and the caller
// must store and audit the returned list, not the flag's text, so that the two agree.
std::vector<std::string> readCaps(std::string_view text, bool exact) {
  std::vector<std::string> caps = splitList(text);
  if (exact) return caps;
  auth::Widened w = auth::ExpandServicesControl(caps);
  if (!w.added.empty()) {
    // The note goes to standard error, which keeps standard output for the command's own result.
    std::string line = "note: " + auth::ServicesControlNote(w.added, {}) + "\n";
    (void)!::write(2, line.data(), line.size());
  }
  return w.caps;
}

json::Value strings(const std::vector<std::string>& l) {
  json::Value a = json::Value::NewArray();
  for (const auto& x : l) a.Push(x);
  return a;
}

// Gives for example "ops: search dashboards.read on web,app-*". A role with no index ends after
// "on ".
std::string described(const auth::RoleDef& r) {
  return fmt::format("{}: {} on {}", r.Name, absl::StrJoin(r.Capabilities, " "), absl::StrJoin(r.Indexes, ","));
}

base::Status listRoles(auth::Store& store) {
  std::map<std::string, int> counts;
  // A missing key starts at zero, so the first account of a role makes its count 1.
  for (const auto& u : store.Users()) counts[u.Role]++;
  printLine(fmt::format("{:<14} {:<8} {:<8} {:<16} {}", "ROLE", "BUILTIN", "ACCOUNTS", "INDEXES", "CAPABILITIES"));
  for (const auto& r : store.Roles()) {
    // The lookup adds a zero for a role that no account holds, so such a role prints 0. Accounts
    // whose role is not in the store's list are counted but get no row.
    printLine(fmt::format("{:<14} {:<8} {:<8} {:<16} {}", r.Name, r.Builtin ? "yes" : "", counts[r.Name],
                          r.Indexes.empty() ? "(none)" : absl::StrJoin(r.Indexes, ","),
                          absl::StrJoin(r.Capabilities, " ")));
  }
  return base::kOk;
}

}  // namespace

base::Status rolesCmd(const Args& args) {
  // This must come before args[0] is read and before the arguments after the subcommand are taken
  // for parsing.
  if (args.empty()) return base::Fail(usageErr("roles needs a subcommand: list, capabilities, add, set, rm"));
  const std::string& sub = args[0];
  FlagSet fs("roles " + sub);
  std::string* data = fs.String("data", defaultDataDir(), "data directory");
  std::string* caps = fs.String("caps", "", "capabilities, comma separated (add, set)");
  std::string* indexes = fs.String(
      "indexes", "", "index patterns, comma separated; * every ordinary index, _* the platform's own (add, set)");
  std::string* description = fs.String("description", "", "what the role is for (add, set)");
  bool* exact = fs.Bool("exact-caps", false,
                        "take --caps as written: services.control without operations.run or upgrades.run is "
                        "otherwise read as before 1.6.0 and gets both (add, set)");
  auto pos = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!pos) return std::unexpected(std::move(pos).error());
  // Whether a flag was given is kept apart from its value: --indexes '' asks for an empty list,
  // while no --indexes leaves the role's list alone.
  const bool has_caps = fs.IsSet("caps"), has_indexes = fs.IsSet("indexes"),
             has_description = fs.IsSet("description"), has_exact = fs.IsSet("exact-caps");

  if (sub == "list" || sub == "capabilities") ORV_CHECK(readsDataDir(*data, "the roles"));
  auto opened = openAuth(*data);
  if (!opened) return std::unexpected(std::move(opened).error());
  auth::Store& store = **opened;
  std::unique_ptr<auth::Audit> audit = auth::NewAudit(*data);
  const std::string name = pos->empty() ? "" : (*pos)[0];

  // Changes to a role end here. The audit record is written for success and failure alike, and the
  // result is handed back unchanged for the caller to check.
  auto finish = [&](std::string_view event, const base::Status& result, std::map<std::string, json::Value> details) {
    auditCLI(audit.get(), event, name, result, std::move(details));
    // A refused change is audited but makes no commit.
    if (result) commitConfig(*data, event, name);
    return result;
  };

  if (sub == "list") return listRoles(store);
  if (sub == "capabilities") {
    for (const auto& c : auth::Capabilities()) {
      printLine(fmt::format("{:<24} {}{}", c.Name, c.Description, c.Reserved ? " (reserved: not built yet)" : ""));
    }
    return base::kOk;
  }
  if (sub == "add") {
    if (name.empty() || !has_caps || !has_indexes) {
      return base::Fail(
          "usage: orvanel roles add <name> --caps search,dashboards.read --indexes 'web,app-*' [--description TEXT]\n"
          "`orvanel roles capabilities` lists the capabilities");
    }
    auth::RoleDef def;
    def.Name = name;
    def.Description = *description;
    def.Capabilities = readCaps(*caps, *exact);
    def.Indexes = splitList(*indexes);
    auto made = store.CreateRole("cli", def);
    // The store's answer is reduced to a plain status for finish, with the error copied so that
    // made stays whole.
    base::Status result = made ? base::kOk : base::Status(std::unexpected(made.error()));
    // The check has to leave the function on failure, because *made is read right after it.
    ORV_CHECK(finish("role.create", result,
                     {{"capabilities", strings(def.Capabilities)}, {"indexes", strings(def.Indexes)}}));
    printLine("created " + described(*made));
    return base::kOk;
  }
  if (sub == "set") {
    if (name.empty() || !(has_caps || has_indexes || has_description || has_exact)) {
      return base::Fail(
          "usage: orvanel roles set <name> [--caps LIST] [--indexes LIST] [--description TEXT]\n"
          "an empty --indexes '' leaves the role no index; built-in roles take --indexes and --description only");
    }
    // The role is read before the update, since the audit record needs its old lists. An unknown
    // name ends here, with nothing audited.
    auto role = store.RoleDef(name);
    if (!role) return base::Fail(role.error().Wrapped(name));
    json::Value before = json::Value::NewObject();
    before.Set("capabilities", strings(role->Capabilities));
    before.Set("indexes", strings(role->Indexes));
    std::map<std::string, json::Value> details{{"before", std::move(before)}};
    auth::RoleUpdate change;
    // Only the flags that were given fill the change and the audit details.
    if (has_caps) {
      change.Capabilities = readCaps(*caps, *exact);
      details["capabilities"] = strings(*change.Capabilities);
    }
    if (has_indexes) {
      auto list = splitList(*indexes);
      // The details take their copy first, because the next line moves the list away.
      details["indexes"] = strings(list);
      change.Indexes = std::optional<std::vector<std::string>>(std::move(list));
    }
    if (has_description) change.Description = *description;
    auto kept = store.UpdateRole(name, change, "cli");
    base::Status result = kept ? base::kOk : base::Status(std::unexpected(kept.error()));
    ORV_CHECK(finish("role.update", result, std::move(details)));
    printLine(described(*kept));
    return base::kOk;
  }
  if (sub == "rm") {
    if (name.empty()) return base::Fail("usage: orvanel roles rm <name>");
    // The deletion runs while the arguments are evaluated, so finish audits an outcome that is
    // already known.
    ORV_CHECK(finish("role.delete", store.DeleteRole(name), {}));
    printLine("removed " + name);
    return base::kOk;
  }
  return base::Fail(usageErr("unknown roles subcommand {}", base::Quote(sub)));
}

}  // namespace orvanel::cmd
