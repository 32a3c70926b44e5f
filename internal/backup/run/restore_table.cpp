/*
 * Restoring an events table takes two stages that share no memory but the ScratchRestore handle:
 * the rest of the state is tables on the server. startScratch sets a RESTORE going into a scratch
 * table, and waitScratch or settleScratch sees it to its end. Only then may swapClickHouse run,
 * which puts the restored events under the live name by a rename, an exchange or swapPartitions,
 * and in the last two keeps the old events in kReplacedTable. Failures come back as a Status,
 * while the clean-up and follow-up helpers only log theirs.
 */
#include "internal/backup/run/restore_table.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/backup/backup_clickhouse.h"
#include "internal/base/text.h"
#include "internal/ch/cells.h"
#include "internal/hostenv/envfile.h"
#include "internal/schema/events.h"
#include "internal/schema/reconcile.h"

namespace orvanel::backup {

namespace {

std::string quoted(std::string_view db, std::string_view table) { return fmt::format("`{}`.`{}`", db, table); }
// The start, wait, swap and drop steps agree on the scratch table because they derive its name
// here. startScratch and swapPartitions also append the _restore suffix by hand, so a new suffix
// has to be set there too.
std::string scratchOf(const backup::ClickHouse& part) { return quoted(part.Database, part.Table + "_restore"); }

// The bare table name inside a quoted `db`.`t`.
std::string bareName(std::string_view q) {
  // For `orvanel`.`events` the separator is found at 8, the text from 11 on is events with a
  // closing backtick, and that is cut off. A name without a database part is taken whole and loses
  // both backticks.
  size_t dot = q.find("`.`");
  std::string_view t = dot == std::string_view::npos ? q : q.substr(dot + 3);
  if (t.ends_with('`')) t.remove_suffix(1);
  if (t.starts_with('`')) t.remove_prefix(1);
  return std::string(t);
}

// Under a context that no interrupt reaches: the drop must happen.
base::Status dropTable(const ch::Client& client, const std::string& table) {
  // SYNC makes the server finish the removal before it answers, so the name can be used again at
  // once.
  return client.Exec(base::Context::Background(), "DROP TABLE IF EXISTS " + table + " SYNC");
}

}  // namespace

// False also stands for a query that failed, so it is no proof that the table is absent.
bool tableExists(const base::Context& ctx, const ch::Client& client, const std::string& database,
                 const std::string& table) {
  auto r = client.Query(
      ctx, fmt::format("SELECT count() FROM system.tables WHERE database = '{}' AND name = '{}'", database, table));
  return r && !r->rows.empty() && !r->rows[0].empty() && ch::toInt(r->rows[0][0]) != 0;
}

// system.replicas lists only tables of the Replicated engines on this server, so a plain MergeTree
// table counts 0 even though it exists.
bool readReplica(const base::Context& ctx, const ch::Client& client, const std::string& database,
                 const std::string& table) {
  auto r = client.Query(
      ctx, fmt::format("SELECT count() FROM system.replicas WHERE database = '{}' AND table = '{}'", database, table));
  return r && !r->rows.empty() && !r->rows[0].empty() && ch::toInt(r->rows[0][0]) != 0;
}

// Returns as soon as the RESTORE is under way. The caller then owes the handle a waitScratch or a
// settleScratch before it drops the scratch table.
base::Result<ScratchRestore> startScratch(const base::Context& ctx, const ch::Client& client,
                                          const backup::ClickHouse& part, bool replicated) {
  const std::string live = quoted(part.Database, part.Table), scratch = scratchOf(part);
  ScratchRestore op;
  ORV_CHECK(client.Exec(ctx, fmt::format("CREATE DATABASE IF NOT EXISTS `{}`", part.Database)));
  // A scratch table left by an earlier run would make the CREATE below fail, or stand in the way
  // of the RESTORE.
  ORV_CHECK(client.Exec(ctx, "DROP TABLE IF EXISTS " + scratch + " SYNC"));
  // The first name is the table as the backup knows it, the second where its data goes, so the
  // live table is not written to.
  const std::string plain =
      fmt::format("RESTORE TABLE {} AS {} FROM Disk('{}', '{}')", live, scratch, part.Disk, part.Backup);
  std::string settings;
  op.statement = plain;
  if (part.Replicated || replicated) {
    // The backup's definition may not suit this host: the scratch table takes
    // the form this host has, and the data goes into it.
    std::string create = tableExists(ctx, client, part.Database, part.Table)
                             ? fmt::format("CREATE TABLE {} AS {}", scratch, live)
                             : schema::TableStatement(part.Database, part.Table + "_restore", replicated);
    op.made = fmt::format("the scratch table is created {}, as this host has it, and the backup restored into it",
                          replicated ? "replicated" : "plain");
    ORV_CHECK(client.Exec(ctx, create));
    // The scratch table exists by now, and ClickHouse refuses to restore into a table whose
    // definition differs from the backup's unless this is set.
    settings = "allow_different_table_def = 1";
    op.statement += " SETTINGS " + settings;
  }
  // The settings travel apart from the statement; op.statement, with both joined, is only for the
  // log.
  op.op = ORV_TRY(backup::startBackupOp(ctx, client, plain, settings));
  return op;
}

// startScratch has no log, so its two sentences are told here, before the wait.
base::Status waitScratch(const base::Context& ctx, install::Log& log, const ch::Client& client,
                         const backup::ClickHouse& part, ScratchRestore& op) {
  const std::string scratch = scratchOf(part);
  if (!op.made.empty()) log.Infof("{}", op.made);
  log.Infof("{}", op.statement);
  auto st = backup::waitBackupOp(ctx, log, client, op.op, "RESTORED");
  // Set before the outcome is looked at, so that a later settleScratch returns at once after
  // success and failure alike.
  op.ended = true;
  if (!st) {
    // ClickHouse would make the scratch table after a drop now (the next
    // restore drops one made later still).
    if (ctx.Done()) backup::settleBackupOp(client, op.op, "RESTORED");
    // A failed drop is only a warning: the caller gets the error of the RESTORE, which is the
    // cause.
    if (auto d = dropTable(client, scratch); !d) {
      log.Warnf("cannot drop the scratch table {}: {}", scratch, d.error().message());
    }
    return st;
  }
  // The count serves the log alone; if it cannot be read, the restore still counts as done.
  if (auto n = client.Query(ctx, "SELECT count() FROM " + scratch); n && !n->rows.empty() && !n->rows[0].empty()) {
    log.Infof("{} rows restored ({} when the backup was taken)", ch::toInt(n->rows[0][0]), part.Rows);
  }
  return base::kOk;
}

void settleScratch(const base::Context& ctx, const ch::Client& client, ScratchRestore& op) {
  if (op.ended) return;
  // A context that is done cannot carry another wait, so settleBackupOp, which is not given it,
  // takes over. Otherwise the ordinary wait runs with a log that has no stream, and its result is
  // dropped.
  if (ctx.Done()) {
    backup::settleBackupOp(client, op.op, "RESTORED");
  } else {
    install::Log quiet;
    (void)backup::waitBackupOp(ctx, quiet, client, op.op, "RESTORED");
  }
  op.ended = true;
}

base::Status stageClickHouse(const base::Context& ctx, install::Log& log, const ch::Client& client,
                             const backup::ClickHouse& part, bool replicated) {
  auto op = ORV_TRY(startScratch(ctx, client, part, replicated));
  return waitScratch(ctx, log, client, part, op);
}

base::Status swapClickHouse(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const backup::ClickHouse& part, bool replicated) {
  const std::string live = quoted(part.Database, part.Table), scratch = scratchOf(part);
  const std::string replaced = quoted(part.Database, kReplacedTable);
  // With no live table there is nothing to keep: the rename is the whole swap, and a
  // kReplacedTable from an earlier restore stays as it is.
  if (!tableExists(ctx, client, part.Database, part.Table)) {
    return client.Exec(ctx, "RENAME TABLE " + scratch + " TO " + live);
  }
  if (replicated) return swapPartitions(ctx, log, client, part.Database, live, scratch, replaced);
  // Both names change hands in one step, so a query finds either the old table or the restored
  // one. From here on the scratch name holds the replaced events.
  ORV_CHECK(client.Exec(ctx, "EXCHANGE TABLES " + live + " AND " + scratch));
  log.Infof("the restored table is live; the replaced one is kept as {} (orvanel restore --drop-replaced frees its disk)",
            replaced);
  // The events kept by an earlier restore go only after the exchange has succeeded, and must go
  // before the rename that takes their name.
  ORV_CHECK(client.Exec(ctx, "DROP TABLE IF EXISTS " + replaced + " SYNC"));
  return client.Exec(ctx, "RENAME TABLE " + scratch + " TO " + replaced);
}

base::Result<std::vector<std::string>> partitions(const base::Context& ctx, const ch::Client& client,
                                                  const std::string& database, const std::string& table) {
  // A partition usually has several parts, hence DISTINCT; active leaves out parts already merged
  // into others.
  auto r = ORV_TRY(client.Query(
      ctx, fmt::format("SELECT DISTINCT partition_id FROM system.parts WHERE database = '{}' AND table = '{}' AND "
                       "active ORDER BY partition_id",
                       database, table)));
  // The ids are put between quotes in ALTER statements. One that does not fit, unlike 20260101,
  // fails the whole list, since skipping it would leave a partition out of the swap.
  static const RE2 id("^[0-9A-Za-z_-]+$");
  std::vector<std::string> out;
  for (const auto& row : r.rows) {
    if (row.empty()) continue;
    std::string v = backup::cellText(row[0]);
    if (!RE2::FullMatch(v, id)) return base::Failf("partition id {} is not one this restore handles", base::Quote(v));
    out.push_back(std::move(v));
  }
  return out;
}

// The order protects the old events: all live partitions are first attached to the kept table,
// then the restored ones go in, then those the backup lacks are dropped. A failure while keeping
// them leaves the live table unchanged.
base::Status swapPartitions(const base::Context& ctx, install::Log& log, const ch::Client& client,
                            const std::string& database, const std::string& live, const std::string& scratch,
                            const std::string& replaced) {
  const std::string table = bareName(live);
  std::string settings;
  // ClickHouse attaches partitions between tables only if their storage policies match, so the
  // kept table takes over the live one's. If the query fails, or the policy is the default, no
  // setting is added.
  if (auto r = client.Query(ctx, fmt::format("SELECT storage_policy FROM system.tables WHERE database = '{}' AND "
                                             "name = '{}'",
                                             database, table));
      r && !r->rows.empty() && !r->rows[0].empty()) {
    static const RE2 plain("^[A-Za-z0-9_]+$");
    std::string policy = backup::cellText(r->rows[0][0]);
    if (!policy.empty() && policy != "default" && RE2::FullMatch(policy, plain)) {
      settings = " SETTINGS storage_policy = '" + policy + "'";
    }
  }
  ORV_CHECK(client.Exec(ctx, "DROP TABLE IF EXISTS " + replaced + " SYNC"));
  // A plain MergeTree keeps the old events on this node only. Its partition and sorting keys must
  // equal the live table's, or ATTACH PARTITION is refused.
  ORV_CHECK(client.Exec(ctx, fmt::format("CREATE TABLE {} AS {} ENGINE = MergeTree {} {}{}", replaced, live,
                                         "PARTITION BY toDate(`_time`)", "ORDER BY (`index`, `sourcetype`, `_time`)",
                                         settings)));
  // Both lists are read before the live table changes, because the last loop needs the ids it had
  // at the start.
  auto old = ORV_TRY(partitions(ctx, client, database, table));
  auto restored = ORV_TRY(partitions(ctx, client, database, table + "_restore"));
  for (const auto& id : old) {
    if (auto st = client.Exec(ctx, fmt::format("ALTER TABLE {} ATTACH PARTITION ID '{}' FROM {}", replaced, id, live));
        !st) {
      return base::Wrapf(st.error(), "keeping partition {}", id);
    }
  }
  // REPLACE swaps one partition at a time and simply adds an id the live table lacks. An error
  // midway returns with the earlier partitions already replaced and the scratch table still there.
  for (const auto& id : restored) {
    if (auto st = client.Exec(ctx, fmt::format("ALTER TABLE {} REPLACE PARTITION ID '{}' FROM {}", live, id, scratch));
        !st) {
      return base::Wrapf(st.error(), "partition {}", id);
    }
  }
  int dropped = 0;
  // With 01, 03 and 07 live and 01, 02 and 03 restored, only 07 is dropped here.
  for (const auto& id : old) {
    if (std::find(restored.begin(), restored.end(), id) != restored.end()) continue;
    if (auto st = client.Exec(ctx, fmt::format("ALTER TABLE {} DROP PARTITION ID '{}'", live, id)); !st) {
      return base::Wrapf(st.error(), "dropping partition {}", id);
    }
    ++dropped;
  }
  log.Infof(
      "{} partitions replaced and {} dropped; the other replicas follow; the replaced events are kept on this node as "
      "{} (orvanel restore --drop-replaced frees its disk)",
      restored.size(), dropped, replaced);
  return client.Exec(ctx, "DROP TABLE IF EXISTS " + scratch + " SYNC");
}

void dropScratch(install::Log& log, const ch::Client* client, const backup::ClickHouse* part) {
  if (!client || !part) return;
  std::string scratch = scratchOf(*part);
  if (auto st = dropTable(*client, scratch); !st) {
    log.Warnf("cannot drop the scratch table {}: {}", scratch, st.error().message());
  }
}

// Gives up silently at the limit, so the caller learns nothing of the outcome. The limit is
// checked before a ping, not during it: with 10 seconds, a ping begun just before the end may last
// until about 13.
void waitClickHouse(const base::Context& ctx, const ch::Client& client, absl::Duration limit) {
  const absl::Time end = absl::Now() + limit;
  while (absl::Now() < end && !ctx.Done()) {
    if (client.Ping(ctx.WithTimeout(std::chrono::seconds(3)))) return;
    if (!ctx.SleepFor(std::chrono::seconds(1))) return;
  }
}

// The restored events are already in place, so a schema that cannot be reconciled is a warning
// with a way forward, not a failed restore.
void reconcileRestored(const base::Context& ctx, install::Log& log, const ch::Client& client,
                       const std::string& database) {
  auto ran = schema::Reconcile(ctx, client, database);
  if (!ran) {
    log.Warnf(
        "schema: {}; sudo orvanel install (a re-run) brings the restored table to this version's skip indexes and "
        "codecs",
        ran.error().message());
    return;
  }
  for (const auto& s : *ran) log.Infof("schema: {}", s);
  if (!ran->empty()) {
    log.Infof(
        "the index build runs over the restored events in the background; searches are correct meanwhile and orvanel "
        "doctor shows it");
  } else {
    log.Infof("the restored events table has this version's skip indexes and codecs");
  }
}

base::Status DropReplaced(const base::Context& ctx, const std::string& root, const ch::Client* client) {
  // Declared outside the if because client points into it until the statement below has run.
  std::optional<ch::Client> opened;
  if (!client) {
    opened = ORV_TRY(hostenv::installedClient(root));
    client = &*opened;
  }
  return client->Exec(ctx, fmt::format("DROP TABLE IF EXISTS `orvanel`.`{}` SYNC", kReplacedTable));
}

}  // namespace orvanel::backup
