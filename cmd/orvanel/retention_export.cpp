// orvanel retention export|exports|export-get: the Parquet exports of expiring
// days at the backup target: a run now, the list of what is there, and one
// index's day downloaded to a local file.
#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "cmd/orvanel/cmd.h"
#include "cmd/orvanel/signal_context.h"
#include "internal/backup/backup_target.h"
#include "internal/install/profile.h"
#include "internal/storage/export.h"

namespace orvanel::cmd {

namespace {

// Serves the three export subcommands, which work on the Parquet files at the backup target.
// Arguments are checked first, then the right to read the target's secrets, and only then is the
// target itself read; listing, download and export all use that one target and a context tied to
// signals. The function here treats a missing target as an error, so the code after it can rely on
// having one.
base::Result<backup::BackupTarget> exportTarget(const std::string& root) {
  auto t = ORV_TRY(backup::ReadBackupTarget(root, backup::MasterKey(root)));
  if (!t) return base::Fail("no backup target: exports go to the backup target (orvanel backup target set)");
  return *t;
}

}  // namespace

// Expects the subcommand as the first argument. Anything that is neither "exports" nor
// "export-get" runs an export, so the caller must pass only the three names.
base::Status retentionExportCmd(const Args& args) {
  const std::string& sub = args[0];
  FlagSet fs("retention " + sub);
  std::string* root = fs.String("root", "/", "install root (a rehearsal directory for tests)");
  std::string* out = fs.String("o", "", "export-get: the Parquet file to write (default <index>-<day>.parquet here)");
  auto parsed = parseMixed(fs, Args(args.begin() + 1, args.end()));
  if (!parsed) {
    if (base::Is(parsed.error(), kErrHelp)) return base::kOk;
    return base::Fail(std::move(parsed).error());
  }
  const Args& pos = *parsed;
  if (sub == "exports" && pos.size() > 1) return base::Fail(usageErr("usage: orvanel retention exports [index]"));
  if (sub == "export-get" && pos.size() != 2) {
    return base::Fail(usageErr("usage: orvanel retention export-get <index> <YYYY-MM-DD> [-o FILE.parquet]"));
  }
  if (sub == "export" && !pos.empty()) return base::Fail(usageErr("usage: orvanel retention export"));
  // Only the real root asks for root rights; with another --root the command can run as an
  // ordinary user, as the tests do.
  if (*root == "/" && ::geteuid() != 0) return base::Fail("the exports use the backup target's secrets: run it as root");
  auto target = ORV_TRY(exportTarget(*root));
  // Must stay in scope as long as ctx is used, which is until the function returns.
  signalContext sig;
  const base::Context& ctx = sig.ctx();

  if (sub == "exports") {
    auto list = ORV_TRY(storage::ListExports(ctx, target, pos.empty() ? "" : pos[0]));
    if (list.empty()) {
      printLine(fmt::format("no exports at {}", target.Location()));
      return {};
    }
    printLine(fmt::format("{:<24} {:<12} {:>5} {:>10}  {}", "INDEX", "DAY", "SHARD", "SIZE", "KEY"));
    for (const auto& e : list) {
      printLine(fmt::format("{:<24} {:<12} {:>5} {:>10}  {}", e.Index, e.Day, e.Shard, install::Human(e.Size), e.Key));
    }
    return {};
  }
  if (sub == "export-get") {
    std::string path = out->empty() ? fmt::format("{}-{}.parquet", pos[0], pos[1]) : *out;
    // One day may come back as several files, so every path written is printed.
    auto paths = ORV_TRY(storage::FetchExport(ctx, target, pos[0], pos[1], path));
    for (const auto& p : paths) printLine("wrote " + p);
    return {};
  }
  // The log goes to standard error, apart from the result lines.
  install::Log log(&std::cerr);
  install::Sys sys{&log, *root != "/"};
  auto [ran, status] = storage::RunExport(ctx, log, *root, sys, nullptr, target);
  // False means that the policy marks no index for export, which is not a failure.
  if (!ran) {
    printLine("the retention policy exports no index (orvanel retention set INDEX DAYS --export)");
    return {};
  }
  for (const auto& e : status.Exported) {
    printLine(fmt::format("exported {} {}: {} events, {}, to {}", e.Index, e.Day, e.Rows, install::Human(e.Bytes), e.Key));
  }
  for (const auto& m : status.Missed) printLine("partial (already leaving the table when exported): " + m);
  // Tested after the lists are printed, so a run that failed part way still shows what it
  // exported. The line below comes later still, or a failed run could claim that no day was due.
  if (!status.Error.empty()) return base::Fail(status.Error);
  if (status.Exported.empty()) printLine("no day is due for export");
  return {};
}

}  // namespace orvanel::cmd
