// The backup command family: the dispatcher, the setting every form shares
// (backupEnv), the passphrase subcommand and the passphrase question that the
// restore command asks on the terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmd/orvanel/cmd.h"
#include "internal/install/log.h"
#include "internal/install/sys.h"

namespace orvanel::cmd {

base::Status backupCmd(const Args& args);
base::Status backupPassphraseCmd(const Args& args);
base::Status restoreCmd(const Args& args);
base::Status backupTargetCmd(const Args& args);
base::Status backupListRemote(const std::string& root, bool json);
// A secret from a file (trimmed; a regular file reached without a link) or,
// without one, from the environment variable, unchanged.
base::Result<std::string> secretValue(const std::string& env, const std::string& file);
// The kind in the name of OpenSSH's host key file for a key type.
std::string keyTypeFile(std::string_view type);

// The root a backup form works on and its Sys, whose log writes to standard
// error; anything but "/" is a rehearsal.
struct BackupEnv {
  std::string root;
  std::unique_ptr<install::Log> log;
  std::unique_ptr<install::Sys> sys;
};
// Root-only on "/", and an install must stand at the root.
base::Result<BackupEnv> backupEnv(const std::string& root);

// The passphrase in a file (trailing line ends cut, at least 16 bytes).
base::Result<std::string> readPassphraseFile(const std::string& path);
// One line typed on the controlling terminal with echo off (its line feed
// kept); the terminal's modes are put back on every way out.
base::Result<std::string> askPassphrase(std::string_view prompt);

// The line `backup passphrase status` prints: with a passphrase file at path,
// or else by the target's type ("" or "none": no target) and location.
std::string passphraseStatusLine(bool has, const std::string& path, const std::string& target_type,
                                 const std::string& target_location);

}  // namespace orvanel::cmd
