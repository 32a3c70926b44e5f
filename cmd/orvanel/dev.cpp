// `orvanel dev load`: fills the events table with the synthetic sample or,
// with --activity, the activity dataset, for development and demonstrations;
// with --schema-only it makes the tables and loads nothing.
// `orvanel dev search-user`: makes the read-only account searches run as, with
// the search profile's limits, as the installer does on a host.
#include <cmath>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/cmd.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/chsql/builder.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"
#include "internal/fsutil/fsutil.h"
#include "internal/limits/limits.h"

namespace orvanel::cmd {
namespace {

// Cuts the present time to the start of its UTC hour, so 14:37:20 gives 14:00:00 and two runs
// within the hour get the same end.
absl::Time CurrentHour() {
  const absl::TimeZone utc = absl::UTCTimeZone();
  return absl::FromCivil(absl::CivilHour(utc.At(absl::Now()).cs), utc);
}

// The activity dataset's pids count milliseconds from 1970, so its start may
// not lie before.
bool StartsAfter1970(absl::Time end, int64_t weeks) {
  const int64_t week_seconds = int64_t{7} * 24 * 3600;
  // Divides the end instead of multiplying the weeks, which could overflow for a huge --weeks.
  // With an end of 1,800,000,000 seconds the quotient is 2976, so 2976 weeks pass and 2977 are
  // refused.
  return weeks <= absl::ToUnixSeconds(end) / week_seconds;
}

// The profile, the account and its grants; each statement may run again.
std::vector<std::string> SearchAccountStatements(const limits::Limits& l, std::string_view user,
                                                 std::string_view password, std::string_view db) {
  std::string settings;
  for (const auto& s : l.ClickHouseSettings()) {
    if (!settings.empty()) settings += ", ";
    // Only a value made of digits goes in bare; others, such as "1.5", are written as string
    // literals. The check for an empty value is needed because find_first_not_of finds nothing in
    // it either, which would pass it as a number.
    bool number = !s.Value.empty() && s.Value.find_first_not_of("0123456789") == std::string::npos;
    settings += fmt::format("{} = {}{}", s.Name, number ? s.Value : chsql::Literal(s.Value), s.Const ? " CONST" : "");
  }
  // Profile and account share one name. It is quoted as an identifier where it is defined and
  // written as a string literal in the PROFILE clause.
  const std::string profile = chsql::Quote(std::string(user));
  const std::string account = chsql::Quote(std::string(user));
  const std::string identified =
      fmt::format("IDENTIFIED BY {} SETTINGS PROFILE {}", chsql::Literal(password), chsql::Literal(user));
  // The order counts: the account names the profile, and the grants name the account. On a later
  // run CREATE ... IF NOT EXISTS does nothing, and the ALTER after it brings the existing profile
  // or account to the present limits and password.
  return {
      fmt::format("CREATE SETTINGS PROFILE IF NOT EXISTS {} SETTINGS {}", profile, settings),
      fmt::format("ALTER SETTINGS PROFILE {} SETTINGS {}", profile, settings),
      fmt::format("CREATE USER IF NOT EXISTS {} {}", account, identified),
      fmt::format("ALTER USER {} {}", account, identified),
      fmt::format("GRANT SELECT ON {}.* TO {}", chsql::Quote(std::string(db)), account),
      fmt::format("GRANT dictGet ON {}.* TO {}", chsql::Quote(std::string(db)), account),
  };
}

// Checks the names, the password file and the limits before it connects, so a mistake in them
// leaves the server untouched.
base::Status searchUserCmd(const Args& args) {
  FlagSet fs("dev search-user");
  const std::string dsn_default = defaultDSN();
  auto* dsn = fs.String("dsn", dsn_default, "ClickHouse HTTP URL (an account that may make accounts)");
  // The default URL may carry a password, so the help shows it redacted.
  fs.ShowDefault("dsn", ch::Redact(dsn_default));
  auto* db = fs.String("db", "orvanel", "ClickHouse database the account may read");
  auto* user = fs.String("user", "orvanel_search", "the account's name, also its settings profile's");
  auto* password_file = fs.String("password-file", "", "file holding the account's password");
  if (auto st = fs.Parse(args); !st) return st;
  if (auto st = plainDatabase(*db); !st) return st;
  if (!ch::PlainIdentifier(*user)) {
    return base::Fail(usageErr("--user {} is not a plain identifier (letters, digits and _)", base::Quote(*user)));
  }
  if (password_file->empty()) return base::Fail(usageErr("--password-file is required"));
  auto password = fsutil::ReadFile(*password_file);
  if (!password) return base::Wrap(password.error(), "password file");
  // The newline at the end of the file must not become part of the password. A file of white space
  // alone counts as empty and is refused.
  std::string pw(base::TrimSpace(*password));
  if (pw.empty()) return base::Fail(usageErr("the password file {} is empty", base::Quote(*password_file)));
  auto l = ORV_TRY(searchLimits());

  auto client = ch::Client::Open(*dsn, "");
  if (!client) return std::unexpected(std::move(client).error());
  const base::Context ctx = base::Context::Background();
  // Stops at the first failure and undoes nothing; since the statements can be repeated, running
  // the command again completes the account.
  for (const auto& sql : SearchAccountStatements(l, *user, pw, *db)) {
    // The statement holds the password: only its first words name it.
    if (auto st = client->Exec(ctx, sql); !st) {
      std::string_view head(sql);
      head = head.substr(0, head.find(" IDENTIFIED"));
      // The search starts at 20 to pass over the SETTINGS in "CREATE SETTINGS PROFILE" and "ALTER
      // SETTINGS PROFILE" and cut at the one before the list of limits. If nothing is found, as in
      // a GRANT, the whole head is kept.
      return base::Wrap(st.error(), fmt::format("search account: {}", head.substr(0, head.find(" SETTINGS", 20))));
    }
  }
  printLine(fmt::format("made the search account {} at {}: reads {}, {}", *user, ch::Redact(*dsn), *db, l.Summary()));
  return base::kOk;
}

}  // namespace

// search-user is handed on with its own flags; the rest is load, which has three outcomes: the
// schema alone, the activity dataset or the fixed sample. --schema-only is looked at first, so it
// wins over --activity.
base::Status devCmd(const Args& args) {
  if (!args.empty() && args[0] == "search-user") return searchUserCmd(Args(args.begin() + 1, args.end()));
  if (args.empty() || args[0] != "load") return base::Fail(usageErr("dev needs the load or search-user subcommand"));
  FlagSet fs("dev load");
  const std::string dsn_default = defaultDSN();
  auto* dsn = fs.String("dsn", dsn_default, "ClickHouse HTTP URL");
  fs.ShowDefault("dsn", ch::Redact(dsn_default));
  auto* db = fs.String("db", "orvanel", "ClickHouse database");
  auto* drop = fs.Bool("drop", false, "drop and recreate the events table first");
  auto* activity = fs.Bool("activity", false,
                           "load the Unusual activity dataset instead: weeks of sign-ins and processes ending now, "
                           "with anomalies on the last day (docs/BASELINES.md)");
  auto* schema_only = fs.Bool("schema-only", false, "create the schema (the events table among it) and load nothing");
  auto* weeks = fs.Int("weeks", devdata::kDefaultWeeks, "with --activity, how many weeks");
  auto* noise = fs.Float64("noise", 0.25, "with --activity, how much the counts vary, 0 to 1");
  if (auto st = fs.Parse(Args(args.begin() + 1, args.end())); !st) return st;

  if (auto st = plainDatabase(*db); !st) return st;
  const absl::Time end = CurrentHour();
  // Zero or a negative number of weeks falls back to the default instead of being refused.
  const int64_t week_count = *weeks > 0 ? *weeks : devdata::kDefaultWeeks;
  if (*activity) {
    // NaN is neither below 0 nor above 1, so the two comparisons alone would let it through. The
    // range matters only to the activity dataset and is checked only for it.
    if (!std::isfinite(*noise) || *noise < 0 || *noise > 1) {
      return base::Fail(usageErr("--noise {} is not a number from 0 to 1", base::FormatFloat(*noise)));
    }
    if (!StartsAfter1970(end, week_count)) {
      return base::Fail(usageErr("--weeks {} would start the dataset before 1970", week_count));
    }
  }

  auto client = ch::Client::Open(*dsn, "");
  if (!client) return std::unexpected(std::move(client).error());
  const base::Context ctx = base::Context::Background();
  // Makes sure the server answers before a table is dropped or created.
  auto version = client->Ping(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  printLine(fmt::format("ClickHouse {} at {}", *version, ch::Redact(*dsn)));

  if (*schema_only) {
    // Every start of a development tree runs this: it speaks only when it made
    // the events table (the database is a plain identifier, checked above).
    auto had = client->Query(ctx, fmt::format("EXISTS TABLE `{}`.`events`", *db));
    // EXISTS TABLE answers with one row holding 1 or 0. A failed query counts as no table, which
    // affects only the message below; the schema is created either way.
    bool existed = had && !had->rows.empty() && !had->rows[0].empty() && had->rows[0][0].String() == "1";
    if (auto st = devdata::CreateSchema(ctx, *client, *db, *drop); !st) return st;
    // With --drop the table is new even if one existed before, so the line is printed then too.
    if (!existed || *drop) printLine(fmt::format("created the schema of {} (no events loaded)", *db));
    return base::kOk;
  }
  if (*activity) {
    devdata::ActivityOptions o;
    // The hour taken before the check against 1970 is used here, so the range that was checked is
    // the range that is loaded.
    o.End = end;
    o.Weeks = week_count;
    o.Noise = *noise;
    auto loaded = devdata::LoadActivity(ctx, *client, *db, o);
    if (!loaded.status) return loaded.status;
    printLine(fmt::format("loaded {} events into {}.events ({} weeks to {}, the anomalies on the last day)",
                          loaded.events, *db, week_count, base::FormatRFC3339(end)));
    return base::kOk;
  }
  // The sample lies at a fixed date and spans 72 hours, whenever it is loaded, whereas the
  // activity dataset ends at the current hour.
  auto loaded = devdata::Load(ctx, *client, *db, *drop);
  if (!loaded.status) return loaded.status;
  printLine(fmt::format("loaded {} events into {}.events ({} to {})", loaded.events, *db,
                        base::FormatRFC3339(devdata::kDatasetStart),
                        base::FormatRFC3339(devdata::kDatasetStart + absl::Hours(72))));
  return base::kOk;
}

}  // namespace orvanel::cmd
