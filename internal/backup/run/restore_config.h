// What a restore lets a backup bring into /etc/orvanel: only the installer's
// own ClickHouse configuration, never configuration that runs programs or
// takes its values from elsewhere (unless the operator allows it), and only
// an install record whose sealed passwords open with the restored key.
//
//   auto drop = backup::checkRestoredConfig(fd, manifest, root, log, false);
//   ORV_CHECK(backup::dropStaged(staged_etc, *drop));
//   ORV_CHECK(backup::checkStagedConfig(root, staged_etc));
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backup/archive.h"
#include "internal/base/error.h"
#include "internal/install/log.h"
#include "internal/install/record.h"
#include "internal/secrets/secrets.h"

namespace orvanel::backup {

// The archive entry names (etc/...) of the installer's ClickHouse
// configuration.
std::set<std::string> clickHouseKnown(const std::string& root);
// The entry is etc/clickhouse or lies beneath it.
bool clickHouseEntry(const std::string& root, std::string_view name);

// The problems of one ClickHouse XML file, each once, in the order found.
std::vector<std::string> executableConfig(std::string_view xml);

// Checks the known XML files of the open archive (rewound first): problems
// are refused unless allow, which only warns. Gives the ClickHouse entries
// that are not the installer's, which the restore leaves out.
base::Result<std::vector<std::string>> checkRestoredConfig(int archive, const backup::Manifest& m,
                                                           const std::string& root, install::Log& log, bool allow);
// Removes the dropped entries from the staged etc tree.
base::Status dropStaged(const std::string& staged_etc, const std::vector<std::string>& drop);
// The staged install record reads and its passwords open with the staged key.
base::Status checkStagedConfig(const std::string& root, const std::string& staged_etc);
// Every sealed ClickHouse password of the record opens with key (none when
// not present); texts name the installed layout's paths.
base::Status openPasswords(const std::string& root, const secrets::Key* key, const install::State& state);

}  // namespace orvanel::backup
