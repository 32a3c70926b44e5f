// The backup passphrase: the one secret that seals what a host sends to its
// backup target, in a root-only file that no backup archive carries. It is
// at least 16 bytes once trailing carriage returns and line feeds are cut;
// nothing else is trimmed. An existing file is replaced only when asked.
//
//   auto pass = backup::ReadBackupPassphrase(root);   // empty: none set
//   auto fresh = backup::GenerateBackupPassphrase();   // "abcd-efgh-..."
//   ORV_CHECK(backup::WriteBackupPassphrase(root, sys, *fresh, false));
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/install/sys.h"

namespace orvanel::backup {

inline constexpr size_t kMinBackupPassphrase = 16;

// The file's status can be read (nothing is read from it).
bool HasBackupPassphrase(const std::string& root);
// The passphrase; empty and no error when there is no file.
base::Result<std::string> ReadBackupPassphrase(const std::string& root);
// Trailing CR and LF cut; shorter than 16 bytes is refused.
base::Result<std::string> ParseBackupPassphrase(std::string_view bytes);
// 8 groups of 4 characters of "abcdefghjkmnpqrstuvwxyz23456789", joined by "-".
base::Result<std::string> GenerateBackupPassphrase();
// Writes the trimmed passphrase and a line feed, root 0600; an existing file
// only with replace.
base::Status WriteBackupPassphrase(const std::string& root, install::Sys& sys, std::string_view bytes, bool replace);

}  // namespace orvanel::backup
