// A restore brings one host back to a backup: /etc/orvanel and the engine
// data tree from the archive, the events table from its ClickHouse part.
// Everything is verified before anything live changes (the archive, its
// trees, the configuration it brings, the master key, the part and every
// base); a pre-restore copy, staging beside the live trees and a scratch
// table beside the live one are made while the parts are read (after the
// question, when one is asked), and only for the swap itself are the engine
// and Vector stopped. After the swap the run takes no cancellation.
//
//   auto run = backup::Restore(ctx, "/", sys, {.Archive = "orvanel-20260101T020000Z", .ClickHouse = true});
//   if (!run.status) ...run.status.error().message()...
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/backup/backup_target.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/ch/client.h"
#include "internal/health/report.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

struct RestoreOptions {
  std::string Archive;  // a backup's name, or a path to an archive
  bool DryRun = false;
  bool ClickHouse = false;
  std::optional<ch::Client> Client;  // none: the installed one
  std::string Actor;
  std::string Version;
  bool FromRemote = false;
  std::optional<backup::BackupTarget> Target;  // none: the stored one
  std::string Passphrase;              // not empty: replaces the target's
  std::function<bool(const backup::Manifest&)> Confirm;
  bool AllowUnsealed = false;
  bool AllowExecutableConfig = false;
  bool KeepSystemConfig = false;
  // The health check once the services are up again; the command gives the
  // doctor's. None: the restore ends with the services' start.
  std::function<health::Report(const base::Context&, const std::string& root, install::Sys&)> Doctor;
};

struct RestoreRun {
  std::optional<backup::Manifest> manifest;  // once the archive verified
  base::Status status;
};

RestoreRun Restore(const base::Context& ctx, const std::string& root, install::Sys& sys, RestoreOptions opts);

// The archive path of a name (in the backups directory, ".tar.gz" added
// once) or of a path (made absolute); empty for an empty text.
std::string ResolveArchive(const std::string& root, const std::string& text);
// The archive as a regular file reached without a link, the one inspected,
// and outside a rehearsal root-only. The caller closes the descriptor.
base::Result<int> openArchive(const std::string& path, bool rehearsal);
// The open archive read in full against its manifest, its trees checked and,
// when asked is not empty, its name that one.
base::Result<backup::Manifest> verifyOpen(int archive, const std::string& path, std::string_view asked);
// The part's directory on the backups disk, there and holding exactly the
// part's files; advice follows the sentence of a missing one.
base::Result<std::string> checkPart(const std::string& root, const backup::ClickHouse& part, std::string_view advice);
// The manifest's trees are "etc" and "engine", each once, with their top
// directories, and every entry lies in one.
base::Status checkTrees(const backup::Manifest& m);
// The manifest's ClickHouse part and, for an increment, every base: each
// part here holding its files, each base's archive verified and naming it.
// The parts are read at the same time; advice follows the sentence of a
// missing top part, and rows adds the row count to the part's line.
base::Status verifyParts(const std::string& root, install::Log& log, const backup::Manifest& m, std::string_view advice,
                         bool rows);
// Moves each staged tree into place, the old one aside and then removed; the
// audit directory stays the host's. Undone in full on failure.
base::Status swapTrees(const std::string& root, const std::map<std::string, std::string>& staging,
                       const std::vector<std::string>& trees);
// The host's own files a restore never takes from a backup, relative to
// /etc/orvanel.
std::vector<std::string> clusterFiles(const std::string& root);
// Moves the host's kept files into the staged etc tree; the undo moves them
// back.
base::Result<std::function<void()>> keepClusterFiles(const std::string& root, const std::string& staged_etc);
// This version's configuration for this host over the restored record.
base::Status configureRestored(const base::Context& ctx, const std::string& root, install::Sys& sys, install::Log& log,
                               const std::string& version);
// The owner callback of the extraction: the product's accounts kept, any
// other owner root.
backup::OwnerFunc restoreChown(install::Sys& sys);

}  // namespace orvanel::backup
