// `orvanel dev load`: fills the events table with the synthetic sample or,
// with --activity, the activity dataset, for development and demonstrations;
// with --schema-only it makes the tables and loads nothing.
#include <cmath>

#include <absl/time/clock.h>
#include <fmt/format.h>

#include "cmd/orvanel/cmd.h"
#include "internal/base/text.h"
#include "internal/ch/client.h"
#include "internal/devdata/activity.h"
#include "internal/devdata/events.h"

namespace orvanel::cmd {
namespace {

absl::Time CurrentHour() {
  const absl::TimeZone utc = absl::UTCTimeZone();
  return absl::FromCivil(absl::CivilHour(utc.At(absl::Now()).cs), utc);
}

// The activity dataset's pids count milliseconds from 1970, so its start may
// not lie before.
bool StartsAfter1970(absl::Time end, int64_t weeks) {
  const int64_t week_seconds = int64_t{7} * 24 * 3600;
  return weeks <= absl::ToUnixSeconds(end) / week_seconds;
}

}  // namespace

base::Status devCmd(const Args& args) {
  if (args.empty() || args[0] != "load") return base::Fail(usageErr("dev needs the load subcommand"));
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
  const int64_t week_count = *weeks > 0 ? *weeks : devdata::kDefaultWeeks;
  if (*activity) {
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
  auto version = client->Ping(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  printLine(fmt::format("ClickHouse {} at {}", *version, ch::Redact(*dsn)));

  if (*schema_only) {
    // Every start of a development tree runs this: it speaks only when it made
    // the events table (the database is a plain identifier, checked above).
    auto had = client->Query(ctx, fmt::format("EXISTS TABLE `{}`.`events`", *db));
    bool existed = had && !had->rows.empty() && !had->rows[0].empty() && had->rows[0][0].String() == "1";
    if (auto st = devdata::CreateSchema(ctx, *client, *db, *drop); !st) return st;
    if (!existed || *drop) printLine(fmt::format("created the schema of {} (no events loaded)", *db));
    return base::kOk;
  }
  if (*activity) {
    devdata::ActivityOptions o;
    o.End = end;
    o.Weeks = week_count;
    o.Noise = *noise;
    auto loaded = devdata::LoadActivity(ctx, *client, *db, o);
    if (!loaded.status) return loaded.status;
    printLine(fmt::format("loaded {} events into {}.events ({} weeks to {}, the anomalies on the last day)",
                          loaded.events, *db, week_count, base::FormatRFC3339(end)));
    return base::kOk;
  }
  auto loaded = devdata::Load(ctx, *client, *db, *drop);
  if (!loaded.status) return loaded.status;
  printLine(fmt::format("loaded {} events into {}.events ({} to {})", loaded.events, *db,
                        base::FormatRFC3339(devdata::kDatasetStart),
                        base::FormatRFC3339(devdata::kDatasetStart + absl::Hours(72))));
  return base::kOk;
}

}  // namespace orvanel::cmd
